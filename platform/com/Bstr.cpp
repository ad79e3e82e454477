/*
 * Makes, measures and frees BSTRs in task memory. Both allocating functions go through one helper
 * that writes header, text and terminator, while freeing and measuring step back from the text
 * pointer to the same header. They therefore work only on pointers made here, not on plain
 * strings.
 */
#include "platform/com/Bstr.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/com/TaskMemory.h"

namespace {

constexpr std::size_t kHeaderBytes = 8;  // 4 bytes of padding, then the 32-bit byte length
constexpr std::size_t kLengthOffset = 4;

std::byte* blockOf(BSTR text) noexcept { return reinterpret_cast<std::byte*>(text) - kHeaderBytes; }

BSTR allocate(const OLECHAR* text, std::uint64_t length) noexcept {
  // Counted in 64 bits so that the limit check sees the true size: 0x80000000 units are
  // 0x100000000 bytes, which 32 bits would turn into 0.
  const std::uint64_t bytes = length * sizeof(OLECHAR);
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  auto* block = static_cast<std::byte*>(CoTaskMemAlloc(kHeaderBytes + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const auto byteLength = static_cast<std::uint32_t>(bytes);
  std::memset(block, 0, kLengthOffset);
  std::memcpy(block + kLengthOffset, &byteLength, sizeof byteLength);
  auto* result = reinterpret_cast<BSTR>(block + kHeaderBytes);
  if (text != nullptr) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  // The terminator has its own unit in the allocation and is not counted in the stored length.
  result[length] = u'\0';
  return result;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) noexcept {
  if (text == nullptr) return nullptr;
  return allocate(text, std::char_traits<OLECHAR>::length(text));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept { return allocate(text, length); }

void SysFreeString(BSTR text) noexcept {
  if (text != nullptr) CoTaskMemFree(blockOf(text));
}

UINT SysStringLen(BSTR text) noexcept {
  if (text == nullptr) return 0;
  std::uint32_t byteLength = 0;
  std::memcpy(&byteLength, blockOf(text) + kLengthOffset, sizeof byteLength);
  return byteLength / sizeof(OLECHAR);
}
