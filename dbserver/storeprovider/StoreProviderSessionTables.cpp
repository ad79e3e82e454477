// The table commands of the store provider stand-in's sessions: a contents, associated
// contents or hierarchy table of the current folder, or a recipient or attachment table
// of the current message, opened with columns, a sort (with categories) and a
// restriction as the store provider sets them; printed whole, or kept open as the
// current table to move through (seek, bookmarks, find), change (restrict, sort,
// columns), collapse and expand, and to hear its notifications.

#include <boost/format.hpp>
#include <charconv>
#include <chrono>

#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/storeprovider/StoreProviderCommandText.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "dbserver/storeprovider/StoreProviderSession.h"
#include "dbserver/storeprovider/StoreProviderTableLog.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiEntryPoints.h"

namespace {

// Rows asked for in one queryRows call.
constexpr LONG kRowBatch = 100;

// The allocator whose freeBuffer releases the row sets that the tables return in this code.
const MapiAllocFunctions& memory() { return MapiAlloc::taskMemoryFunctions(); }

// Takes decimal only: "0x10" stops at the x and fails. A minus sign is accepted for signed types
// alone, so "-3" is valid as a LONG count but not as a ULONG bookmark.
template <class Number>
bool readNumber(const std::string& text, Number& out) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, out);
  return !text.empty() && error == std::errc() && at == end;
}

// A seek's origin: beginning, current, end or a bookmark's number.
bool readOrigin(const std::string& word, ULONG& origin) {
  // The words are tried before numbers. The MAPI constants are 0, 1 and 2, so the number 1 means
  // the same as current, and bookmarks created by the table are given by their own numbers.
  if (word == "beginning")
    origin = BOOKMARK_BEGINNING;
  else if (word == "current")
    origin = BOOKMARK_CURRENT;
  else if (word == "end")
    origin = BOOKMARK_END;
  else
    return readNumber(word, origin);
  return true;
}

// Reads pairs of hex digits and refuses empty text and odd lengths. On failure bytes may hold the
// pairs before the bad one: "0a1g" leaves one byte. The caller must overwrite or drop them.
bool readHex(const std::string& text, std::string& bytes) {
  if (text.empty() || text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned byte = 0;
    const auto [at, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // The end must be checked as well as the error: for "1g" from_chars reports success after the
    // 1 alone.
    if (error != std::errc() || at != text.data() + i + 2) return false;
    bytes.push_back(static_cast<char>(byte));
  }
  return true;
}

// Each byte is widened to unsigned, because a BYTE would be formatted as a character instead of
// two hex digits.
std::string hexText(const BYTE* bytes, ULONG size) {
  std::string text;
  for (ULONG i = 0; i < size; ++i) text += (boost::format("%02x") % unsigned{bytes[i]}).str();
  return text;
}

// Prints up to `limit` rows from the table's position (all with a negative limit),
// numbered by their positions from 1.
HRESULT printRows(IDbTable& table, LONG limit, std::vector<std::string>& out) {
  // The position counts the rows before the cursor, so it is 0 on the first row. The loop raises
  // it before printing, which gives numbers from 1.
  ULONG row = 0, numerator = 0, denominator = 0;
  HRESULT hr = table.queryPosition(&row, &numerator, &denominator);
  if (FAILED(hr)) return hr;
  LONG printed = 0;
  while (limit < 0 || printed < limit) {
    // A new holder per round frees the previous batch before the next one is fetched.
    RowSetHolder rows(memory().freeBuffer);
    // Asks for at most a batch and never for more than is still wanted: a limit of 250 is fetched
    // as 100, 100 and 50. The flag 1 moves the cursor past the rows returned, without which the
    // loop would see the same rows again.
    hr = table.queryRows(limit < 0 ? kRowBatch : std::min(kRowBatch, limit - printed), 1, rows.out());
    if (FAILED(hr)) return hr;
    // An empty batch is what marks the end of the table, both for an unlimited print and for a
    // limit larger than the rows left.
    if (!rows || rows->cRows == 0) break;
    for (ULONG i = 0; i < rows->cRows; ++i) out.push_back(propText::rowText(++row, rows->aRow[i]));
    printed += static_cast<LONG>(rows->cRows);
  }
  return S_OK;
}

HRESULT printCount(IDbTable& table, std::vector<std::string>& out) {
  ULONG count = 0;
  const HRESULT hr = table.getRowCount(&count);
  if (SUCCEEDED(hr)) out.push_back((boost::format("rows %u") % count).str());
  return hr;
}

}  // namespace

