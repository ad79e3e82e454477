/*
 * Turns the words of a typed command line into MAPI table and search requests, and restrictions
 * back into the same text form. splitWords cuts a line into words; readTable and readSearch take
 * the words that follow and build a request, with RestrictionReader handling the conditions. The
 * reader is a recursive descent parser that works in two passes: values go into the builder while
 * a tree of nodes is read, and finish() then makes the SRestriction structures that point at those
 * values. Parsing functions report a bad command through their error text and an empty or false
 * result. quoteWord and restrictionText go the other way, so their output follows the grammar read
 * here.
 */
#include "dbserver/storeprovider/StoreProviderCommandText.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <charconv>
#include <map>

#include "platform/mapi/MapiConstants.h"

namespace commandText {

// Reads an expression of conditions into a tree first and makes the restriction nodes
// once every value is in (the builder's array does not move after that).
class RestrictionReader {
 public:
  // An expression from words[at...] up to the end of the words or a ")"; advances `at`.
  // False with `error` set.
  bool read(const std::vector<std::string>& words, std::size_t& at, std::string& error);
  // A condition ANDed with what was read: the text anywhere in the value, any case.
  void addContains(ULONG tag, const std::string& text);
  // Moves the tree and the builder out of the reader, so call it once, after the last read() or
  // addContains().
  Restriction finish();

 private:
  // One restriction before it has an address. The value is kept as an index because adding a later
  // value may move the builder's array, which would leave a pointer stale.
  struct Node {
    ULONG type = RES_AND;
    ULONG tag = 0;
    ULONG code = 0;         // the relop, the bitmask relation or the fuzzy level
    ULONG extra = 0;        // the mask, the size, the second tag or the sub-object
    std::size_t value = 0;  // the value's place in the builder (RES_CONTENT, RES_PROPERTY)
    std::vector<Node> children;
  };
  // The three readers form the precedence levels: readAny with RES_OR calls itself with RES_AND,
  // that calls readFactor, and readFactor calls readCondition or goes back to readAny inside
  // parentheses. Each one leaves `at` on the first word it did not use.
  bool readAny(const std::vector<std::string>& words, std::size_t& at, ULONG joiner, Node& out, std::string& error);
  bool readFactor(const std::vector<std::string>& words, std::size_t& at, Node& out, std::string& error);
  bool readCondition(const std::vector<std::string>& words, std::size_t& at, Node& out, std::string& error);
  // Fills `out` and, below it, arrays for the children; call it only when no more values will be
  // added.
  void make(const Node& node, SRestriction& out);

