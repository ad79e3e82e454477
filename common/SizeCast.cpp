#include "common/SizeCast.h"

#include <boost/format.hpp>
#include <cstring>
#include <stdexcept>

void throwOverflow(const char* operation, const char* sourceType, const char* targetType, std::uint64_t value) {
  throw std::overflow_error(
      (boost::format("%s overflow occurred. Source type: %s, target type: %s, source value: 0x%x.") % operation %
       sourceType % targetType % value)
          .str());
}

std::uint32_t checkedStrlen(const char* text) { return size_cast<std::uint32_t>(safeStrlen(text)); }

std::uint32_t checkedWcslen(const wchar_t* text) { return size_cast<std::uint32_t>(safeWcslen(text)); }

std::uint64_t safeStrlen(const char* text) noexcept { return text == nullptr ? 0 : std::strlen(text); }

std::uint64_t safeWcslen(const wchar_t* text) noexcept { return text == nullptr ? 0 : std::wcslen(text); }

std::string uint64ToString(std::uint64_t value) { return std::to_string(value); }
