/*
 * Expands the shared definition file into a static array of code and name pairs, handed out as a
 * span that stays valid throughout the program.
 */
#include "platform/hresults.h"

namespace {

constexpr HResultName kTable[] = {
#define VESK_HR(name, value) {static_cast<HRESULT>(value##u), #name},
#define VESK_HR_NAME(value, name) {static_cast<HRESULT>(value##u), #name},
#include "platform/hresult_table.def"
};

}  // namespace

std::span<const HResultName> hresultNameTable() noexcept { return kTable; }
