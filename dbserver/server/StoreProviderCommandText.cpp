/*
 * Turns command lines into the structures that MAPI tables and searches take. splitWords cuts a
 * line into words, and readTable or readSearch checks the words and fills a request. Both hand
 * their conditions to a RestrictionReader, which collects them one by one and builds the node tree
 * in finish. ColumnList and SortOrder lay out tags and sorts as the counted arrays MAPI expects.
 * Bad input yields an empty optional, and the readers also put a message in error.
 */
#include "dbserver/server/StoreProviderCommandText.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <charconv>
#include <map>

#include "platform/mapi/MapiConstants.h"

namespace commandText {

// Reads conditions into a restriction: values first, the restriction nodes once every
// value is in (the builder's array does not move after that).
class RestrictionReader {
 public:
  // One condition from words[at...]; advances `at`. False with `error` set.
  bool read(const std::vector<std::string>& words, std::size_t& at, std::string& error);
  // The tag must be a text property, which is not checked here: read tests it beforehand, and
  // readSearch passes two fixed text tags.
  void addContains(ULONG tag, const std::string& text);
  Restriction finish();

 private:
  // A condition on hold until finish. It keeps the value's index and not its address, because
  // adding more values may move the array.
  struct Pending {
    ULONG type;  // RES_CONTENT, RES_PROPERTY or RES_BITMASK
    ULONG tag;
    ULONG code;         // the relop, the bitmask relation or the fuzzy level
    ULONG mask;         // RES_BITMASK only
    std::size_t value;  // the value's place in the builder (RES_CONTENT, RES_PROPERTY)
  };
  Restriction made_;
  std::vector<Pending> pending_;
};

namespace {

constexpr ULONG kSubject = 0x0037001F;
constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kSubstringAnyCase = FL_SUBSTRING | FL_IGNORECASE;

bool isText(ULONG tag) { return PROP_TYPE(tag) == PT_UNICODE || PROP_TYPE(tag) == PT_STRING8; }

// Accepts decimal or 0x-prefixed hex and needs the whole text to be used up: "0x10" gives 16,
// while "12z", "-1" and a number too big for ULONG fail. A bare "0x" is too short to count as hex
// and fails at the x.
bool parseMask(const std::string& text, ULONG& mask) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, mask, hex ? 16 : 10);
  return begin != end && error == std::errc() && at == end;
}

std::optional<ULONG> tagOf(const std::string& word, std::string& error) {
  const std::optional<ULONG> tag = propText::parseTag(word);
  if (!tag) error = "not a tag: " + word;
  return tag;
}

}  // namespace

