#pragma once
// Keeps the runtime's parameter checks from ending the process. glibc's bounded
// formatting and copying calls already report overflow to their caller (snprintf
// returns the length it needed), so there is no handler to install here; the call
// stays so that start-up code reads as it does on every platform.

bool installInvalidParameterHandler() noexcept;
