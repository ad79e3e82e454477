/*
 * Finds a code page's table by charset name and maps UTF-16 units back to bytes. A name leads to a
 * code page number and that number to a table, so several names can share one.
 */
#include "platform/text/SingleByteTables.h"

#include <strings.h>

#include <iterator>

namespace {

constexpr SingleByteTable kTables[] = {
#include "platform/text/SingleByteTables.inc"
};

struct TableName {
  const char* name;
  UINT codePage;
};

// The names the code pages go by: ours, and glibc's for the tables that replace its own.
constexpr TableName kNames[] = {
    {"CP720", 720},      {"IBM875", 875},        {"IBM1026", 1026},     {"MACINTOSH", 10000},
    {"MACROMAN", 10000}, {"MAC-IS", 10079},      {"MACICELAND", 10079}, {"WINDOWS-1255", 1255},
    {"CP1255", 1255},    {"WINDOWS-1258", 1258}, {"CP1258", 1258},
};

}  // namespace

std::optional<unsigned char> SingleByteTable::byteOf(char16_t unit) const noexcept {
  // kUndefined marks the slots of undefined bytes, so a search for it could return one of them.
  if (unit == kUndefined) return std::nullopt;
  // Shortcut for ASCII that the table keeps in place; otherwise, as for letters in EBCDIC, the
  // scan decides and the lowest matching byte wins.
  if (unit < 0x80 && units[unit] == unit) return static_cast<unsigned char>(unit);
  for (std::size_t byte = 0; byte < 256; ++byte) {
    if (units[byte] == unit) return static_cast<unsigned char>(byte);
  }
  return std::nullopt;
}

const SingleByteTable* singleByteTable(const char* charset) noexcept {
  if (charset == nullptr) return nullptr;
  for (const TableName& entry : kNames) {
    if (::strcasecmp(entry.name, charset) != 0) continue;
    for (const SingleByteTable& table : kTables) {
      if (table.codePage == entry.codePage) return &table;
    }
  }
  return nullptr;
}
