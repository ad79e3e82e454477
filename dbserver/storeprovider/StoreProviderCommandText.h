#pragma once
// The argument text of the store provider stand-in's table and search commands, read
// into the MAPI structures the calls take (StoreProviderSession.h gives the syntax):
// words with double quotes, column lists, sort orders and restrictions, and
// restrictions printed back in the words they are read from.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "platform/mapi/MapiStructs.h"

namespace commandText {

// The words of a line: blanks separate them; a word in double quotes holds blanks, and
// inside it \" and \\ stand for " and \. Nothing for an unclosed quote or a quote inside
// a word.
std::optional<std::vector<std::string>> splitWords(const std::string& line);

// Tags separated by commas; false with a text saying what is wrong in `error`.
bool readTags(const std::string& word, std::vector<ULONG>& tags, std::string& error);

// A word as splitWords reads it back: in double quotes when it is empty or holds a blank,
// a quote or a backslash.
std::string quoteWord(const std::string& word);

// A restriction and everything it points at. Moves keep the pointers valid; copies are
// not made.
class Restriction {
 public:
  Restriction() = default;
  Restriction(Restriction&&) noexcept = default;
  Restriction& operator=(Restriction&&) noexcept = default;
  Restriction(const Restriction&) = delete;
  Restriction& operator=(const Restriction&) = delete;

  // Null when there is no condition.
  SRestriction* get() { return root_.empty() ? nullptr : root_.data(); }

 private:
  friend class RestrictionReader;
  std::unique_ptr<PropValueBuilder> values_ = std::make_unique<PropValueBuilder>();
  // The children of each AND, OR, NOT and sub-object node, one array a node.
  std::deque<std::vector<SRestriction>> nodes_;
  std::vector<SRestriction> root_;  // one element, or none without a condition
};

// The words of a CONDITION from words[at...] (StoreProviderSession.h gives the grammar:
// conditions joined by and, or, not and parentheses) up to the end of the words;
// nothing with a text saying what is wrong in `error`.
std::optional<Restriction> readRestriction(const std::vector<std::string>& words, std::size_t at, std::string& error);

// The restriction in the words readRestriction reads.
std::string restrictionText(const SRestriction& restriction);

// A tag array for setColumns.
class ColumnList {
 public:
  explicit ColumnList(const std::vector<ULONG>& tags);
  SPropTagArray* get() { return reinterpret_cast<SPropTagArray*>(storage_.data()); }
  const std::vector<ULONG>& tags() const { return tags_; }

 private:
  std::vector<ULONG> tags_;
  std::vector<ULONG> storage_;  // the count, then the tags
};

// A sort order set for sortTable; the first `categories` sorts are categories, the
// first `expanded` of them expanded.
class SortOrder {
 public:
  explicit SortOrder(const std::vector<SSortOrder>& sorts, ULONG categories = 0, ULONG expanded = 0);
  SSortOrderSet* get() { return reinterpret_cast<SSortOrderSet*>(storage_.data()); }

 private:
  std::vector<ULONG> storage_;  // three counts, then tag and order pairs
};

struct TableRequest {
  enum class Kind { contents, associated, hierarchy, recipients, attachments };
  Kind kind = Kind::contents;
  std::vector<ULONG> columns;
  std::vector<SSortOrder> sorts;
  // The first `categories` sorts group the rows, the first `expanded` of them expanded.
  ULONG categories = 0;
  ULONG expanded = 0;
  Restriction restriction;
};

// The words after "table" or "opentable"; nothing with a text saying what is wrong in
// `error`. The kinds recipients and attachments are the current message's tables.
std::optional<TableRequest> readTable(const std::vector<std::string>& words, std::string& error);

struct SearchRequest {
  std::string name;
  bool recursive = false;
  // Folder ids as words ("." the current folder).
  std::vector<std::string> folders;
  Restriction restriction;
};

// The words after "searchfolder"; nothing with a text saying what is wrong in `error`.
std::optional<SearchRequest> readSearch(const std::vector<std::string>& words, std::string& error);

}  // namespace commandText
