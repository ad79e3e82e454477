/*
 * Turns the text of one statement into a Statement by recursive descent. The Lexer cuts tokens on
 * demand, and the Parser looks at one of them at a time: the first keyword picks a parse method,
 * which consumes tokens through the accept and expect helpers and fills the matching struct.
 * Errors leave through failAt with a byte offset, and their wording comes from fixed texts and
 * token kinds, not from the client's data. Limits on names and lists are checked while reading, so
 * an oversized statement stops early.
 */
#include "platform/searchd/StatementParser.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace vesk::searchd {

void failAt(std::size_t offset, const std::string& what) {
  throw StatementError(kErrorParse, what + " at offset " + std::to_string(offset));
}

namespace {

// Bounds on what one statement may hold.
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxListItems = 200'000;
constexpr std::size_t kMaxColumns = 256;

struct Token {
  enum class Kind { Word, Integer, String, Symbol, End };
  Kind kind = Kind::End;
  std::string text;  // word (as written), decoded string, digits or the symbol
  std::size_t offset = 0;
};

// Gives the kind of a token and not its text, which keeps the client's data out of the messages of
// unexpected().
const char* describe(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::Word: return "a name";
    case Token::Kind::Integer: return "a number";
    case Token::Kind::String: return "a string";
    case Token::Kind::Symbol: return "a symbol";
    case Token::Kind::End: return "the end of the statement";
  }
  return "a token";
}

// The cast matters: passing a negative char, such as a byte of a UTF-8 sequence where char is
// signed, to the cctype functions is undefined.
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Between calls pos_ stands at the first unread byte. At the end of the text next() returns an End
// token, and does so again on further calls.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token next() {
    skipBlanks();
    Token token;
    // Taken after the blanks and before the end check, so the End token has a place too: an empty
    // statement is reported at offset 0.
    token.offset = pos_;
    if (pos_ >= text_.size()) return token;
    const char c = text_[pos_];
    if (isWordStart(c)) {
      token.kind = Token::Kind::Word;
      while (pos_ < text_.size() && isWordChar(text_[pos_])) ++pos_;
      token.text = text_.substr(token.offset, pos_ - token.offset);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      token.kind = Token::Kind::Integer;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      // Without this check "1x" would split into a number and a word. The error points at the
      // letter, not at the start of the number.
      if (pos_ < text_.size() && isWordChar(text_[pos_])) failAt(pos_, "syntax error: a letter after a number");
      token.text = text_.substr(token.offset, pos_ - token.offset);
    } else if (c == '\'' || c == '"') {
      token.kind = Token::Kind::String;
      token.text = readString(c);
    } else if (std::string_view("(),=*;-").find(c) != std::string_view::npos) {
      // A minus is a token of its own, which literal() joins to the number after it, so blanks
      // between the two are accepted.
      token.kind = Token::Kind::Symbol;
      token.text = std::string(1, c);
      ++pos_;
    } else {
      failAt(pos_, "syntax error: unexpected character");
    }
    return token;
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // Expects pos_ at the opening quote and leaves it after the closing one. A quote of the other
  // sort is ordinary content.
  std::string readString(char quote) {
    const std::size_t start = pos_++;
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == quote) return value;
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape, and the string cannot be closed any
        // more, so it ends in the unterminated error.
        if (pos_ >= text_.size()) break;
        const char escaped = text_[pos_++];
        if (escaped == '\\' || escaped == '\'' || escaped == '"') {
          value.push_back(escaped);
        } else {
          // Both characters stay, so '\@' yields a backslash and an at sign. As a result 'a\-b'
          // and 'a\\-b' decode to the same four characters, a\-b.
          value.push_back('\\');
          value.push_back(escaped);
        }
      } else {
        // The run up to the next quote or escape is taken whole.
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != quote && text_[end] != '\\') ++end;
        value.push_back(c);
        // The first character c is already consumed and pos_ is just after it: for abc' this
        // appends "bc" and leaves pos_ at the quote.
        value.append(text_.substr(pos_, end - pos_));
        pos_ = end;
      }
    }
    // Reports the opening quote, since the place where the text ran out says little about which
    // string was left open.
    failAt(start, "syntax error: unterminated string");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Holds one token of lookahead in current_. The accept helpers consume it on a match and otherwise
