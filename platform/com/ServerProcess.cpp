#include "platform/com/ServerProcess.h"

#include <atomic>

#include "platform/com/ClassObjects.h"

namespace {

std::atomic<ULONG> serverReferences{0};

}  // namespace

ULONG CoAddRefServerProcess() noexcept { return ++serverReferences; }

ULONG CoReleaseServerProcess() noexcept {
  ULONG count = serverReferences.load();
  // Never below zero: an unbalanced release leaves the count at 0.
  while (count > 0 && !serverReferences.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 1) {
    CoSuspendClassObjects();
    return 0;
  }
  return count - 1;
}