// Parses the whole request before opening anything, so wrong text has no effect on the store. Then
// it opens the table, sets columns, sort and restriction, prints the count and goes to the first
// row. The table may be filled in although a later step failed, so callers use it only on success.
// The first word is the command's name and is skipped.
HRESULT StoreProviderSession::openTable(const Words& words, ComPtr<IDbTable>& table, Lines& out) {
  std::string error;
  std::optional<commandText::TableRequest> request =
      commandText::readTable(std::vector<std::string>(words.begin() + 1, words.end()), error);
  if (!request) {
    out.push_back(error);
    return E_INVALIDARG;
  }
  using Kind = commandText::TableRequest::Kind;
  HRESULT hr = S_OK;
  // Recipients and attachments need a current message, which may be absent. The other kinds use
  // folder_ unchecked, so the caller must make sure that a folder is open.
  if (request->kind == Kind::recipients || request->kind == Kind::attachments) {
    if (!message_) {
      out.push_back("no message: createmessage or openmessage first");
      return E_UNEXPECTED;
    }
    hr = request->kind == Kind::recipients ? message_->getRecipientTable(table.put())
                                           : message_->getAttachmentTable(table.put());
  } else if (request->kind == Kind::hierarchy) {
    hr = folder_->getHierarchyTable(0, table.put());
  } else {
    hr = folder_->getContentsTable(request->kind == Kind::associated ? 1 : 0, table.put());
  }
  if (FAILED(hr)) return hr;
  commandText::ColumnList columns(request->columns);
  hr = table->setColumns(columns.get(), 0);
  if (FAILED(hr)) return hr;
  // Categories travel inside the sort order, so a request without a sort sets none.
  if (!request->sorts.empty()) {
    commandText::SortOrder order(request->sorts, request->categories, request->expanded);
    hr = table->sortTable(order.get(), 0);
    if (FAILED(hr)) return hr;
  }
  if (SRestriction* restriction = request->restriction.get()) {
    hr = table->restrict(restriction, 0);
    if (FAILED(hr)) return hr;
  }
  hr = printCount(*table, out);
  if (FAILED(hr)) return hr;
  // Comes last so that printing, which starts from the cursor, begins with row 1 of the sorted and
  // restricted table.
  return table->seekRow(BOOKMARK_BEGINNING, 0, nullptr);
}

// Opens tables itself and hands the rest on. Commands with conditions or keys get the quoted
// words, the others the plain ones. The commands handed on use table_ unchecked, so a table must
// be open by then.
HRESULT StoreProviderSession::runTableCommand(const Command& command, Lines& out) {
  const std::string& name = command.words[0];
  if (name == "table" || name == "opentable") {
    ComPtr<IDbTable> table;
    HRESULT hr = openTable(*command.quoted, table, out);
    if (FAILED(hr)) return hr;
    if (name == "table") return printRows(*table, -1, out);
    std::unique_ptr<TableNotificationLog> log;
    // The log starts on the new table before the old one is given up, so a failure here leaves the
    // current table and its log as they were.
    hr = TableNotificationLog::start(*table, log);
    if (FAILED(hr)) return hr;
    // The old log goes first: its destructor unadvises from the old table, which is replaced next.
    tableLog_.reset();
    table_ = std::move(table);
    tableLog_ = std::move(log);
    return S_OK;
  }
  if (name == "findrow" || name == "restrict") return runCursorCommand(*command.quoted, out);
  if (name == "collapse" || name == "expand" || name == "collapsestate" || name == "setcollapsestate")
    return runCategoryCommand(*command.quoted, out);
  return runCursorCommand(command.words, out);
}

