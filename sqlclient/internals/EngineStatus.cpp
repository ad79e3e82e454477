/*
 * Turns the raw words of a status vector into codes and readable text. SystemError walks the words
 * alone, while SqlCode and Text ask the client library through GDS::Call(), which throws unless
 * the library is loaded and the engine still running. Text is assembled on first use and kept
 * until Reset.
 */
#include "sqlclient/internals/EngineStatus.h"

#include <algorithm>

#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/GDS.h"

namespace sqlclient_internals {

namespace {

// The library's answer for a vector without an SQL code; Text then leaves out the SQL message
// block.
constexpr int kNoSqlCode = -999;

// The next message line of the vector, or false at its end. Failures of the layer end
// the lines quietly.
bool NextLine(const ISC_STATUS*& cursor, std::string& line) {
  try {
    char buffer[1024];
    // fb_interpret moves the cursor past the part it has read, so repeated calls walk through the
    // vector.
    const ISC_LONG length = GDS::Call().fb_interpret(buffer, sizeof buffer, &cursor);
    if (length <= 0) return false;
    line.assign(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
    return true;
  } catch (const ExceptionBase&) {
    return false;
  }
}

}  // namespace

void EngineStatus::Reset() noexcept {
  std::fill(std::begin(words_), std::end(words_), 0);
  text_.clear();
  built_ = false;
}

// The bound i + 1 < kWords keeps the value belonging to a kind inside the array, even when no end
// mark is found.
int EngineStatus::SystemError() const noexcept {
  // The vector is a list of (kind, value) arguments; a counted string takes two values.
  for (int i = 0; i + 1 < kWords && words_[i] != isc_arg_end; i += words_[i] == isc_arg_cstring ? 3 : 2)
    if (words_[i] == isc_arg_unix) return static_cast<int>(words_[i + 1]);
  return 0;
}

int EngineStatus::SqlCode() const { return static_cast<int>(GDS::Call().isc_sqlcode(words_)); }

const std::string& EngineStatus::Text() const {
  if (built_) return text_;
  // Built in a local string, so an exception on the way leaves the cache unset and the next call
  // starts afresh.
  std::string text;
  const int sqlCode = SqlCode();
  if (sqlCode != kNoSqlCode) {
    char message[1024] = {};
    GDS::Call().isc_sql_interprete(static_cast<short>(sqlCode), message, sizeof message);
    message[sizeof message - 1] = '\0';
    text.append("SQL Message : ").append(std::to_string(sqlCode)).append("\n").append(message).append("\n\n");
  }
  text.append("Engine Code    : ").append(std::to_string(EngineCode())).append("\n");
  const ISC_STATUS* cursor = words_;
  std::string line;
  // The first line stands below its heading even when there is none, so a clean vector still gives
  // an empty message line.
  if (!NextLine(cursor, line)) line.clear();
  text.append("Engine Message :").append("\n").append(line);
  while (NextLine(cursor, line)) text.append("\n").append(line);
  text.append("\n");
  text_ = std::move(text);
  built_ = true;
  return text_;
}

}  // namespace sqlclient_internals