// Words are parted by blanks or tabs, and quotes keep blanks inside a word: where "a b" gives two
// words, and "" gives an empty one. An unclosed quote, a quote inside a bare word, or text right
// after a closing quote yields nullopt.
std::optional<std::vector<std::string>> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ' || line[at] == '\t') {
      ++at;
      continue;
    }
    std::string word;
    if (line[at] == '"') {
      ++at;
      bool closed = false;
      while (at < line.size()) {
        const char c = line[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash escapes just a quote or another backslash. Before anything else it stays in
        // the word, so "C:\dir" is kept as typed.
        if (c == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\')) {
          word += line[at++];
          continue;
        }
        word += c;
      }
      if (!closed) return std::nullopt;
      if (at < line.size() && line[at] != ' ' && line[at] != '\t') return std::nullopt;
    } else {
      while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
        if (line[at] == '"') return std::nullopt;
        word += line[at++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Laid out like SPropTagArray, the count and then the tags: two tags a and b give {2, a, b}.
ColumnList::ColumnList(const std::vector<ULONG>& tags) : tags_(tags) {
  storage_.push_back(static_cast<ULONG>(tags.size()));
  storage_.insert(storage_.end(), tags.begin(), tags.end());
  // SPropTagArray declares one tag: an empty list still has room for it.
  if (tags.empty()) storage_.push_back(0);
}

// Laid out like SSortOrderSet: the number of sorts, zero categories, zero expanded, then tag and
// order pairs. One sort gives {1, 0, 0, tag, order}, and an empty list keeps room for the one
// declared pair.
SortOrder::SortOrder(const std::vector<SSortOrder>& sorts) {
  storage_ = {static_cast<ULONG>(sorts.size()), 0, 0};
  for (const SSortOrder& sort : sorts) {
    storage_.push_back(sort.ulPropTag);
    storage_.push_back(sort.ulOrder);
  }
  if (sorts.empty()) storage_.insert(storage_.end(), {0, 0});
}

bool RestrictionReader::read(const std::vector<std::string>& words, std::size_t& at, std::string& error) {
  // The subtraction is unsigned, so at must not exceed words.size(), or it would wrap to a huge
  // number and pass.
  if (words.size() - at < 3) {
    error = "a condition is TAG OPERATOR VALUE";
    return false;
  }
  const std::optional<ULONG> tag = tagOf(words[at], error);
  if (!tag) return false;
  const std::string& op = words[at + 1];
  const std::string& value = words[at + 2];
  at += 3;
  if (op == "contains") {
    if (!isText(*tag)) {
      error = "contains needs a text property: " + propText::tagName(*tag);
      return false;
    }
    addContains(*tag, value);
    return true;
  }
  if (op == "&" || op == "!&") {
    ULONG mask = 0;
    if (PROP_TYPE(*tag) != PT_LONG || !parseMask(value, mask)) {
      error = "a bitmask needs a long property and a number: " + propText::tagName(*tag) + " " + value;
      return false;
    }
    // & holds when at least one masked bit is set, !& when none is. The last 0 is a filler, as a
    // bitmask has no value in the builder.
    pending_.push_back({RES_BITMASK, *tag, op == "&" ? BMR_NEZ : BMR_EQZ, mask, 0});
    return true;
  }
  static const std::map<std::string, ULONG> relops{{"=", RELOP_EQ},  {"!=", RELOP_NE}, {"<", RELOP_LT},
                                                   {"<=", RELOP_LE}, {">", RELOP_GT},  {">=", RELOP_GE}};
  const auto relop = relops.find(op);
  if (relop == relops.end()) {
    error = "not an operator: " + op;
    return false;
  }
  // Taken before the add, so it is the index the new value will get.
  const std::size_t place = made_.values_->count();
  if (!made_.values_->add(*tag, value)) {
    error = "not a value of " + propText::tagName(*tag) + ": " + value;
    return false;
  }
  pending_.push_back({RES_PROPERTY, *tag, relop->second, 0, place});
  return true;
}

void RestrictionReader::addContains(ULONG tag, const std::string& text) {
  const std::size_t place = made_.values_->count();
  made_.values_->addText(tag, text);
  pending_.push_back({RES_CONTENT, tag, kSubstringAnyCase, 0, place});
}

// Call it once, last: it moves the result out of the reader. No conditions leave the root empty.
Restriction RestrictionReader::finish() {
  SPropValue* values = made_.values_->values();
  for (const Pending& pending : pending_) {
    SRestriction node{};
    node.rt = pending.type;
    if (pending.type == RES_CONTENT) {
      node.res.resContent = {pending.code, pending.tag, values + pending.value};
    } else if (pending.type == RES_PROPERTY) {
      node.res.resProperty = {pending.code, pending.tag, values + pending.value};
    } else {
      node.res.resBitMask = {pending.code, pending.tag, pending.mask};
    }
    made_.conditions_.push_back(node);
  }
  // A single condition becomes the root itself. Several are joined under RES_AND, which points
  // into conditions_, so that vector must not grow from here on.
  if (made_.conditions_.size() == 1) {
    made_.root_.push_back(made_.conditions_.front());
  } else if (!made_.conditions_.empty()) {
    SRestriction all{};
    all.rt = RES_AND;
    all.res.resAnd = {static_cast<ULONG>(made_.conditions_.size()), made_.conditions_.data()};
    made_.root_.push_back(all);
  }
  return std::move(made_);
}

std::optional<TableRequest> readTable(const std::vector<std::string>& words, std::string& error) {
  static const std::map<std::string, TableRequest::Kind> kinds{{"contents", TableRequest::Kind::contents},
                                                               {"associated", TableRequest::Kind::associated},
                                                               {"hierarchy", TableRequest::Kind::hierarchy}};
  if (words.size() < 2 || kinds.count(words[0]) == 0) {
    error = "usage: table contents|associated|hierarchy COLUMNS [sort TAG asc|desc ...] [where CONDITION ...]";
    return std::nullopt;
  }
  TableRequest request;
  request.kind = kinds.at(words[0]);
  std::vector<std::string> names;
  boost::algorithm::split(names, words[1], boost::algorithm::is_any_of(","));
  for (const std::string& name : names) {
    const std::optional<ULONG> tag = tagOf(name, error);
    if (!tag) return std::nullopt;
    request.columns.push_back(*tag);
  }
  std::size_t at = 2;
  if (at < words.size() && words[at] == "sort") {
    ++at;
    // Sort pairs run until "where" or the end of the words.
    while (at < words.size() && words[at] != "where") {
      const std::optional<ULONG> tag = tagOf(words[at], error);
      if (!tag) return std::nullopt;
      if (at + 1 >= words.size() || (words[at + 1] != "asc" && words[at + 1] != "desc")) {
        error = "a sort is TAG asc|desc";
        return std::nullopt;
      }
      request.sorts.push_back({*tag, words[at + 1] == "asc" ? TABLE_SORT_ASCEND : TABLE_SORT_DESCEND});
      at += 2;
    }
    if (request.sorts.empty()) {
      error = "sort names no column";
      return std::nullopt;
    }
  }
  if (at < words.size()) {
    if (words[at] != "where") {
      error = "expected sort or where: " + words[at];
      return std::nullopt;
    }
    ++at;
    RestrictionReader reader;
    for (;;) {
      if (!reader.read(words, at, error)) return std::nullopt;
      if (at == words.size()) break;
      // at moves on only past an "and", and a trailing "and" with no condition after it is an
      // error.
      if (words[at] != "and" || ++at == words.size()) {
        error = "conditions are joined by and";
        return std::nullopt;
      }
    }
    request.restriction = reader.finish();
  }
  return request;
}

std::optional<SearchRequest> readSearch(const std::vector<std::string>& words, std::string& error) {
  if (words.size() < 3 || (words[1] != "recursive" && words[1] != "shallow") || words[0].empty()) {
    error = "usage: searchfolder NAME recursive|shallow FOLDERS [subject TEXT] [body TEXT]";
    return std::nullopt;
  }
  SearchRequest request;
  request.name = words[0];
  request.recursive = words[1] == "recursive";
  boost::algorithm::split(request.folders, words[2], boost::algorithm::is_any_of(","));
  RestrictionReader reader;
  bool subject = false;
  bool body = false;
  for (std::size_t at = 3; at < words.size(); at += 2) {
    // An unknown word also picks body here, but the check below rejects it before seen is set.
    bool& seen = words[at] == "subject" ? subject : body;
    if ((words[at] != "subject" && words[at] != "body") || at + 1 == words.size() || seen) {
      error = "conditions are subject TEXT and body TEXT, each at most once";
      return std::nullopt;
    }
    seen = true;
    reader.addContains(words[at] == "subject" ? kSubject : kBody, words[at + 1]);
  }
  // Exactly three words means the loop never ran, so there is no condition to search by.
  if (words.size() == 3) {
    error = "a search needs subject TEXT or body TEXT";
    return std::nullopt;
  }
  request.restriction = reader.finish();
  return request;
}

}  // namespace commandText
