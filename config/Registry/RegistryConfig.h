#pragma once
// The registry schema with the MAPI profiles root of the installed mail client,
// chosen once at construction.

#include <string>

#include "config/ClientDetector/OutlookVersionInfo.h"
#include "config/Registry/RegistrySchema.h"

class RegistryConfig : public RegistrySchema {
 public:
  // Builds the schema and detects the mail client.
  RegistryConfig();
  // The same with a client already detected.
  explicit RegistryConfig(const OutlookVersionInfo& outlook);

  // The process-wide configuration, made on first use.
  static const RegistryConfig& instance();

  std::wstring getProfilesRoot() const { return profilesRoot; }

  // The profiles root for a detected client.
  static std::wstring profilesRootFor(const OutlookVersionInfo& outlook);

  std::wstring profilesRoot;
};
