/*
 * Settles the mail client's profiles root during construction, from the detected product major
 * version and file version text. The process-wide object is built under a lock on first request
 * and published through an atomic pointer, so later calls skip the lock.
 */
#include "config/Registry/RegistryConfig.h"

#include <atomic>
#include <memory>

#include "common/Lock.h"
#include "platform/registry/ProfileLayout.h"

namespace {

std::atomic<RegistryConfig*> gConfig{nullptr};

}  // namespace

RegistryConfig::RegistryConfig() : RegistryConfig(OutlookVersionInfo()) {}

RegistryConfig::RegistryConfig(const OutlookVersionInfo& outlook) : profilesRoot(profilesRootFor(outlook)) {}

std::wstring RegistryConfig::profilesRootFor(const OutlookVersionInfo& outlook) {
  return profileLayout::profilesRootFor(outlook.productMajor, outlook.fileMajorText);
}

const RegistryConfig& RegistryConfig::instance() {
  if (RegistryConfig* config = gConfig.load(std::memory_order_acquire)) return *config;
  static CLock lock;
  static std::unique_ptr<RegistryConfig> owner;  // destroyed at exit
  CLockGuard guard(lock);
  if (RegistryConfig* config = gConfig.load(std::memory_order_relaxed)) return *config;
  owner = std::make_unique<RegistryConfig>();
  // Stored last, so a reader that skips the lock sees a finished object.
  gConfig.store(owner.get(), std::memory_order_release);
  return *owner;
}
