/*
 * Finds a process's program file by reading its exe link under /proc, growing the buffer until the
 * path fits.
 */
#include "platform/kernel/ProcessImage.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/text/Utf.h"

std::wstring processImagePath(DWORD processId) {
  if (processId == 0) return {};
  const std::string link = "/proc/" + std::to_string(processId) + "/exe";
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return {};
    // readlink cuts a long path without an error, so a completely filled buffer may be truncated:
    // 256 of 256 bytes means another try with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return utf::utf8ToWide(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
    }
    buffer.resize(buffer.size() * 2);
  }
}