HRESULT StoreProviderSession::runCursorCommand(const Words& words, Lines& out) {
  const std::string& name = words[0];
  IDbTable& table = *table_;
  if (name == "closetable") {
    // The log unadvises before the session lets go of the table. After the second reset the local
    // reference to the table may dangle, so nothing below may use it.
    tableLog_.reset();
    table_.reset();
    out.push_back("table closed");
    return S_OK;
  }
  if (name == "count") return printCount(table, out);
  if (name == "rows") {
    LONG limit = -1;
    // A typed negative count is refused, because printRows would take it to mean all rows. Leaving
    // out the count keeps -1 and prints everything from the cursor on.
    if (words.size() > 2 || (words.size() == 2 && (!readNumber(words[1], limit) || limit < 0))) {
      out.push_back("usage: rows [COUNT]");
      return E_INVALIDARG;
    }
    return printRows(table, limit, out);
  }
  if (name == "seek") {
    ULONG origin = 0;
    LONG count = 0;
    if (words.size() < 2 || words.size() > 3 || !readOrigin(words[1], origin) ||
        (words.size() == 3 && !readNumber(words[2], count))) {
      out.push_back("usage: seek beginning|current|end|BOOKMARK [N]");
      return E_INVALIDARG;
    }
    LONG sought = 0;
    // N may be negative: seek end -5 goes five rows back from the end. Without N the cursor is put
    // on the origin itself. The number printed is how far the table says it moved.
    const HRESULT hr = table.seekRow(origin, count, &sought);
    if (SUCCEEDED(hr)) out.push_back((boost::format("sought %d") % sought).str());
    return hr;
  }
  if (name == "seekapprox") {
    ULONG numerator = 0, denominator = 0;
    if (words.size() != 3 || !readNumber(words[1], numerator) || !readNumber(words[2], denominator)) {
      out.push_back("usage: seekapprox NUMERATOR DENOMINATOR");
      return E_INVALIDARG;
    }
    // The position is given as a fraction: seekapprox 1 2 goes to about the middle.
    return table.seekRowApprox(numerator, denominator);
  }
  if (name == "position") {
    ULONG row = 0, numerator = 0, denominator = 0;
    const HRESULT hr = table.queryPosition(&row, &numerator, &denominator);
    // Prints the position as the table counts it, from 0, while printed rows are numbered from 1:
    // at position 0 the next row prints as 1.
    if (SUCCEEDED(hr)) out.push_back((boost::format("position %u of %u") % row % denominator).str());
    return hr;
  }
  if (name == "bookmark") {
    ULONG bookmark = 0;
    const HRESULT hr = table.createBookmark(&bookmark);
    if (SUCCEEDED(hr)) out.push_back((boost::format("bookmark %u") % bookmark).str());
    return hr;
  }
  if (name == "freebookmark") {
    ULONG bookmark = 0;
    if (words.size() != 2 || !readNumber(words[1], bookmark)) {
      out.push_back("usage: freebookmark B");
      return E_INVALIDARG;
    }
    return table.freeBookmark(bookmark);
  }
  if (name == "columns") {
    std::vector<ULONG> tags;
    std::string error;
    if (words.size() != 2 || !commandText::readTags(words[1], tags, error)) {
      // An empty error means that the word count was wrong and readTags never ran, so the usage
      // line is shown instead.
      out.push_back(error.empty() ? "usage: columns TAGS" : error);
      return E_INVALIDARG;
    }
    commandText::ColumnList columns(tags);
    return table.setColumns(columns.get(), 0);
  }
  if (name == "sort") {
    // The words of a table request: a kind and columns stand before them.
    Words request{"contents", "subject", "sort"};
    // Lets readTable do the parsing: sort subject asc becomes contents subject sort subject asc.
    // Only the sort, categories and expanded count of the result are used below.
    request.insert(request.end(), words.begin() + 1, words.end());
    std::string error;
    std::optional<commandText::TableRequest> read = commandText::readTable(request, error);
    // The table parser also understands a restriction, which has no place in a sort command and is
    // refused here.
    if (!read || read->sorts.empty() || read->restriction.get() != nullptr) {
      out.push_back(read ? "usage: sort TAG asc|desc ... [categories N [expanded M]]" : error);
      return E_INVALIDARG;
    }
    commandText::SortOrder order(read->sorts, read->categories, read->expanded);
    HRESULT hr = table.sortTable(order.get(), 0);
    if (SUCCEEDED(hr)) hr = printCount(table, out);
    return hr;
  }
  if (name == "restrict") {
    if (words.size() == 1) {
      // A null restriction lifts the current one, so the count that follows covers all rows again.
      HRESULT hr = table.restrict(nullptr, 0);
      if (SUCCEEDED(hr)) hr = printCount(table, out);
      return hr;
    }
    std::string error;
    std::optional<commandText::Restriction> restriction =
        words[1] == "where" ? commandText::readRestriction(words, 2, error) : std::nullopt;
    if (!restriction) {
      out.push_back(error.empty() ? "usage: restrict [where CONDITION]" : error);
      return E_INVALIDARG;
    }
    HRESULT hr = table.restrict(restriction->get(), 0);
    if (SUCCEEDED(hr)) hr = printCount(table, out);
    return hr;
  }
  if (name == "findrow") {
    // Marks the next word to read while the optional parts are passed. For findrow backward from
    // end where ..., it goes from 1 to 2 to 4, and the condition is read from word 5.
    std::size_t at = 1;
    bool forward = true;
    ULONG origin = BOOKMARK_CURRENT;
    if (at < words.size() && words[at] == "backward") {
      forward = false;
      ++at;
    }
    // A bad origin only clears this flag. The condition is then not parsed, error stays empty, and
    // the usage line is printed.
    bool valid = true;
    if (at + 1 < words.size() && words[at] == "from") {
      valid = readOrigin(words[at + 1], origin);
      at += 2;
    }
    std::string error;
    std::optional<commandText::Restriction> restriction = valid && at < words.size() && words[at] == "where"
                                                              ? commandText::readRestriction(words, at + 1, error)
                                                              : std::nullopt;
    if (!restriction) {
      out.push_back(error.empty() ? "usage: findrow [backward] [from beginning|current|end|BOOKMARK] where CONDITION"
                                  : error);
      return E_INVALIDARG;
    }
    HRESULT hr = table.findRow(restriction->get(), origin, forward ? 1 : 0);
    if (hr == MAPI_E_NOT_FOUND) out.push_back("no row found");
    if (FAILED(hr)) return hr;
    // The row found, printed without moving past it.
    ULONG row = 0, numerator = 0, denominator = 0;
    hr = table.queryPosition(&row, &numerator, &denominator);
    if (FAILED(hr)) return hr;
    RowSetHolder rows(memory().freeBuffer);
    // The flag 0 leaves the cursor on the row, unlike the 1 in printRows, so a following rows
    // command starts with the row found.
    hr = table.queryRows(1, 0, rows.out());
    if (FAILED(hr)) return hr;
    if (rows && rows->cRows > 0) out.push_back(propText::rowText(row + 1, rows->aRow[0]));
    return hr;
  }
  if (name == "notifications") {
    // Taking empties the log, so the next call shows only what arrived since.
    const std::vector<std::string> lines = tableLog_->take();
    out.insert(out.end(), lines.begin(), lines.end());
    out.push_back((boost::format("notifications %u") % lines.size()).str());
    return S_OK;
  }
  // waitnotification
  ULONG timeoutMs = 0;
  if (words.size() < 2 || words.size() > 3 || !readNumber(words[1], timeoutMs)) {
    out.push_back("usage: waitnotification TIMEOUT_MS [EVENT]");
    return E_INVALIDARG;
  }
  const std::string event = words.size() == 3 ? words[2] : std::string();
  // A notification that is already in the log satisfies the wait at once. Waiting does not remove
  // it, so waiting again for the same event returns immediately until notifications has emptied
  // the log.
  if (!tableLog_->waitFor(std::chrono::milliseconds(timeoutMs), event)) {
    out.push_back((boost::format("timed out after %u ms: no %s notification") % timeoutMs %
                   (event.empty() ? std::string("new") : event))
                      .str());
    return MAPI_E_TIMEOUT;
  }
  out.push_back("notified");
  return S_OK;
}