  // Collects the values during reading; its nodes and root are filled only by finish().
  Restriction made_;
  Node top_;  // an AND of everything read
};

namespace {

constexpr ULONG kSubject = 0x0037001F;
constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kSubstringAnyCase = FL_SUBSTRING | FL_IGNORECASE;
// The sub-objects a restriction reaches: the message's recipients and attachments.
constexpr ULONG PR_MESSAGE_RECIPIENTS = 0x0E12000D;
constexpr ULONG PR_MESSAGE_ATTACHMENTS = 0x0E13000D;

// Tests the type in the low 16 bits of the tag, so 0x0037001F counts as text through its 0x001F.
bool isText(ULONG tag) { return PROP_TYPE(tag) == PT_UNICODE || PROP_TYPE(tag) == PT_STRING8; }

// Reads an unsigned number, decimal or with a 0x prefix: "0x10" gives 16 and "10" gives 10. The
// whole text must be used and fit a ULONG, so "12ab", "-1", "0x" and an empty text are refused.
// `mask` may have been written even when the result is false ("12ab" leaves 12 in it), so callers
// give up then.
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

// Splits at spaces and tabs; quotes keep blanks inside one word, and "" gives an empty word. No
// result means a malformed line: a quote left open, a quote inside a bare word, or text right
// after a closing quote. Quotes are gone from the result, so later readers cannot tell a quoted
// word from a bare one.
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
        // A backslash escapes only a quote or another backslash; before anything else it stays as
        // typed, so "C:\dir" keeps its backslash.
        if (c == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\')) {
          word += line[at++];
          continue;
        }
        word += c;
      }
      if (!closed) return std::nullopt;
      // A closing quote has to end the word: "a"b is refused instead of being joined to ab.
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

// Lays the storage out as an SPropTagArray, the count followed by the tags: two tags A and B give
// {2, A, B}.
ColumnList::ColumnList(const std::vector<ULONG>& tags) : tags_(tags) {
  storage_.push_back(static_cast<ULONG>(tags.size()));
  storage_.insert(storage_.end(), tags.begin(), tags.end());
  // SPropTagArray declares one tag: an empty list still has room for it.
  if (tags.empty()) storage_.push_back(0);
}

// Lays the storage out as an SSortOrderSet: three counts, then a tag and an order for each sort.
// Two sorts with one category, expanded, give {2, 1, 1, tag, order, tag, order}.
SortOrder::SortOrder(const std::vector<SSortOrder>& sorts, ULONG categories, ULONG expanded) {
  storage_ = {static_cast<ULONG>(sorts.size()), categories, expanded};
  for (const SSortOrder& sort : sorts) {
    storage_.push_back(sort.ulPropTag);
    storage_.push_back(sort.ulOrder);
  }
  // SSortOrderSet declares one sort, so an empty set still gets room for it.
  if (sorts.empty()) storage_.insert(storage_.end(), {0, 0});
}

namespace {

const std::map<std::string, ULONG> kRelops{{"=", RELOP_EQ},  {"!=", RELOP_NE}, {"<", RELOP_LT},
                                           {"<=", RELOP_LE}, {">", RELOP_GT},  {">=", RELOP_GE}};
// The levels are whole combinations of flags. restrictionText looks them up by equality, so a
// plain FL_SUBSTRING, without FL_IGNORECASE, is not found as "contains" and prints as "?1".
const std::map<std::string, ULONG> kFuzzy{{"contains", FL_SUBSTRING | FL_IGNORECASE},
                                          {"startswith", FL_PREFIX | FL_IGNORECASE},
                                          {"is", FL_FULLSTRING | FL_IGNORECASE}};
const std::map<std::string, ULONG> kSubObjects{{"recipients", PR_MESSAGE_RECIPIENTS},
                                               {"attachments", PR_MESSAGE_ATTACHMENTS}};

// Looks a word up by its code, for printing; a code without a word gives "?" and the number, which
// shows it without failing.
template <class Map>
std::string keyOf(const Map& map, ULONG value) {
  for (const auto& [key, mapped] : map)
    if (mapped == value) return key;
  return "?" + std::to_string(value);
}

}  // namespace

// Adds the expression as one more member of the top AND. A failure leaves values already read in
// the builder, so the reader is to be dropped then.
bool RestrictionReader::read(const std::vector<std::string>& words, std::size_t& at, std::string& error) {
  Node node;
  if (!readAny(words, at, RES_OR, node, error)) return false;
  top_.children.push_back(std::move(node));
  return true;
}

// Terms joined by "or" (joiner RES_OR), or factors joined by "and" (RES_AND); a join of
// one is that one, and a join inside a join of its kind gives its members to it.
bool RestrictionReader::readAny(const std::vector<std::string>& words, std::size_t& at, ULONG joiner, Node& out,
                                std::string& error) {
  const char* const word = joiner == RES_OR ? "or" : "and";
  out = Node{};
  out.type = joiner;
  for (;;) {
    Node member;
    // An "or" join takes whole "and" joins as members, which makes "and" bind tighter: a or b and
    // c becomes OR(a, AND(b, c)).
    if (!(joiner == RES_OR ? readAny(words, at, RES_AND, member, error) : readFactor(words, at, member, error)))
      return false;
    // Happens when parentheses hold the same kind of join: a and ( b and c ) becomes one AND of
    // three.
    if (member.type == joiner) {
      for (Node& inner : member.children) out.children.push_back(std::move(inner));
    } else {
      out.children.push_back(std::move(member));
    }
    // The end word is left for the caller: readFactor consumes the ")" and the enclosing "or" join
    // consumes the "or".
    if (at == words.size() || words[at] == ")" || (joiner == RES_AND && words[at] == "or")) break;
    if (words[at] != word) {
      error = "conditions are joined by and, or: " + words[at];
      // A sort written after the condition reads as more of it.
      if (words[at] == "sort" || words[at] == "categories")
        error += " (sort and categories come before where: KIND COLUMNS [sort ...] [categories N] [where CONDITION])";
      return false;
    }
    if (++at == words.size()) {
      error = std::string("conditions are joined by and, or: nothing after ") + word;
      return false;
    }
  }
  // The child is moved into a temporary first, because it lives inside out.children, which the
  // assignment to `out` replaces.
  if (out.children.size() == 1) out = Node(std::move(out.children.front()));
  return true;
}

// Reads a group in parentheses, a sub-object with its group, a "not", or a plain condition.
// Exactly one of them is used up on success.
bool RestrictionReader::readFactor(const std::vector<std::string>& words, std::size_t& at, Node& out,
                                   std::string& error) {
  if (at == words.size()) {
    error = "a condition is TAG OPERATOR VALUE";
    return false;
  }
  const auto sub = kSubObjects.find(words[at]);
  // "recipients" and "attachments" are special only with a "(" after them; otherwise they are read
  // as the tag of a condition.
  if (words[at] == "(" || (sub != kSubObjects.end() && at + 1 < words.size() && words[at + 1] == "(")) {
    // Skips the "(" alone, or the sub-object's word and its "(".
    at += words[at] == "(" ? 1 : 2;
    Node inner;
    if (!readAny(words, at, RES_OR, inner, error)) return false;
    if (at == words.size() || words[at] != ")") {
      error = "a ( is closed by )";
      return false;
    }
    ++at;
    // "(" is not a sub-object word, so the lookup found nothing for a plain group. Its tree is
    // passed up without a node of its own, which lets readAny merge it into a join of the same
    // kind.
    if (sub == kSubObjects.end()) {
      out = std::move(inner);
      return true;
    }
    out = Node{};
    out.type = RES_SUBRESTRICTION;
    out.extra = sub->second;
    out.children.push_back(std::move(inner));
    return true;
  }
  // "not" takes just the next factor: not a and b is AND(NOT a, b). A "not" may follow another
  // one.
  if (words[at] == "not") {
    ++at;
    Node inner;
    if (!readFactor(words, at, inner, error)) return false;
    out = Node{};
    out.type = RES_NOT;
    out.children.push_back(std::move(inner));
    return true;
  }
  return readCondition(words, at, out, error);
}

// Reads TAG exists, TAG OPERATOR VALUE, or one of the four-word forms TAG size OPERATOR BYTES and
// TAG OPERATOR prop TAG. readFactor has checked that `at` is before the end, so the subtractions
// below cannot wrap.
bool RestrictionReader::readCondition(const std::vector<std::string>& words, std::size_t& at, Node& out,
                                      std::string& error) {
  out = Node{};
  // Tested before the three-word minimum, since an "exists" condition has only two words and may
  // be the last one.
  if (words.size() - at >= 2 && words[at + 1] == "exists") {
    const std::optional<ULONG> tag = tagOf(words[at], error);
    if (!tag) return false;
    out.type = RES_EXIST;
    out.tag = *tag;
    at += 2;
    return true;
  }
  if (words.size() - at < 3) {
    error = "a condition is TAG OPERATOR VALUE";
    return false;
  }
  const std::optional<ULONG> tag = tagOf(words[at], error);
  if (!tag) return false;
  out.tag = *tag;
  const std::string& op = words[at + 1];
  const std::string& value = words[at + 2];
  // Moves past the three common words now; the four-word forms below find their last word at
  // words[at].
  at += 3;
  if (const auto fuzzy = kFuzzy.find(op); fuzzy != kFuzzy.end()) {
    if (!isText(*tag)) {
      error = op + " needs a text property: " + propText::tagName(*tag);
      return false;
    }
    out.type = RES_CONTENT;
    out.code = fuzzy->second;
    // The count before the value is added is the index the new value gets, so this line has to
    // come before addText.
    out.value = made_.values_->count();
    made_.values_->addText(*tag, value);
    return true;
  }
  // "&" matches when at least one bit of the mask is set in the property, "!&" when none is.
  if (op == "&" || op == "!&") {
    if (PROP_TYPE(*tag) != PT_LONG || !parseMask(value, out.extra)) {
      error = "a bitmask needs a long property and a number: " + propText::tagName(*tag) + " " + value;
      return false;
    }
    out.type = RES_BITMASK;
    out.code = op == "&" ? BMR_NEZ : BMR_EQZ;
    return true;
  }
  // Here the third word is the operator and the fourth the byte count, as in TAG size > 1000.
  if (op == "size") {
    const auto relop = kRelops.find(value);
    if (relop == kRelops.end() || at == words.size() || !parseMask(words[at], out.extra)) {
      error = "a size condition is TAG size OPERATOR BYTES";
      return false;
    }
    ++at;
    out.type = RES_SIZE;
    out.code = relop->second;
    return true;
  }
  const auto relop = kRelops.find(op);
  if (relop == kRelops.end()) {
    error = "not an operator: " + op;
    return false;
  }
  out.code = relop->second;
  // "prop" compares two properties only when a readable tag follows; otherwise it is taken as the
  // literal value "prop".
  if (value == "prop" && at < words.size() && propText::parseTag(words[at])) {
    out.type = RES_COMPAREPROPS;
    out.extra = *propText::parseTag(words[at++]);
    return true;
  }
  // The text is converted to the type of the tag, so whether it is a valid value depends on the
  // property.
  out.type = RES_PROPERTY;
  out.value = made_.values_->count();
  if (!made_.values_->add(*tag, value)) {
    error = "not a value of " + propText::tagName(*tag) + ": " + value;
    return false;
  }
  return true;
}

// The tag's type is not checked here as it is for "contains" in an expression, so pass a text tag.
void RestrictionReader::addContains(ULONG tag, const std::string& text) {
  Node node;
  node.type = RES_CONTENT;
  node.tag = tag;
  node.code = kSubstringAnyCase;
  node.value = made_.values_->count();
  made_.values_->addText(tag, text);
  top_.children.push_back(std::move(node));
}

// Turns a node into the MAPI structure at `out`, which must keep its address because a parent's
// array or the root refers to it. Leaf kinds return from the switch; the kinds with children go on
// below it.
void RestrictionReader::make(const Node& node, SRestriction& out) {
  out = SRestriction{};
  out.rt = node.type;
  SPropValue* values = made_.values_->values();
  switch (node.type) {
    case RES_CONTENT: out.res.resContent = {node.code, node.tag, values + node.value}; return;
    case RES_PROPERTY: out.res.resProperty = {node.code, node.tag, values + node.value}; return;
    case RES_BITMASK: out.res.resBitMask = {node.code, node.tag, node.extra}; return;
    case RES_SIZE: out.res.resSize = {node.code, node.tag, node.extra}; return;
    case RES_EXIST: out.res.resExist = {0, node.tag, 0}; return;
    case RES_COMPAREPROPS: out.res.resCompareProps = {node.code, node.tag, node.extra}; return;
    default: break;
  }
  // The array gets its full size before the children are made, so their addresses stay fixed.
  // `children` is used again after the recursion has added more arrays, so nodes_ must keep its
  // elements in place as it grows.
  std::vector<SRestriction>& children = made_.nodes_.emplace_back(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) make(node.children[i], children[i]);
  const ULONG count = static_cast<ULONG>(children.size());
  if (node.type == RES_AND) out.res.resAnd = {count, children.data()};
  if (node.type == RES_OR) out.res.resOr = {count, children.data()};
  // NOT and a sub-restriction have exactly one child, so the pointer is to a single structure and
  // no count is stored.
  if (node.type == RES_NOT) out.res.resNot = {0, children.data()};
  if (node.type == RES_SUBRESTRICTION) out.res.resSub = {node.extra, children.data()};
}

Restriction RestrictionReader::finish() {
  // An AND of the conditions read one by one; a single one is the restriction itself.
  Node top = std::move(top_);
  if (top.children.size() == 1) top = Node(std::move(top.children.front()));
  // When nothing was read, the top is an AND without children and the root stays empty, meaning no
  // restriction. A single leaf has no children either, but its type is not RES_AND, so it is made.
  if (!top.children.empty() || top.type != RES_AND) {
    if (top.type == RES_AND) {
      // Members that are ANDs themselves give theirs to it.
      std::vector<Node> flat;
      // One level is enough, as readAny has already merged deeper ANDs. For example, a and b
      // followed by an added c goes from AND(AND(a, b), c) to AND(a, b, c).
      for (Node& child : top.children) {
        if (child.type == RES_AND) {
          for (Node& inner : child.children) flat.push_back(std::move(inner));
        } else {
          flat.push_back(std::move(child));
        }
      }
      top.children = std::move(flat);
    }
    make(top, made_.root_.emplace_back());
  }
  // A member is not moved by a plain return, so the move is written out.
  return std::move(made_);
}

// Reads from words[at] to the end. An empty expression is an error, so a "where" with nothing
// after it is refused.
std::optional<Restriction> readRestriction(const std::vector<std::string>& words, std::size_t at, std::string& error) {
  RestrictionReader reader;
  if (!reader.read(words, at, error)) return std::nullopt;
  // read() stops only at the end or at a ")", so a word left over is a ")" without its "(".
  if (at != words.size()) {
    error = "a ) closes no (";
    return std::nullopt;
  }
  return reader.finish();
}

// Reads tags separated by commas, without blanks unless the word was quoted. On failure `tags`
// holds those before the bad one.
bool readTags(const std::string& word, std::vector<ULONG>& tags, std::string& error) {
  std::vector<std::string> names;
  boost::algorithm::split(names, word, boost::algorithm::is_any_of(","));
  tags.clear();
  for (const std::string& name : names) {
    const std::optional<ULONG> tag = tagOf(name, error);
    if (!tag) return false;
    tags.push_back(*tag);
  }
  return true;
}

// The reverse of splitWords for one word: a b becomes "a b", a"b becomes "a\"b", and an empty word
// becomes "", which would otherwise vanish from the line.
std::string quoteWord(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"\\") == std::string::npos) return word;
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes a restriction in the grammar of readRestriction. Parts that have no word there, such as
// unknown codes or null pointers, come out as "?" or a number, and such text is for reading only.
std::string restrictionText(const SRestriction& restriction) {
  const auto inner = [](const SRestriction& child) {
    const std::string text = restrictionText(child);
    // A join inside another one gets parentheses, so that the order of binding survives, as in a
    // and ( b or c ).
    return child.rt == RES_AND || child.rt == RES_OR ? "( " + text + " )" : text;
  };
  const auto joined = [&](ULONG count, const SRestriction* children, const char* word) {
    std::string text;
    for (ULONG i = 0; i < count; ++i) text += (i == 0 ? "" : std::string(" ") + word + " ") + inner(children[i]);
    return text;
  };
  // Values in the form they are read in: binary values whole in hex, numbers exact.
  const auto value = [](const SPropValue* prop) {
    if (prop == nullptr) return std::string("?");
    if (PROP_TYPE(prop->ulPropTag) == PT_BINARY) {
      std::string hex;
      // Two digits for each byte, so 0A FF gives 0aff. The conversion to unsigned makes the format
      // print a number, not a character.
      for (ULONG i = 0; i < prop->Value.bin.cb; ++i)
        hex += (boost::format("%02x") % unsigned{prop->Value.bin.lpb[i]}).str();
      return quoteWord(hex);
    }
    // 17 significant digits are enough to get the same double back when the text is read.
    if (PROP_TYPE(prop->ulPropTag) == PT_DOUBLE) return (boost::format("%.17g") % prop->Value.dbl).str();
    return quoteWord(propText::valueText(*prop));
  };
  const SRestriction& r = restriction;
  switch (r.rt) {
    case RES_AND: return joined(r.res.resAnd.cRes, r.res.resAnd.lpRes, "and");
    case RES_OR: return joined(r.res.resOr.cRes, r.res.resOr.lpRes, "or");
    case RES_NOT:
      return "not " + (r.res.resNot.lpRes == nullptr ? "?" : "( " + restrictionText(*r.res.resNot.lpRes) + " )");
    case RES_CONTENT:
      return propText::tagName(r.res.resContent.ulPropTag) + " " + keyOf(kFuzzy, r.res.resContent.ulFuzzyLevel) + " " +
             value(r.res.resContent.lpProp);
    case RES_PROPERTY:
      return propText::tagName(r.res.resProperty.ulPropTag) + " " + keyOf(kRelops, r.res.resProperty.relop) + " " +
             value(r.res.resProperty.lpProp);
    case RES_COMPAREPROPS:
      return propText::tagName(r.res.resCompareProps.ulPropTag1) + " " + keyOf(kRelops, r.res.resCompareProps.relop) +
             " prop " + propText::tagName(r.res.resCompareProps.ulPropTag2);
    case RES_BITMASK:
      // A relation other than BMR_NEZ is printed as "!&".
      return propText::tagName(r.res.resBitMask.ulPropTag) + (r.res.resBitMask.relBMR == BMR_NEZ ? " & " : " !& ") +
             (boost::format("0x%X") % r.res.resBitMask.ulMask).str();
    case RES_SIZE:
      return propText::tagName(r.res.resSize.ulPropTag) + " size " + keyOf(kRelops, r.res.resSize.relop) + " " +
             std::to_string(r.res.resSize.cb);
    case RES_EXIST: return propText::tagName(r.res.resExist.ulPropTag) + " exists";
    case RES_SUBRESTRICTION:
      return keyOf(kSubObjects, r.res.resSub.ulSubObject) + " ( " +
             (r.res.resSub.lpRes == nullptr ? std::string("?") : restrictionText(*r.res.resSub.lpRes)) + " )";
    default: return "restriction kind " + std::to_string(r.rt);
  }
}

