#pragma once
// The reference count of a local server process: a server's objects and its class
// objects' LockServer keep the process alive through it. When a release brings it to
// zero the class objects are suspended at once, so that no activation reaches the
// process while it is ending; the caller then starts its shutdown.
//
// A server making an object for a client's activation holds the activation lock from
// the class object's lookup until the new object holds its reference, so that the
// count cannot reach zero (and the server decide to end) in between.

#include <mutex>

#include "platform/wintypes.h"

// Both return the count after the change.
ULONG CoAddRefServerProcess() noexcept;
ULONG CoReleaseServerProcess() noexcept;

// The activation lock; an object's creation may release the count under it.
std::unique_lock<std::recursive_mutex> holdServerActivation();
