/*
 * Renders a code in two steps: the hexadecimal value is formatted first, then the code is looked
 * up in a hash map built from hresultNameTable. The wide form widens the narrow result, so the two
 * cannot drift apart.
 */
#include "common/HResultNames.h"

#include <boost/format.hpp>
#include <unordered_map>

#include "common/TextHelpers.h"
#include "platform/hresults.h"

namespace {

// Built on first use (thread-safe static initialisation), read-only afterwards.
const std::unordered_map<HRESULT, const char*>& nameTable() {
  static const std::unordered_map<HRESULT, const char*> table = [] {
    std::unordered_map<HRESULT, const char*> built;
    // emplace keeps the first name if a code is listed twice.
    for (const HResultName& entry : hresultNameTable()) built.emplace(entry.code, entry.name);
    return built;
  }();
  return table;
}

}  // namespace

std::string hresultToString(HRESULT hr) {
  // E_INVALIDARG gives "0x80070057" here and gains " E_INVALIDARG" below; a code missing from the
  // table keeps just the number.
  std::string text = (boost::format("0x%08x") % static_cast<std::uint32_t>(hr)).str();
  const auto& table = nameTable();
  if (auto found = table.find(hr); found != table.end()) {
    text += ' ';
    text += found->second;
  }
  return text;
}

std::wstring hresultToWString(HRESULT hr) { return toWString(hresultToString(hr)); }
