/*
 * Fills string property values for a message service and converts command-line text between
 * encodings. Both fillSPropValue overloads get a zeroed block linked to the parent from
 * allocateText and copy the characters in; toUtf8WithBom leaves the rejection of malformed bytes
 * to commandLineToUtf16.
 */
#include "tools/profilemaker/ServiceConfig.h"

#include <cstring>

#include "common/ErrorLocation.h"
#include "platform/text/Utf.h"

namespace profileMaker {
namespace ServiceConfig {
namespace {

void* allocateText(std::size_t bytes, void* parent, IMapiAllocator& allocator) {
  const auto where = VESK_HERE("ServiceConfig::fillSPropValue");
  // Larger sizes are refused because the cast to ULONG below would cut them and yield too small a
  // block.
  if (bytes > 0xFFFFFFFFu) where.raise(E_INVALIDARG);
  void* memory = nullptr;
  const HRESULT hr = allocator.allocateMore(static_cast<ULONG>(bytes), parent, &memory);
  if (FAILED(hr)) where.raise(hr);
  std::memset(memory, 0, bytes);
  return memory;
}

}  // namespace

void fillSPropValue(SPropValue& value, ULONG tag, const std::string& text, void* parent, IMapiAllocator& allocator) {
  void* memory = allocateText(text.size() + 1, parent, allocator);
  std::memcpy(memory, text.data(), text.size());
  value.ulPropTag = tag;
  value.Value.lpszA = static_cast<char*>(memory);
}

void fillSPropValue(SPropValue& value, ULONG tag, const std::u16string& text, void* parent, IMapiAllocator& allocator) {
  // The size is in bytes: three characters ask for (3 + 1) * 2 = 8, and the last two, never copied
  // over, stay zero as the terminator.
  void* memory = allocateText((text.size() + 1) * sizeof(char16_t), parent, allocator);
  std::memcpy(memory, text.data(), text.size() * sizeof(char16_t));
  value.ulPropTag = tag;
  value.Value.lpszW = static_cast<char16_t*>(memory);
}

}  // namespace ServiceConfig

std::optional<std::u16string> commandLineToUtf16(const std::string& text) {
  if (!utf::isValidUtf8(text)) return std::nullopt;
  return utf::utf8ToUtf16(text);
}

std::string toUtf8WithBom(const std::string& text) {
  if (text.empty()) return {};
  const auto wide = commandLineToUtf16(text);
  if (!wide) VESK_HERE("toUtf8WithBom").raise(E_INVALIDARG);
  return "\xEF\xBB\xBF" + utf::utf16ToUtf8(*wide);
}

}  // namespace profileMaker