HRESULT StoreProviderSession::runCategoryCommand(const Words& words, Lines& out) {
  const std::string& name = words[0];
  IDbTable& table = *table_;
  std::string bytes;
  // A key is printed as text when its bytes are printable, and read back so.
  if (words.size() == 2 && name != "setcollapsestate" && !readHex(words[1], bytes)) bytes = words[1];
  // For a key, bytes is already filled, from hex if it reads as such and otherwise from the text
  // itself: 0a1b gives two bytes, row three. It is still empty for setcollapsestate, whose state
  // must be hex and is parsed here.
  if (words.size() != 2 || (bytes.empty() && !readHex(words[1], bytes))) {
    out.push_back("usage: " + name + (name == "setcollapsestate" ? " HEX" : " KEY (PR_INSTANCE_KEY in hex)"));
    return E_INVALIDARG;
  }
  // Points into bytes, which must stay unchanged until the table call returns.
  BYTE* key = reinterpret_cast<BYTE*>(bytes.data());
  const auto size = static_cast<ULONG>(bytes.size());
  if (name == "collapse") {
    ULONG count = 0;
    const HRESULT hr = table.collapseRow(size, key, &count);
    if (SUCCEEDED(hr)) out.push_back((boost::format("collapsed %u rows") % count).str());
    return hr;
  }
  if (name == "expand") {
    RowSetHolder rows(memory().freeBuffer);
    ULONG more = 0;
    const HRESULT hr = table.expandRow(size, key, 0, rows.out(), &more);
    // The rows returned and those the table reports as remaining are added, so the total is right
    // whichever way they are split: none returned and 7 more prints 7.
    if (SUCCEEDED(hr)) out.push_back((boost::format("expanded %u rows") % ((rows ? rows->cRows : 0) + more)).str());
    return hr;
  }
  if (name == "collapsestate") {
    ULONG stateSize = 0;
    BYTE* state = nullptr;
    const HRESULT hr = table.getCollapseState(size, key, &stateSize, &state);
    if (FAILED(hr)) return hr;
    // The state is turned into text before its task memory is freed. The hex printed here is the
    // form that setcollapsestate reads back.
    out.push_back("state " + hexText(state, stateSize));
    CoTaskMemFree(state);
    return hr;
  }
  ULONG bookmark = 0;
  const HRESULT hr = table.setCollapseState(size, key, &bookmark);
  // The bookmark printed can be given to seek, and to freebookmark when it is no longer needed.
  if (SUCCEEDED(hr)) out.push_back((boost::format("bookmark %u") % bookmark).str());
  return hr;
}