// Reads the parts in a fixed order: kind, columns, sort, categories with expanded, where. Each
// optional part is tried once at the current word, so one out of order ends in the "expected sort
// or where" error.
std::optional<TableRequest> readTable(const std::vector<std::string>& words, std::string& error) {
  static const std::map<std::string, TableRequest::Kind> kinds{{"contents", TableRequest::Kind::contents},
                                                               {"associated", TableRequest::Kind::associated},
                                                               {"hierarchy", TableRequest::Kind::hierarchy},
                                                               {"recipients", TableRequest::Kind::recipients},
                                                               {"attachments", TableRequest::Kind::attachments}};
  if (words.size() < 2 || kinds.count(words[0]) == 0) {
    error =
        "usage: table contents|associated|hierarchy|recipients|attachments COLUMNS [sort TAG asc|desc ...] "
        "[categories N [expanded M]] [where CONDITION]";
    return std::nullopt;
  }
  TableRequest request;
  request.kind = kinds.at(words[0]);
  if (!readTags(words[1], request.columns, error)) return std::nullopt;
  std::size_t at = 2;
  if (at < words.size() && words[at] == "sort") {
    ++at;
    // Takes pairs of a tag and a direction until the next part begins, so "sort A asc B desc"
    // gives two sorts, the first being the main one.
    while (at < words.size() && words[at] != "where" && words[at] != "categories") {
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
  // The number must be from 1 to the count of sorts, since the categories are the first N sort
  // columns; without a sort none is accepted. A "categories" at the very end has no number and
  // falls through to the error below.
  if (at + 1 < words.size() && words[at] == "categories") {
    if (!parseMask(words[at + 1], request.categories) || request.categories == 0 ||
        request.categories > request.sorts.size()) {
      error = "categories N: N of the sorts, from the first";
      return std::nullopt;
    }
    // All categories start expanded unless "expanded" gives a smaller number; 0 is allowed and
    // leaves them all collapsed.
    request.expanded = request.categories;
    at += 2;
    if (at + 1 < words.size() && words[at] == "expanded") {
      if (!parseMask(words[at + 1], request.expanded) || request.expanded > request.categories) {
        error = "expanded M: at most the number of categories";
        return std::nullopt;
      }
      at += 2;
    }
  }
  if (at < words.size()) {
    if (words[at] != "where") {
      error = "expected sort or where (categories after sort): " + words[at];
      return std::nullopt;
    }
    std::optional<Restriction> restriction = readRestriction(words, at + 1, error);
    if (!restriction) return std::nullopt;
    request.restriction = std::move(*restriction);
  }
  return request;
}

// Reads a name, the depth, folders separated by commas and then pairs of a word and a text. The
// folder names are only split here, not checked.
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
    // A word that is neither of the two also picks `body`, which does no harm: the check below
    // refuses it before the flag is set.
    bool& seen = words[at] == "subject" ? subject : body;
    if ((words[at] != "subject" && words[at] != "body") || at + 1 == words.size() || seen) {
      error = "conditions are subject TEXT and body TEXT, each at most once";
      return std::nullopt;
    }
    seen = true;
    reader.addContains(words[at] == "subject" ? kSubject : kBody, words[at + 1]);
  }
  // With only three words the loop did not run, so there is no condition and the search would have
  // nothing to look for.
  if (words.size() == 3) {
    error = "a search needs subject TEXT or body TEXT";
    return std::nullopt;
  }
  // One text gives a single content restriction, and both give an AND of the two.
  request.restriction = reader.finish();
  return request;
}

}  // namespace commandText
