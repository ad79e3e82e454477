#include "config/Registry/RegistryConfig.h"

#include <atomic>
#include <memory>

#include "common/Lock.h"

namespace {

std::atomic<RegistryConfig*> gConfig{nullptr};

}  // namespace

RegistryConfig::RegistryConfig() : RegistryConfig(OutlookVersionInfo()) {}

RegistryConfig::RegistryConfig(const OutlookVersionInfo& outlook) : profilesRoot(profilesRootFor(outlook)) {}

std::wstring RegistryConfig::profilesRootFor(const OutlookVersionInfo& outlook) {
  if (outlook.productMajor >= 15 && outlook.productMajor <= 17)
    return L"Software\\Microsoft\\Office\\" + outlook.fileMajorText + L".0\\Outlook\\Profiles";
  return L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
}

const RegistryConfig& RegistryConfig::instance() {
  if (RegistryConfig* config = gConfig.load(std::memory_order_acquire)) return *config;
  static CLock lock;
  static std::unique_ptr<RegistryConfig> owner;  // destroyed at exit
  CLockGuard guard(lock);
  if (RegistryConfig* config = gConfig.load(std::memory_order_relaxed)) return *config;
  owner = std::make_unique<RegistryConfig>();
  gConfig.store(owner.get(), std::memory_order_release);
  return *owner;
}
