#include "platform/com/ServerProcess.h"

#include <atomic>

#include "platform/com/ClassObjects.h"

namespace {

std::recursive_mutex activationMutex;
std::atomic<ULONG> serverReferences{0};  // lowered to zero only under activationMutex

}  // namespace

ULONG CoAddRefServerProcess() noexcept { return ++serverReferences; }

ULONG CoReleaseServerProcess() noexcept {
  const std::lock_guard guard(activationMutex);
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

std::unique_lock<std::recursive_mutex> holdServerActivation() { return std::unique_lock(activationMutex); }
