#pragma once
// Process objects for the handle functions (duplicating the current-process pseudo handle).

#include <memory>

#include "platform/kernel/detail/KernelObject.h"

namespace vesk::kernel::detail {

// A waitable object for a running process, null with the last error set when the
// process cannot be opened.
std::shared_ptr<KernelObject> openProcessObject(DWORD processId) noexcept;

}  // namespace vesk::kernel::detail
