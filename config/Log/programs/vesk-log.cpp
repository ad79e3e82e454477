// vesk-log: writes entries into this user's log file as the backend does, so that tests
// have a second process that uses the same log.
//
//   vesk-log [-s LIMIT] [-n COUNT] PROFILE SERVICE TEXT...
//       one info entry per TEXT in the queue of the profile (an empty PROFILE is the
//       common log); with -n, COUNT entries per TEXT, each TEXT followed by " #" and
//       the entry's number (1 up); with -s, the log is rotated before an entry when
//       it has reached LIMIT bytes, as the backend's log objects do
//
// Exit code 0 when every entry reached an open log file, 1 otherwise, 2 for a bad
// command line.

#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "config/Log/CommonLog.h"
#include "config/Log/LogText.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kUsage = "usage: vesk-log [-s LIMIT] [-n COUNT] PROFILE SERVICE TEXT...\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

// A whole decimal number without a sign.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::cout << kUsage;
    return 0;
  }
  std::optional<std::uint64_t> limit;
  std::uint64_t count = 0;
  int at = 1;
  for (; at + 1 < argc && (std::strcmp(argv[at], "-s") == 0 || std::strcmp(argv[at], "-n") == 0); at += 2) {
    const auto value = number(argv[at + 1]);
    if (!value) return usage();
    if (argv[at][1] == 's')
      limit = value;
    else
      count = *value;
  }
  // Any other switch is none of the arguments.
  if (at < argc && argv[at][0] == '-') return usage();
  const auto service = argc - at >= 3 ? number(argv[at + 1]) : std::nullopt;
  if (!service || *service > 0x7FFFFFFF) return usage();
  boost::shared_ptr<CommonLog> log;
  if (!createCommonLog(log)) return 1;
  const int queue = log->registerQueue(utf::utf8ToWide(argv[at]), static_cast<int>(*service));
  const std::string tags = logText::threadTag(static_cast<int>(::getpid())) + logText::severityFacilityTags(3, 0x4);
  const auto writeEntry = [&](const std::string& text) {
    CLockGuard guard(log->lock());
    if (limit && log->getSize() >= *limit) log->rotate();
    log->write(queue, tags, boost::shared_ptr<std::wstring>(new std::wstring(utf::utf8ToWide(text))));
  };
  for (int i = at + 2; i < argc; ++i) {
    if (count == 0) writeEntry(argv[i]);
    for (std::uint64_t n = 1; n <= count; ++n) writeEntry(std::string(argv[i]) + " #" + std::to_string(n));
  }
  std::wstring directory, name, backup;
  const bool open = log->getFileNames(directory, name, backup);
  log->unregisterQueue(queue);
  return open ? 0 : 1;
}
