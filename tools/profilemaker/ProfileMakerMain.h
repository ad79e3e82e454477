#pragma once
// ProfileMaker's run: options, the work and the exit code.

#include "platform/wintypes.h"

namespace profileMaker {

// 0 when the profile was made under the requested name (or /help alone was given), 1
// when under another name, E_INVALIDARG for a rejected command line, else the HRESULT of
// the failure. Nothing is printed with /quiet once the command line is accepted.
HRESULT run(int argc, char** argv);

// The process exit status of a run's result: 0 and 1 as they are; a failure gives its
// low byte (what the system keeps of an exit code), and 255 where that byte would read
// as success.
int exitStatus(HRESULT result) noexcept;

}  // namespace profileMaker
