#pragma once
// The reference count of a local server process: a server's objects and its class
// objects' LockServer keep the process alive through it. When a release brings it to
// zero the class objects are suspended at once, so that no activation reaches the
// process while it is ending; the caller then starts its shutdown.

#include "platform/wintypes.h"

// Both return the count after the change.
ULONG CoAddRefServerProcess() noexcept;
ULONG CoReleaseServerProcess() noexcept;
