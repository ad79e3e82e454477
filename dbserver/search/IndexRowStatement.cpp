/*
 * Builds the column names and the values of one REPLACE in two strings side by side, because SQL
 * wants all names before the first value. Each added column extends both, and finishing joins them
 * once. The formatting helper also serves the document id and the column names.
 */
#include "dbserver/search/IndexRowStatement.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Room reserved up front, so that a row with a long body is built without regrowth.
constexpr std::size_t kReservedCharacters = 50000;

}  // namespace

IndexRowStatement::IndexRowStatement(const std::string& tableName, std::int64_t documentId) {
  statement_.reserve(kReservedCharacters);
  values_.reserve(kReservedCharacters);
  statement_ = "REPLACE INTO " + tableName + " (id";
  char id[64];
  printfToBuffer(id, sizeof id, "%lld", static_cast<long long>(documentId));
  values_ = id;
}

void IndexRowStatement::addColumn(const std::string& column, const std::string& escapedValue) {
  if (finished_) return;
  statement_ += ", ";
  statement_ += column;
  values_ += ", '";
  values_ += escapedValue;
  values_ += '\'';
}

const std::string& IndexRowStatement::finish() {
  if (!finished_) {
    statement_ += ") values (";
    statement_ += values_;
    statement_ += ')';
    finished_ = true;
  }
  return statement_;
}

int printfToBuffer(char* buffer, std::size_t count, const char* format, ...) {
  if (buffer == nullptr || count == 0) return 0;
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(buffer, count, format, arguments);
  va_end(arguments);
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the whole text needs, so a cut text reports what fits: with a
  // count of 4, "12345" leaves "123" and returns 3.
  return static_cast<std::size_t>(written) < count ? written : static_cast<int>(count - 1);
}

std::string inlineColumnName(ULONG tag) {
  char name[64];
  printfToBuffer(name, sizeof name, "X%08X", static_cast<unsigned>(tag));
  return name;
}
