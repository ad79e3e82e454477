#pragma once
// The record with which a client describes a profile's connection to the server, as the
// server's COM interface lays it out (88 bytes), with its allocation in task memory, its
// release and its deep copy.

#include <cstddef>

#include "platform/wintypes.h"

struct _ServerConfiguration {
  BSTR profileName;        // the name of the profile's cache
  BSTR clientProfileName;  // the mail client's profile name
  BSTR serverHost;
  BSTR userName;
  BSTR password;
  LONG keepsPassword;  // 0 when the configuration does not keep its password
  BSTR settingText;
  LONG port;
  LONG secure;
  LONG setting1;
  LONG setting2;
  LONG setting3;
  LONG profileType;
  LONG serviceNumber;  // the service number of the profile's message service
};
static_assert(sizeof(_ServerConfiguration) == 88);
static_assert(offsetof(_ServerConfiguration, keepsPassword) == 40);
static_assert(offsetof(_ServerConfiguration, settingText) == 48);
static_assert(offsetof(_ServerConfiguration, port) == 56);
static_assert(offsetof(_ServerConfiguration, serviceNumber) == 80);

// A zeroed record in task memory, or null when memory is exhausted.
_ServerConfiguration* allocServerConfiguration() noexcept;

// Frees the six texts (each set to null) and the record; null does nothing.
void freeServerConfiguration(_ServerConfiguration* record) noexcept;

// Holds one record, owned (freed when the holder lets go of it) or not.
class ServerConfigurationGuard {
 public:
  ServerConfigurationGuard() noexcept = default;
  explicit ServerConfigurationGuard(_ServerConfiguration* record, bool owned = true) noexcept;
  ServerConfigurationGuard(ServerConfigurationGuard&& other) noexcept;
  ServerConfigurationGuard& operator=(ServerConfigurationGuard&& other) noexcept;
  ServerConfigurationGuard(const ServerConfigurationGuard&) = delete;
  ServerConfigurationGuard& operator=(const ServerConfigurationGuard&) = delete;
  ~ServerConfigurationGuard();

  // A deep copy of the held record into a new record stored through `out`: each text copied
  // up to its first zero unit (null stays null), the integers as they are. Raises
  // HResultException: E_POINTER without `out` or without a held record, E_OUTOFMEMORY; a
  // failed copy leaves nothing allocated.
  void get(_ServerConfiguration** out) const;

  // Frees the held record if owned; then holds nothing and is owned.
  void reset() noexcept;

  // Gives up the held record without freeing it; then holds nothing and is owned.
  _ServerConfiguration* detach() noexcept;

  _ServerConfiguration* record() const noexcept { return record_; }
  bool owned() const noexcept { return owned_; }

 private:
  _ServerConfiguration* record_ = nullptr;
  bool owned_ = true;
};
