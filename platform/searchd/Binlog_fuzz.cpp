// Fuzzes the reading of a table's write log from its file: a log either opens and reads,
// or raises BinlogDamaged; one that opens takes a further record and reads it back last.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/searchd/Binlog.h"

namespace {

const std::filesystem::path& logFile() {
  static const std::filesystem::path file = [] {
    const char* folder = std::getenv("TMPDIR");
    return std::filesystem::path(folder != nullptr && *folder != '\0' ? folder : "/tmp") /
           ("vesk-binlog-fuzz-" + std::to_string(::getpid()) + ".log");
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& file = logFile();
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    vesk::searchd::Binlog log(file);
    const std::size_t before = log.records().size();
    log.append("appended");
    const std::vector<std::string> after = log.records();
    if (after.size() != before + 1 || after.back() != "appended") std::abort();
  } catch (const vesk::searchd::BinlogDamaged&) {
  }
  std::filesystem::remove(file);
  return 0;
}
