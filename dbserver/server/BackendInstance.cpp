/*
 * Acquires the instance lock by polling until it is held, a backend already serves, the caller
 * stops the wait or the deadline passes.
 */
#include "dbserver/server/BackendInstance.h"

#include <chrono>
#include <thread>

#include "platform/TempFiles.h"
#include "platform/hresults.h"
#include "platform/storeprovider/BackendActivation.h"
#include "platform/winerror.h"

HRESULT BackendInstance::acquire(const std::function<bool()>& stopped, unsigned waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  if (!tempfiles::privateFolderProblem().empty()) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  for (;;) {
    lock_ = localSocket::FileLock(storeProvider::kInstanceLockName, 0);
    if (lock_.held()) return S_OK;
    // The lock is tried before these checks, so a waitMs of 0 still gets one attempt.
    if (storeProvider::backendServes() || (stopped && stopped()) || std::chrono::steady_clock::now() >= deadline)
      return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
