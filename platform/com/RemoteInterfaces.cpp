#include "platform/com/RemoteInterfaces.h"

#include <deque>
#include <mutex>

namespace {

struct InterfaceTable {
  std::mutex mutex;
  std::deque<RemoteInterface> entries;  // guarded by mutex; never removed, so pointers stay valid
};

InterfaceTable& table() {
  // Never destroyed: servers' connection threads may ask while the process exits.
  static InterfaceTable* const instance = new InterfaceTable;
  return *instance;
}

}  // namespace

void registerRemoteInterface(const RemoteInterface& entry) {
  InterfaceTable& interfaces = table();
  std::lock_guard guard(interfaces.mutex);
  for (RemoteInterface& known : interfaces.entries) {
    if (known.iid == entry.iid) {
      known = entry;
      return;
    }
  }
  interfaces.entries.push_back(entry);
}

const RemoteInterface* findRemoteInterface(REFIID iid) noexcept {
  InterfaceTable& interfaces = table();
  std::lock_guard guard(interfaces.mutex);
  for (const RemoteInterface& known : interfaces.entries) {
    if (known.iid == iid) return &known;
  }
  return nullptr;
}
