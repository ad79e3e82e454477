/*
 * Decides whether create parameters may be appended to an SQL statement, and quotes text for such
 * a statement. The text is first cut into tokens, which fails on any character outside the small
 * grammar, and the parser then has to use up every token as part of a known clause. The caller
 * appends the original text, not the tokens, so nothing may be skipped silently except blanks.
 */
#include "sqlclient/internals/CreateParameters.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <cctype>
#include <optional>
#include <vector>

namespace sqlclient_internals {

namespace {

enum class Kind { Word, Number, Literal, Equals };

struct Token {
  Kind kind;
  std::string text;  // words upper-cased, literals without their quotes
};

// The cast matters: a char with a negative value passed to the cctype functions is undefined
// behaviour.
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isWordPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Gives no value for text that can't be cut up, and an empty list for empty or blank text. For
// example, "page_size=8192" becomes the word PAGE_SIZE, an equals sign and the number 8192.
std::optional<std::vector<Token>> tokenize(const std::string& text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (isWordStart(c)) {
      std::size_t end = i;
      while (end < text.size() && isWordPart(text[end])) ++end;
      tokens.push_back({Kind::Word, boost::to_upper_copy(text.substr(i, end - i))});
      i = end;
    } else if (isDigit(c)) {
      std::size_t end = i;
      while (end < text.size() && isDigit(text[end])) ++end;
      // Nine digits at most, so a number stays at or below 999999999 and fits a 32-bit integer.
      if (end - i > 9) return std::nullopt;
      tokens.push_back({Kind::Number, text.substr(i, end - i)});
      i = end;
    } else if (c == '=') {
      tokens.push_back({Kind::Equals, "="});
      ++i;
    } else if (c == '\'') {
      // Only word characters may stand between the quotes. A blank, a doubled apostrophe or a
      // missing closing quote therefore refuses the whole text.
      std::size_t end = i + 1;
      while (end < text.size() && isWordPart(text[end])) ++end;
      if (end >= text.size() || text[end] != '\'') return std::nullopt;
      tokens.push_back({Kind::Literal, text.substr(i + 1, end - i - 1)});
      i = end + 1;
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Clauses may come in any order and may repeat; no tokens at all is accepted too.
  bool clauses() {
    while (position_ < tokens_.size())
      if (!clause()) return false;
    return true;
  }

 private:
  // The first word picks the clause and is consumed. A mismatch after it refuses the whole text,
  // so the position never has to be wound back.
  bool clause() {
    if (word("PAGE_SIZE")) return optional(Kind::Equals) && next(Kind::Number);
    // The unit is optional: the closing true accepts a number with no PAGES or PAGE after it, and
    // a following word is left for the next clause.
    if (word("LENGTH")) return optional(Kind::Equals) && next(Kind::Number) && (word("PAGES") || word("PAGE") || true);
    if (word("SET")) return word("NAMES") && next(Kind::Literal);
    if (word("DEFAULT"))
      return word("CHARACTER") && word("SET") && next(Kind::Word) && (!word("COLLATION") || next(Kind::Word));
    return false;
  }
  // Moves on only when the word matches, which lets callers try alternatives in turn. Keywords
  // must be given in upper case, as the tokens are.
  bool word(const char* keyword) {
    if (position_ < tokens_.size() && tokens_[position_].kind == Kind::Word && tokens_[position_].text == keyword) {
      ++position_;
      return true;
    }
    return false;
  }
  bool next(Kind kind) {
    if (position_ < tokens_.size() && tokens_[position_].kind == kind) {
      ++position_;
      return true;
    }
    return false;
  }
  bool optional(Kind kind) {
    next(kind);
    return true;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
};

}  // namespace

bool AreCreateParametersAllowed(const std::string& parameters) {
  auto tokens = tokenize(parameters);
  return tokens.has_value() && Parser(std::move(*tokens)).clauses();
}

// O'Brien becomes 'O''Brien', so an apostrophe in the text can't end the literal.
std::string SqlStringLiteral(const std::string& text) {
  std::string literal = "'";
  for (const char c : text) {
    literal.push_back(c);
    if (c == '\'') literal.push_back('\'');
  }
  literal.push_back('\'');
  return literal;
}

}  // namespace sqlclient_internals
