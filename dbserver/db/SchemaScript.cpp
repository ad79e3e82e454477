/*
 * Cuts a script into statements in one forward pass. Between statements, blanks and comments are
 * skipped; inside one, quotes and comments are stepped over whole, so a terminator within them
 * does not end it. Each statement is first tried as a terminator change, which applies to the text
 * after it and is not returned.
 */
#include "dbserver/db/SchemaScript.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <stdexcept>

namespace DbSchema {

namespace {

// Keeps only a view, so the script's text must outlive the object. A run leaves the position at
// the end, so each script needs a new object.
class Splitter {
 public:
  explicit Splitter(std::string_view script) : script_(script) {}

  std::vector<std::string> run() {
    std::vector<std::string> statements;
    // Skipping comes before the bounds test, so trailing blanks or comments do not start another
    // statement.
    while (skipBlanksAndComments(), pos_ < script_.size()) {
      std::string statement = readStatement();
      if (!statement.empty() && !applySetTerm(statement)) statements.push_back(std::move(statement));
    }
    return statements;
  }

 private:
  bool at(std::string_view text) const { return script_.substr(pos_, text.size()) == text; }

  std::size_t lineAt(std::size_t offset) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset; ++i) line += script_[i] == '\n';
    return line;
  }

  [[noreturn]] void unterminated(const char* what, std::size_t start) const {
    throw std::invalid_argument(std::string(what) + " opened on line " + std::to_string(lineAt(start)) +
                                " is not closed");
  }

  void skipComment() {
    const std::size_t start = pos_;
    if (at("--")) {
      const std::size_t end = script_.find('\n', pos_);
      pos_ = end == std::string_view::npos ? script_.size() : end + 1;
      return;
    }
    const std::size_t end = script_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) unterminated("A comment", start);
    pos_ = end + 2;
  }

  void skipBlanksAndComments() {
    while (pos_ < script_.size()) {
      // The cast matters: std::isspace is undefined for negative values, which bytes above 127
      // become where char is signed.
      if (std::isspace(static_cast<unsigned char>(script_[pos_]))) {
        ++pos_;
      } else if (at("--") || at("/*")) {
        skipComment();
      } else {
        return;
      }
    }
  }

  // Moves past a quoted literal or identifier; a doubled quote stays inside.
  void skipQuoted() {
    const char quote = script_[pos_];
    const std::size_t start = pos_;
    ++pos_;
    for (;;) {
      const std::size_t end = script_.find(quote, pos_);
      if (end == std::string_view::npos) unterminated(quote == '\'' ? "A string" : "A quoted name", start);
      pos_ = end + 1;
      // In 'it''s' the first hit is followed by another quote, so both are passed and the search
      // goes on to the last one.
      if (pos_ < script_.size() && script_[pos_] == quote) {
        ++pos_;
        continue;
      }
      return;
    }
  }

  std::string readStatement() {
    const std::size_t start = pos_;
    while (pos_ < script_.size()) {
      if (at(terminator_)) {
        std::string statement(script_.substr(start, pos_ - start));
        pos_ += terminator_.size();
        boost::algorithm::trim(statement);
        return statement;
      }
      const char c = script_[pos_];
      if (c == '\'' || c == '"') {
        skipQuoted();
      } else if (at("--") || at("/*")) {
        skipComment();
      } else {
        ++pos_;
      }
    }
    std::string statement(script_.substr(start));
    boost::algorithm::trim(statement);
    return statement;
  }

  // "set term X" with any spacing and case; X is everything after the blanks.
  bool applySetTerm(const std::string& statement) {
    static constexpr std::string_view kSet = "set";
    static constexpr std::string_view kTerm = "term";
    std::string_view rest = statement;
    auto word = [&rest](std::string_view expected) {
      if (!boost::algorithm::istarts_with(rest, expected)) return false;
      rest.remove_prefix(expected.size());
      // Requiring a blank after the keyword keeps "set terminal x" an ordinary statement: "term"
      // matches, but "i" follows.
      if (rest.empty() || !std::isspace(static_cast<unsigned char>(rest.front()))) return false;
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      return true;
    };
    if (!word(kSet) || !word(kTerm) || rest.empty()) return false;
    for (const char c : rest) {
      if (std::isspace(static_cast<unsigned char>(c))) return false;
    }
    // Copied, because `rest` only views the statement, which the caller soon drops.
    terminator_ = std::string(rest);
    return true;
  }

  std::string_view script_;
  std::size_t pos_ = 0;
  std::string terminator_ = ";";
};

}  // namespace

std::vector<std::string> splitStatements(std::string_view script) { return Splitter(script).run(); }

}  // namespace DbSchema
