/*
 * Turns the text of a full-text query into a tree of MatchNode by recursive descent over one
 * cursor, pos_. orList splits at "|", andList gathers the operands between, and operand takes a
 * negation, a group or a word, going back into orList for a group. The field limit travels down as
 * a parameter and is copied into each word read under it. The parsing relies on failQuery not
 * returning: code after a failed check reads on as if the check had passed.
 */
#include "platform/searchd/MatchQuery.h"

#include <cctype>

#include "platform/searchd/Statement.h"

namespace vesk::searchd {
namespace {

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// Only word() tests for these, after it has handled escapes. "!" and "-" are missing because they
// negate only at the start of an operand: "a-b" is one word.
bool isRefusedOperator(char c) { return std::string_view("\"$/<^~").find(c) != std::string_view::npos; }
bool endsWord(char c) { return isBlank(c) || std::string_view("()|@").find(c) != std::string_view::npos; }

void failQuery(std::size_t offset, const char* what) { failAt(offset, std::string(what) + " in the full-text query"); }

MatchNode combine(MatchNode::Kind kind, std::vector<MatchNode> parts) {
  // A lone part is returned unwrapped, so "((x))" gives a plain Word node and nodes built here
  // have two or more children.
  if (parts.size() == 1) return std::move(parts.front());
  MatchNode node;
  node.kind = kind;
  node.children = std::move(parts);
  return node;
}

// The fields named by the last "@" of a group, and where it stands.
struct FieldLimit {
  std::vector<std::string> names;
  std::size_t offset = 0;
};

class MatchParser {
 public:
  explicit MatchParser(std::string_view text) : text_(text) {
    if (text.size() > kMaxMatchLength) failQuery(0, "query too long");
  }

  MatchNode parse() {
    FieldLimit fields;
    skipBlanks();
    // Blank text gives an And without children, the one case where such a node arises.
    if (pos_ >= text_.size()) {
      MatchNode all;
      all.kind = MatchNode::Kind::And;
      return all;
    }
    MatchNode node = orList(fields, 0);
    // At depth 0 orList stops only at the end or at a ")", so anything left is a ")" that no group
    // opened.
    if (pos_ < text_.size()) failQuery(pos_, "syntax error: unbalanced ')'");
    return node;
  }

 private:
  // An OR list up to the end of the text or of the current group. The field limit set
  // by "@" inside the group lasts to the group's end, across "|".
  MatchNode orList(FieldLimit& fields, std::size_t depth) {
    std::vector<MatchNode> alternatives;
    for (;;) {
      const std::size_t start = pos_;
      std::vector<MatchNode> terms = andList(fields, depth);
      // Catches "x |" and "| x", and also "@a" alone, since a field limit adds no term.
      if (terms.empty()) failQuery(start, "syntax error: empty operand");
      alternatives.push_back(combine(MatchNode::Kind::And, std::move(terms)));
      skipBlanks();
      if (pos_ < text_.size() && text_[pos_] == '|') {
        ++pos_;
        continue;
      }
      return combine(MatchNode::Kind::Or, std::move(alternatives));
    }
  }

  std::vector<MatchNode> andList(FieldLimit& fields, std::size_t depth) {
    std::vector<MatchNode> terms;
    for (;;) {
      skipBlanks();
      if (pos_ >= text_.size()) return terms;
      const char c = text_[pos_];
      if (c == ')' || c == '|') return terms;
      if (c == '@') {
        fieldLimit(fields);
        continue;
      }
      terms.push_back(operand(fields, depth));
    }
  }

  MatchNode operand(FieldLimit& fields, std::size_t depth) {
    // Groups and negations both count, which bounds the recursion: a word inside 63 parentheses is
    // read at depth 63 and accepted, one more is refused.
    if (depth >= kMaxMatchDepth) failQuery(pos_, "nesting too deep");
    const char c = text_[pos_];
    if (c == '!' || c == '-') {
      ++pos_;
      skipBlanks();
      // The recursive call reads text_[pos_] unchecked, so the end must be ruled out here. A limit
      // cannot follow directly: "!@a x" is refused, "!(@a x)" is accepted.
      if (pos_ >= text_.size() || text_[pos_] == ')' || text_[pos_] == '|' || text_[pos_] == '@')
        failQuery(pos_, "syntax error: negation without an operand");
      MatchNode node;
      node.kind = MatchNode::Kind::Not;
      node.children.push_back(operand(fields, depth + 1));
      return node;
    }
    if (c == '(') {
      const std::size_t open = pos_++;
      // The copy lets a group inherit the outer limit without changing it: in "(@a x) y" the y
      // stays unlimited.
      FieldLimit inner = fields;
      skipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ')') failQuery(open, "syntax error: empty group");
      MatchNode node = orList(inner, depth + 1);
      if (pos_ >= text_.size() || text_[pos_] != ')') failQuery(open, "syntax error: unclosed '('");
      ++pos_;
      return node;
    }
    return word(fields);
  }

  // Callers have ruled out a word-ending first character, so this consumes something or fails, and
  // andList's loop always advances.
  MatchNode word(const FieldLimit& fields) {
    MatchNode node;
    node.fields = fields.names;
    node.fieldsOffset = fields.offset;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) failQuery(pos_, "syntax error: escape at the end");
        node.word.push_back(text_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      if (endsWord(c)) break;
      if (isRefusedOperator(c)) failQuery(pos_, "unsupported operator");
      node.word.push_back(c);
      ++pos_;
    }
    return node;
  }

  void fieldLimit(FieldLimit& fields) {
    const std::size_t at = pos_++;
    // A new limit replaces the previous one: in "@a x @b y", y is looked for in b only.
    fields.names.clear();
    fields.offset = at;
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      for (;;) {
        skipBlanks();
        fields.names.push_back(fieldName(at));
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < text_.size() && text_[pos_] == ')') {
          ++pos_;
          return;
        }
        failQuery(pos_, "syntax error: expected ',' or ')' in a field list");
      }
    }
    // "@*" leaves the names empty, which lifts the limit.
    if (pos_ < text_.size() && text_[pos_] == '*') {
      ++pos_;
      return;
    }
    fields.names.push_back(fieldName(at));
  }

  std::string fieldName(std::size_t at) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    if (pos_ == start || pos_ - start > 64) failQuery(at, "syntax error: expected a field name");
    return std::string(text_.substr(start, pos_ - start));
  }

  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

MatchNode parseMatchQuery(std::string_view text) { return MatchParser(text).parse(); }

// An Or needs a positive term in every alternative, an And in just one: "!x | y" gives false, "!x
// y" true. Negations are not cancelled out, so "!!x" gives false.
bool hasPositiveTerm(const MatchNode& node) {
  switch (node.kind) {
    case MatchNode::Kind::Word: return true;
    case MatchNode::Kind::Not: return false;
    case MatchNode::Kind::And:
      for (const auto& child : node.children)
        if (hasPositiveTerm(child)) return true;
      return node.children.empty();
    case MatchNode::Kind::Or:
      for (const auto& child : node.children)
        if (!hasPositiveTerm(child)) return false;
      return true;
  }
  return false;
}

}  // namespace vesk::searchd
