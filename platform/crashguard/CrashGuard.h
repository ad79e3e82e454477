#pragma once
// The crash-report set-up the programs call first thing at start-up. Crash reports
// are the system's own business here (core dumps), so both calls set up nothing and
// return at once; the backend's call is counted so that its start can be checked.

namespace crashguard {

// The backend's set-up.
void initDbServer() noexcept;
// The RTF conversion server's set-up.
void initRtfWrapper() noexcept;

// How often initDbServer has been called in this process.
unsigned initDbServerCalls() noexcept;

}  // namespace crashguard
