#pragma once
// The statements the daemon understands, as the parser hands them to the executor.
// Every name and literal keeps its offset in the statement text, so that an error can
// name the place without quoting what the client sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::searchd {

// An error answered to the client: a protocol error number and a message that names
// places in the statement by offset and never repeats the statement's data.
class StatementError : public std::runtime_error {
 public:
  StatementError(std::uint16_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  std::uint16_t code() const { return code_; }

 private:
  std::uint16_t code_;
};

inline constexpr std::uint16_t kErrorParse = 1064;

// Raises error 1064 with "<what> at offset <offset>".
[[noreturn]] void failAt(std::size_t offset, const std::string& what);

struct Name {
  std::string text;
  std::size_t offset = 0;
};

struct Literal {
  enum class Kind { String, Integer };
  Kind kind = Kind::String;
  std::string text;         // the decoded string
  std::int64_t number = 0;  // the integer
  std::size_t offset = 0;
};

enum class ColumnType { String, Text, Bigint };

struct ColumnDefinition {
  Name name;
  ColumnType type = ColumnType::Text;
};

struct TableOption {
  Name name;
  Literal value;
};

struct CreateTable {
  Name table;
  bool ifNotExists = false;
  std::vector<ColumnDefinition> columns;
  std::vector<TableOption> options;
};

struct AlterTable {
  Name table;
  TableOption option;
};

struct DropTable {
  Name table;
  bool ifExists = false;
};

struct FlushTable {
  Name table;
};

// One condition of a WHERE clause; the clause is the conjunction of its conditions.
struct Condition {
  enum class Kind { Equals, In, Match, Constant };
  Kind kind = Kind::Equals;
  Name column;                  // Equals and In
  std::vector<Literal> values;  // Equals (one) and In
  Literal match;                // Match: the full-text query text
  bool constant = true;         // Constant
};

struct InsertRow {
  Name table;
  bool replace = false;
  std::vector<Name> columns;
  std::vector<Literal> values;
};

struct DeleteRows {
  Name table;
  std::vector<Condition> where;
};

struct Assignment {
  Name column;
  Literal value;
};

struct UpdateRows {
  Name table;
  std::vector<Assignment> assignments;
  std::vector<Condition> where;
};

struct SelectOption {
  Name name;
  Literal value;
};

struct SelectRows {
  Name table;
  std::vector<Name> columns;  // empty: every column ("*")
  std::vector<Condition> where;
  std::optional<Name> groupBy;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::vector<SelectOption> options;
};

struct ShowStatus {
  std::optional<std::string> like;
};

// Statements of the fault injection that tests use; known only to a daemon started
// with its test switch.
struct FaultControl {
  enum class Kind { Refuse, Accept, Drop, Stall, Fail, Clear };
  Kind kind = Kind::Clear;
  std::string prefix;
  std::string message;
};

using Statement = std::variant<CreateTable, AlterTable, DropTable, FlushTable, InsertRow, DeleteRows, UpdateRows,
                               SelectRows, ShowStatus, FaultControl>;

}  // namespace vesk::searchd
