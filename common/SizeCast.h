#pragma once
// Range-tested narrowing of sizes. Out of range throws std::overflow_error:
//   "size_cast overflow occurred. Source type: unsigned __int64, target type: unsigned long,
//    source value: 0x100000000."

#include <cstdint>
#include <cwchar>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

[[noreturn]] void throwOverflow(const char* operation, const char* sourceType, const char* targetType,
                                std::uint64_t value);

namespace sizeCastDetail {

template <class T>
constexpr const char* typeName() {
  if constexpr (std::is_same_v<T, std::uint64_t>)
    return "unsigned __int64";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "__int64";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "unsigned long";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "unsigned short";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "short";
  else if constexpr (std::is_same_v<T, unsigned long long>)
    return "unsigned __int64";
  else if constexpr (std::is_same_v<T, long long>)
    return "__int64";
  else
    return "unknown";
}

}  // namespace sizeCastDetail

template <class Target, class Source>
requires std::is_integral_v<Target> && std::is_integral_v<Source>
constexpr Target size_cast(Source value) {
  if (!std::in_range<Target>(value)) {
    throwOverflow("size_cast", sizeCastDetail::typeName<Source>(), sizeCastDetail::typeName<Target>(),
                  static_cast<std::uint64_t>(value));
  }
  return static_cast<Target>(value);
}

std::uint32_t checkedStrlen(const char* text);
std::uint32_t checkedWcslen(const wchar_t* text);
std::uint64_t safeStrlen(const char* text) noexcept;
std::uint64_t safeWcslen(const wchar_t* text) noexcept;
std::string uint64ToString(std::uint64_t value);
