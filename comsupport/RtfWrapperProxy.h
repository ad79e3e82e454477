#pragma once
// IRtfWrapper2 between processes: the client's proxy and the server's stub. Integers
// and the positions array travel by value; each stream argument takes its whole
// content and its seek position along, and the content and position after the call
// come back and are applied to the caller's stream (its content written only when it
// changed). A stream larger than the transport's bound is refused with its error,
// never cut.

#include <string>
#include <string_view>

#include "comsupport/IRtfWrapper2.h"

// Enters IRtfWrapper2 among the interfaces that travel (once per process; later calls
// do nothing). Both the client and the server call it before their first activation
// or serving.
void registerRtfWrapperMarshaling();

// The stub: runs the request of `method` (the slot number) on `target` and writes the
// answer; RPC_E_INVALID_DATA for a request that cannot be read.
HRESULT invokeRtfWrapperStub(IRtfWrapper2* target, ULONG method, std::string_view request, std::string& answer);
