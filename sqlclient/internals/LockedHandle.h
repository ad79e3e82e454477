#pragma once
// A shared hold on the state lock of a database or transaction together with the address
// of its engine handle (0 while not attached or not started). Statements, blobs and
// transactions make their engine calls on a linked object's handle under this hold, so
// the object cannot close the handle while the call runs.

#include <ibase.h>

#include <shared_mutex>

namespace sqlclient_internals {

class LockedHandle {
 public:
  LockedHandle(std::shared_mutex& stateLock, FB_API_HANDLE* handle) : hold_(stateLock), handle_(handle) {}

  FB_API_HANDLE* Address() const noexcept { return handle_; }
  FB_API_HANDLE Value() const noexcept { return *handle_; }

 private:
  std::shared_lock<std::shared_mutex> hold_;
  FB_API_HANDLE* handle_;
};

}  // namespace sqlclient_internals
