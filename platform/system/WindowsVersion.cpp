/*
 * Reads a Windows version from an environment setting and compares requested versions with it.
 * configuredWindowsVersion() walks the text with numberAt, which moves a shared position past each
 * number and its dot. A malformed text gives no version, and then each comparison is false.
 */
#include "platform/system/WindowsVersion.h"

#include <cstdlib>
#include <string>
#include <tuple>

namespace {

// A decimal number of the text from `at` up to the next "." or the end.
std::optional<unsigned long> numberAt(const std::string& text, std::size_t& at, unsigned long limit) {
  const std::size_t end = text.find('.', at);
  const std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // Nine digits at most keep stoul from overflowing; its result is then held to the caller's
  // limit.
  if (piece.empty() || piece.size() > 9 || piece.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(piece);
  if (value > limit) return std::nullopt;
  at = end == std::string::npos ? text.size() : end + 1;
  return value;
}

}  // namespace

std::optional<WindowsVersionNumber> configuredWindowsVersion() {
  const char* setting = std::getenv("VESK_WINDOWS_VERSION");
  if (setting == nullptr) return std::nullopt;
  const std::string text = setting;
  // A final dot is refused here because numberAt would step over it, and "6.2." would look the
  // same as "6.2".
  if (text.empty() || text.back() == '.') return std::nullopt;
  std::size_t at = 0;
  const auto major = numberAt(text, at, 0xFFFFFFFFul);
  if (!major || at >= text.size()) return std::nullopt;
  const auto minor = numberAt(text, at, 0xFFFFFFFFul);
  if (!minor) return std::nullopt;
  WindowsVersionNumber version{static_cast<DWORD>(*major), static_cast<DWORD>(*minor), 0};
  if (at < text.size()) {
    const auto servicePack = numberAt(text, at, 0xFFFF);
    if (!servicePack || at < text.size()) return std::nullopt;
    version.servicePackMajor = static_cast<WORD>(*servicePack);
  }
  return version;
}

bool isWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor) {
  const auto running = configuredWindowsVersion();
  if (!running) return false;
  // The first difference decides: 10.0 is at least 6.2, while 6.1 with service pack 1 is not.
  return std::tie(running->major, running->minor, running->servicePackMajor) >=
         std::make_tuple(DWORD{major}, DWORD{minor}, servicePackMajor);
}
