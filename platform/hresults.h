#pragma once
// HRESULT constants and the table of their symbolic names, both generated from
// hresult_table.def so that a constant and its name cannot drift apart.

#include <span>

#include "platform/wintypes.h"

#define VESK_HR(name, value) inline constexpr HRESULT name = static_cast<HRESULT>(value##u);
#define VESK_HR_CONST(name, value) inline constexpr HRESULT name = static_cast<HRESULT>(value##u);
#include "platform/hresult_table.def"

struct HResultName {
  HRESULT code;
  const char* name;
};

// Every named code, in the order of the table file.
std::span<const HResultName> hresultNameTable() noexcept;