// leave it in place, so alternatives can be tried in turn; the expect helpers raise an error
// instead.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : lexer_(text), options_(options) { advance(); }

  Statement parse() {
    Statement statement = parseStatementBody();
    // One closing semicolon is allowed. Anything after it is refused, so "SELECT * FROM t; SELECT
    // 1" fails at offset 17, the second SELECT.
    if (isSymbol(";")) advance();
    if (current_.kind != Token::Kind::End) unexpected("the end of the statement");
    return statement;
  }

 private:
  Statement parseStatementBody() {
    if (acceptKeyword("create")) return parseCreate();
    if (acceptKeyword("alter")) return parseAlter();
    if (acceptKeyword("drop")) return parseDrop();
    if (acceptKeyword("flush")) {
      expectKeyword("table");
      return FlushTable{tableName()};
    }
    if (acceptKeyword("replace")) return parseInsert(true);
    if (acceptKeyword("insert")) return parseInsert(false);
    if (acceptKeyword("delete")) return parseDelete();
    if (acceptKeyword("update")) return parseUpdate();
    if (acceptKeyword("select")) return parseSelect();
    if (acceptKeyword("show")) return parseShow();
    // The switch is tested first, so with it off the word is not consumed and gets the same error
    // as an unknown statement.
    if (options_.faultControl && acceptKeyword("vesk_fault")) return parseFault();
    unexpected("a statement");
  }

  CreateTable parseCreate() {
    CreateTable create;
    expectKeyword("table");
    if (acceptKeyword("if")) {
      expectKeyword("not");
      expectKeyword("exists");
      create.ifNotExists = true;
    }
    create.table = tableName();
    expectSymbol("(");
    do {
      ColumnDefinition column;
      column.name = name();
      // Copied because accepting the type moves current_ on, while the column limit below reports
      // the offset of the type.
      const Token type = current_;
      if (acceptKeyword("string"))
        column.type = ColumnType::String;
      else if (acceptKeyword("text"))
        column.type = ColumnType::Text;
      else if (acceptKeyword("bigint"))
        column.type = ColumnType::Bigint;
      else
        unexpected("a column type (string, text or bigint)");
      create.columns.push_back(std::move(column));
      if (create.columns.size() > kMaxColumns) failAt(type.offset, "too many columns");
    } while (acceptSymbol(","));
    // Options follow the parenthesis with no commas between them. The loop ends at the first token
    // that is not a word, which parse() then accepts or refuses.
    expectSymbol(")");
    while (current_.kind == Token::Kind::Word) create.options.push_back(tableOption());
    return create;
  }

  AlterTable parseAlter() {
    AlterTable alter;
    expectKeyword("table");
    alter.table = tableName();
    alter.option = tableOption();
    return alter;
  }

  DropTable parseDrop() {
    DropTable drop;
    expectKeyword("table");
    if (acceptKeyword("if")) {
      expectKeyword("exists");
      drop.ifExists = true;
    }
    drop.table = tableName();
    return drop;
  }

  // Reads exactly one row: a comma after the closing parenthesis is left for parse() to refuse.
  // The numbers of columns and values are not compared here, so whoever uses the InsertRow cannot
  // assume that they match.
  InsertRow parseInsert(bool replace) {
    InsertRow insert;
    insert.replace = replace;
    expectKeyword("into");
    insert.table = tableName();
    expectSymbol("(");
    do {
      insert.columns.push_back(name());
      limitList(insert.columns.size(), current_.offset);
    } while (acceptSymbol(","));
    expectSymbol(")");
    expectKeyword("values");
    expectSymbol("(");
    do {
      insert.values.push_back(literal());
      limitList(insert.values.size(), current_.offset);
    } while (acceptSymbol(","));
    expectSymbol(")");
    return insert;
  }

  DeleteRows parseDelete() {
    DeleteRows remove;
    expectKeyword("from");
    remove.table = tableName();
    // DELETE and UPDATE require a WHERE clause, unlike SELECT, so a statement that omits it is an
    // error and does not address the whole table.
    expectKeyword("where");
    remove.where = conditions();
    return remove;
  }

  UpdateRows parseUpdate() {
    UpdateRows update;
    update.table = tableName();
    expectKeyword("set");
    do {
      Assignment assignment;
      assignment.column = name();
      expectSymbol("=");
      assignment.value = literal();
      update.assignments.push_back(std::move(assignment));
      limitList(update.assignments.size(), current_.offset);
    } while (acceptSymbol(","));
    expectKeyword("where");
    update.where = conditions();
    return update;
  }

  // The clauses after the table are optional but come in a fixed order: WHERE, GROUP BY, LIMIT,
  // OPTION. One out of order stays unread and is refused by parse().
  SelectRows parseSelect() {
    SelectRows select;
    if (!acceptSymbol("*")) {
      do {
        select.columns.push_back(name());
        limitList(select.columns.size(), current_.offset);
      } while (acceptSymbol(","));
    }
    expectKeyword("from");
    select.table = tableName();
    if (acceptKeyword("where")) select.where = conditions();
    if (acceptKeyword("group")) {
      expectKeyword("by");
      select.groupBy = name();
    }
    if (acceptKeyword("limit")) {
      // The meaning of the first number depends on what follows: "LIMIT 20, 10" gives offset 20
      // and limit 10, while "LIMIT 10" leaves the offset unset.
      const std::uint64_t first = unsignedNumber();
      if (acceptSymbol(",")) {
        select.offset = first;
        select.limit = unsignedNumber();
      } else {
        select.limit = first;
      }
    }
    if (acceptKeyword("option")) {
      do {
        SelectOption option;
        option.name = name();
        expectSymbol("=");
        option.value = literal();
        select.options.push_back(std::move(option));
        limitList(select.options.size(), current_.offset);
      } while (acceptSymbol(","));
    }
    return select;
  }

  ShowStatus parseShow() {
    ShowStatus show;
    expectKeyword("status");
    if (acceptKeyword("like")) {
      if (current_.kind != Token::Kind::String) unexpected("a string");
      show.like = current_.text;
      advance();
    }
    return show;
  }

  FaultControl parseFault() {
    FaultControl fault;
    if (acceptKeyword("refuse")) {
      fault.kind = FaultControl::Kind::Refuse;
    } else if (acceptKeyword("accept")) {
      fault.kind = FaultControl::Kind::Accept;
    } else if (acceptKeyword("clear")) {
      fault.kind = FaultControl::Kind::Clear;
    } else {
      if (acceptKeyword("drop"))
        fault.kind = FaultControl::Kind::Drop;
      else if (acceptKeyword("stall"))
        fault.kind = FaultControl::Kind::Stall;
      else if (acceptKeyword("fail"))
        fault.kind = FaultControl::Kind::Fail;
      else
        unexpected("refuse, accept, drop, stall, fail or clear");
      // Reached by drop, stall and fail, which need a prefix string; fail needs a message string
      // after it. The other three take no argument.
      fault.prefix = stringLiteral();
      if (fault.kind == FaultControl::Kind::Fail) fault.message = stringLiteral();
    }
    return fault;
  }

  std::vector<Condition> conditions() {
    std::vector<Condition> where;
    do {
      where.push_back(condition());
      limitList(where.size(), current_.offset);
    } while (acceptKeyword("and"));
    return where;
  }

  // The words match, false and true are tried before a column name, so a column called by one of
  // them cannot start a condition.
  Condition condition() {
    Condition condition;
    if (acceptKeyword("match")) {
      condition.kind = Condition::Kind::Match;
      expectSymbol("(");
      // literal() would take a number as well, so the kind is checked before it is called.
      if (current_.kind != Token::Kind::String) unexpected("a string");
      condition.match = literal();
      expectSymbol(")");
      return condition;
    }
    if (acceptKeyword("false") || acceptKeyword("true")) {
      condition.kind = Condition::Kind::Constant;
      // acceptKeyword has already moved on, so the word that matched is now in previous_.
      condition.constant = equalsIgnoringCase(previous_.text, "true");
      return condition;
    }
    condition.column = name();
    if (acceptSymbol("=")) {
      condition.kind = Condition::Kind::Equals;
      condition.values.push_back(literal());
      return condition;
    }
    expectKeyword("in");
    condition.kind = Condition::Kind::In;
    expectSymbol("(");
    do {
      condition.values.push_back(literal());
      limitList(condition.values.size(), current_.offset);
    } while (acceptSymbol(","));
    expectSymbol(")");
    return condition;
  }

  TableOption tableOption() {
    TableOption option;
    option.name = name();
    expectSymbol("=");
    option.value = literal();
    return option;
  }

  Literal literal() {
    Literal value;
    // For a negative number this is the offset of the minus sign; the text stored further down
    // holds the digits without the sign.
    value.offset = current_.offset;
    if (current_.kind == Token::Kind::String) {
      value.kind = Literal::Kind::String;
      value.text = current_.text;
      advance();
      return value;
    }
    const bool negative = acceptSymbol("-");
    if (current_.kind != Token::Kind::Integer) unexpected("a value");
    value.kind = Literal::Kind::Integer;
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(current_.text.data(), current_.text.data() + current_.text.size(), magnitude);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative magnitude may be one larger than a positive one: 9223372036854775808 passes with
    // a minus and fails without. Longer numbers that overflow even 64 unsigned bits are caught by
    // the from_chars error.
    if (error != std::errc() || magnitude > kMax + (negative ? 1 : 0)) failAt(current_.offset, "number out of range");
    // Subtracting in unsigned arithmetic wraps instead of overflowing: magnitude 5 becomes 2^64 -
    // 5, which converts to -5. Negating a signed value would not work for the smallest integer.
    value.number = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    value.text = current_.text;
    advance();
    return value;
  }

  std::uint64_t unsignedNumber() {
    const Literal value = literal();
    if (value.kind != Literal::Kind::Integer || value.number < 0)
      failAt(value.offset, "syntax error: expected a count");
    return static_cast<std::uint64_t>(value.number);
  }

  std::string stringLiteral() {
    if (current_.kind != Token::Kind::String) unexpected("a string");
    std::string text = current_.text;
    advance();
    return text;
  }

  Name name() {
    if (current_.kind != Token::Kind::Word) unexpected("a name");
    if (current_.text.size() > kMaxNameLength) failAt(current_.offset, "name too long");
    Name result{current_.text, current_.offset};
    advance();
    return result;
  }

  // Table names are kept in lower case: they name folders of the store.
  Name tableName() {
    Name result = name();
    // Column and option names go through name() alone and keep the case they were written in.
    for (char& c : result.text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
  }

  // Callers check after appending, so 200,000 items pass and the next one fails. The offset they
  // give is that of the token following the item.
  void limitList(std::size_t count, std::size_t offset) {
    if (count > kMaxListItems) failAt(offset, "list too long");
  }

  bool isSymbol(std::string_view symbol) const {
    return current_.kind == Token::Kind::Symbol && current_.text == symbol;
  }

  bool acceptSymbol(std::string_view symbol) {
    if (!isSymbol(symbol)) return false;
    advance();
    return true;
  }

  void expectSymbol(std::string_view symbol) {
    if (!acceptSymbol(symbol)) unexpected(std::string(1, '\'').append(symbol).append(1, '\''));
  }

  // Keywords are ordinary words and not reserved, so name() accepts them where a name is expected.
  // A quoted 'select' is a String token and does not match.
  bool acceptKeyword(std::string_view keyword) {
    if (current_.kind != Token::Kind::Word || !equalsIgnoringCase(current_.text, keyword)) return false;
    advance();
    return true;
  }

  void expectKeyword(std::string_view keyword) {
    if (!acceptKeyword(keyword)) unexpected(std::string(keyword));
  }

  // For "DROP DATABASE x" the message reads "syntax error: expected table, found a name at offset
  // 5".
  [[noreturn]] void unexpected(const std::string& expected) {
    failAt(current_.offset, std::string("syntax error: expected ") + expected + ", found " + describe(current_.kind));
  }

  void advance() {
    // The lexer runs one token ahead, so a bad character is reported as soon as the token before
    // it is consumed, before the grammar asks for it.
    previous_ = std::move(current_);
    current_ = lexer_.next();
  }

  Lexer lexer_;
  ParseOptions options_;
  Token current_;
  Token previous_;
};

}  // namespace

// The parser reads through a view, so the text must stay alive during the call. The returned
// Statement owns its strings and does not refer back to it.
Statement parseStatement(std::string_view text, ParseOptions options) { return Parser(text, options).parse(); }

}  // namespace vesk::searchd
