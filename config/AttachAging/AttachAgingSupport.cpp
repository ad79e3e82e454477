/*
 * Resolves the aging days of a profile's service, keeps them in a map and turns them into a
 * file-time limit. The free functions forward to the one keeper from instance().
 * isOlderThanAgingLimit builds on getAgingDays, where 0 means that aging is off. The lock guards
 * agingDays_; the other members are const and are read without it.
 */
#include "config/AttachAging/AttachAgingSupport.h"

#include "config/Registry/RegistrySettings.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"

namespace AttachAgingSupport {
namespace {

constexpr ULONG kPropAgingDays = 0x67280003;

}  // namespace

AttachAgingKeeper::AttachAgingKeeper(const RegistrySchema& schema)
    : deleteOldAttachments_(registrySettings::deleteOldAttachments(schema) != 0),
      cleanupInterval_(registrySettings::attachmentCleanupInterval(schema)),
      maxAttachmentAge_(registrySettings::maxAttachmentAge(schema)) {}

AttachAgingKeeper& AttachAgingKeeper::instance() {
  // A function-local static is constructed once even when several threads make the first call
  // together.
  static AttachAgingKeeper keeper;
  return keeper;
}

DWORD AttachAgingKeeper::getAgingDays(const std::wstring& profileName, ULONG serviceNumber, bool onlyWhenEnabled) {
  CLockGuard guard(*this);
  // Tested before the map is used, so the 0 for disabled aging is not stored and a later call
  // without onlyWhenEnabled still gets the real days.
  if (onlyWhenEnabled && !deleteOldAttachments_) return 0;
  auto key = std::make_pair(profileName, serviceNumber);
  if (const auto found = agingDays_.find(key); found != agingDays_.end()) return found->second;

  DWORD days = 0;
  if (!profileName.empty()) VeskRegistryUtils::getDwordProp(profileName, serviceNumber, kPropAgingDays, days);
  // A 0 left here, from an absent or a stored value, falls back: to 30 if maxAttachmentAge_ is 30,
  // to 180 if that is 0 too. The stored result is therefore not 0.
  if (days == 0) days = maxAttachmentAge_ != 0 ? maxAttachmentAge_ : kDefaultAgingDays;
  agingDays_.emplace(std::move(key), days);
  return days;
}

bool AttachAgingKeeper::isOlderThanAgingLimit(const std::wstring& profileName, ULONG serviceNumber, LONGLONG time,
                                              const LONGLONG& now, bool onlyWhenEnabled) {
  const DWORD days = getAgingDays(profileName, serviceNumber, onlyWhenEnabled);
  if (days == 0) return false;
  LONGLONG span = 0;
  LONGLONG limit = 0;
  // 0xFFFFFFFF days exceed a LONGLONG of 100 ns units, which holds about 10.6 million days; the
  // checked arithmetic answers false instead of comparing with a wrapped limit.
  if (__builtin_mul_overflow(static_cast<LONGLONG>(days), kFileTimeDay, &span)) return false;
  if (__builtin_sub_overflow(now, span, &limit)) return false;
  // Strict comparison: with now at day 1000 and 180 days the limit is day 820, and a time exactly
  // there is not yet old.
  return limit > time;
}

DWORD AttachAgingKeeper::getCleanupInterval(bool quarter, DWORD defaultInterval) const {
  const DWORD interval = cleanupInterval_ != 0 ? cleanupInterval_ : defaultInterval;
  // Integer division: 1000 gives 250, and an interval below 4 gives 0.
  return quarter ? interval / 4 : interval;
}

DWORD getAgingDays(const std::wstring& profileName, ULONG serviceNumber, bool onlyWhenEnabled) {
  return AttachAgingKeeper::instance().getAgingDays(profileName, serviceNumber, onlyWhenEnabled);
}

bool isOlderThanAgingLimit(const std::wstring& profileName, ULONG serviceNumber, LONGLONG time, const LONGLONG& now,
                           bool onlyWhenEnabled) {
  return AttachAgingKeeper::instance().isOlderThanAgingLimit(profileName, serviceNumber, time, now, onlyWhenEnabled);
}

DWORD getCleanupInterval(bool quarter, DWORD defaultInterval) {
  return AttachAgingKeeper::instance().getCleanupInterval(quarter, defaultInterval);
}

}  // namespace AttachAgingSupport
