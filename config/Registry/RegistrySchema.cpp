/*
 * Decides at construction which user key holds the settings and keeps the answer in a flag, which
 * getProductKey turns into a path. The shared instance is built under a lock on first use and read
 * without it afterwards.
 */
#include "config/Registry/RegistrySchema.h"

#include <atomic>
#include <memory>

#include "common/Lock.h"
#include "platform/winerror.h"

namespace {

bool keyOpens(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::atomic<RegistrySchema*> gSchema{nullptr};

}  // namespace

RegistrySchema::RegistrySchema() { detectOtherConnector(); }

void RegistrySchema::detectOtherConnector() {
  if (!keyOpens(localMachine, OtherConnectorKey)) return;
  // Set before the copy, so the other key is used even when there is nothing to copy.
  otherConnectorInstalled = true;
  // An existing user key is left alone, since a second copy would overwrite settings changed
  // there.
  if (keyOpens(currentUser, OtherConnectorKey) || !keyOpens(currentUser, productKey)) return;
  HKEY copy = nullptr;
  if (RegCreateKeyExW(currentUser, OtherConnectorKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                      nullptr, &copy, nullptr) != ERROR_SUCCESS)
    return;
  SHCopyKeyW(currentUser, productKey.c_str(), copy, 0);
  RegCloseKey(copy);
}

std::wstring RegistrySchema::getProductKey() const { return otherConnectorInstalled ? OtherConnectorKey : productKey; }

const RegistrySchema& RegistrySchema::instance() {
  if (RegistrySchema* schema = gSchema.load(std::memory_order_acquire)) return *schema;
  static CLock lock;
  static std::unique_ptr<RegistrySchema> owner;  // destroyed at exit
  CLockGuard guard(lock);
  // A thread that waited for the lock must find the first object here; replacing owner would
  // destroy one already handed out.
  if (RegistrySchema* schema = gSchema.load(std::memory_order_relaxed)) return *schema;
  owner = std::make_unique<RegistrySchema>();
  gSchema.store(owner.get(), std::memory_order_release);
  return *owner;
}
