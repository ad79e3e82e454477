#pragma once
// Names from outside that become one component of a path.

#include <string_view>

namespace vesk::files {

// A name that stays one component in its folder: not empty, no "/", "\" or NUL, and
// neither "." nor "..".
bool isPlainName(std::wstring_view name) noexcept;

}  // namespace vesk::files
