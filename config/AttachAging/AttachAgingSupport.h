#pragma once
// How long the local cache keeps the contents of attachments: days per profile and
// message service (the profile section's property 0x67280003, else "MaxAttachmentAge",
// else 180), whether aging is on ("DeleteOldAttachments") and the cleanup interval
// ("AttachmentCleanupInterval"). The product-wide values are read once per process;
// the days of each profile and service once, at their first request.

#include <map>
#include <string>
#include <utility>

#include "common/Lock.h"
#include "config/Registry/RegistrySchema.h"
#include "platform/wintypes.h"

namespace AttachAgingSupport {

// One day in file-time units (100 ns).
inline constexpr LONGLONG kFileTimeDay = 864000000000LL;
inline constexpr DWORD kDefaultAgingDays = 180;

class AttachAgingKeeper : public CLock {
 public:
  // Reads the product-wide values under the schema's product key.
  explicit AttachAgingKeeper(const RegistrySchema& schema = RegistrySchema::instance());

  // The process-wide keeper, built on first use.
  static AttachAgingKeeper& instance();

  // Days for the profile's service; 0 (aging off) with onlyWhenEnabled while
  // "DeleteOldAttachments" is 0. An empty profile name reads no profile value.
  DWORD getAgingDays(const std::wstring& profileName, ULONG serviceNumber, bool onlyWhenEnabled);
  // True when days are not 0 and time lies more than the days before now. Days too many
  // to be counted in file time make nothing old.
  bool isOlderThanAgingLimit(const std::wstring& profileName, ULONG serviceNumber, LONGLONG time, const LONGLONG& now,
                             bool onlyWhenEnabled);
  // The interval (the default while none is set), a quarter of it with quarter.
  DWORD getCleanupInterval(bool quarter, DWORD defaultInterval) const;

 private:
  const bool deleteOldAttachments_;
  const DWORD cleanupInterval_;
  const DWORD maxAttachmentAge_;
  std::map<std::pair<std::wstring, ULONG>, DWORD> agingDays_;
};

// The process-wide keeper's answers.
DWORD getAgingDays(const std::wstring& profileName, ULONG serviceNumber, bool onlyWhenEnabled);
bool isOlderThanAgingLimit(const std::wstring& profileName, ULONG serviceNumber, LONGLONG time, const LONGLONG& now,
                           bool onlyWhenEnabled);
DWORD getCleanupInterval(bool quarter, DWORD defaultInterval);

}  // namespace AttachAgingSupport
