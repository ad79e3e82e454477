/*
 * Finds the program's directory by resolving /proc/self/exe, converting the UTF-8 path to wide
 * text and cutting it at the last separator. The existence test converts the other way and turns
 * failures into false.
 */
#include "common/ModuleHelpers.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "platform/text/Utf.h"

namespace {

constexpr std::size_t kMaxPath = 260;

}  // namespace

std::wstring getModuleDirectory() {
  std::array<char, 4096> buffer{};
  // readlink writes no terminator, so the returned length delimits the path; -1 signals failure.
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0) return {};
  std::wstring path = utf::utf8ToWide(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
  // Counted in wide characters and cut before the separator search, so a longer path yields the
  // last directory that ends within the limit.
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  const std::size_t separator = path.find_last_of(L"/\\");
  return separator == std::wstring::npos ? path : path.substr(0, separator);
}

bool fileExists(const std::wstring& path) noexcept {
  try {
    std::error_code error;
    // The error_code overload reports file system errors without throwing; the catch covers
    // failures in the conversion or in allocation.
    return std::filesystem::exists(std::filesystem::path(utf::wideToUtf8(path)), error);
  } catch (...) {
    return false;
  }
}
