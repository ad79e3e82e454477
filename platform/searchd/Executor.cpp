/*
 * Turns each parsed statement into calls on the catalog and its tables and packs the outcome into
 * a Result. run picks a handler by the statement's type, and the handler checks column names and
 * literal types against the table before it changes a row. DELETE, UPDATE and SELECT share
 * selectedIds, which reduces a WHERE clause to an ascending list of ids that they then visit one
 * by one. No lock spans a whole statement: the table locks per call, so a row can go between the
 * finding of its id and its use.
 */
#include "platform/searchd/Executor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <set>

#include "platform/searchd/MatchQuery.h"
#include "platform/searchd/Wire.h"

namespace vesk::searchd {
namespace {

constexpr std::uint64_t kDefaultLimit = 20;
// Cuts the id list before offset and limit are applied, so with this default an offset of 1000 or
// more gives no rows.
constexpr std::uint64_t kDefaultMaxMatches = 1000;
// The most values one storage statement binds (SQLite's limit is 32766).
constexpr std::size_t kMaxBoundValues = 30000;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The id is not among a table's columns, so callers test for it before they look a name up there.
bool isId(const Name& name) { return lower(name.text) == "id"; }

// The value a literal gives a column, checked against the column's type.
Value valueFor(ColumnType type, const Literal& literal) {
  // Nothing is converted: '5' is refused for a bigint, and 5 for a string or full-text column.
  if (type == ColumnType::Bigint) {
    if (literal.kind != Literal::Kind::Integer) failAt(literal.offset, "wrong value type: the column takes a number");
    return literal.number;
  }
  if (literal.kind != Literal::Kind::String) failAt(literal.offset, "wrong value type: the column takes a string");
  return literal.text;
}

std::int64_t idFor(const Literal& literal) {
  if (literal.kind != Literal::Kind::Integer) failAt(literal.offset, "wrong value type: the id is a number");
  return literal.number;
}

// An attribute column of the table by name: never the id or a full-text field.
std::size_t attributeColumn(const IndexTable& table, const Name& name) {
  const auto column = table.findColumn(name.text);
  if (!column) failAt(name.offset, "unknown column");
  if (table.columns()[*column].type == ColumnType::Text) failAt(name.offset, "a full-text field is not an attribute");
  return *column;
}

// Tests the whole text against a LIKE pattern, ignoring case, by matching one pattern character
// and recursing on the rest. With q%s and queries, the q is consumed, then % tries to skip 0 to 5
// characters of ueries until the s that is left fits.
bool likeMatches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '%') {
    while (pattern.size() > 1 && pattern[1] == '%') pattern.remove_prefix(1);
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (likeMatches(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() != '_' && std::tolower(static_cast<unsigned char>(pattern.front())) !=
                                    std::tolower(static_cast<unsigned char>(text.front())))
    return false;
  return likeMatches(pattern.substr(1), text.substr(1));
}

// The rows a WHERE clause selects, ids ascending.
std::vector<std::int64_t> selectedIds(IndexTable& table, const std::vector<Condition>& where,
                                      bool notTermsOnlyAllowed) {
  // The conditions are joined by AND. This pass sorts them by how they will be answered: the
  // full-text query, attribute tests, a set of ids, or a constant.
  const Condition* match = nullptr;
  struct AttributeTest {
    std::size_t column;
    std::vector<Value> values;
  };
  std::vector<AttributeTest> tests;
  // Without a value there is no condition on the id; an empty set means the id conditions leave no
  // row.
  std::optional<std::set<std::int64_t>> idSet;
  bool nothing = false;
  for (const auto& condition : where) {
    switch (condition.kind) {
      case Condition::Kind::Match:
        if (match != nullptr) failAt(condition.match.offset, "a second MATCH");
        match = &condition;
        break;
      case Condition::Kind::Constant:
        // Only noted for now, so that a mistake in another condition or in the full-text query is
        // still reported.
        if (!condition.constant) nothing = true;
        break;
      case Condition::Kind::Equals:
      case Condition::Kind::In:
        if (isId(condition.column)) {
          std::set<std::int64_t> ids;
          for (const auto& value : condition.values) ids.insert(idFor(value));
          // Several id conditions narrow each other: id IN (1, 2, 3) AND id IN (2, 3, 4) leaves 2
          // and 3. The sets are sorted, as std::set_intersection requires.
          if (idSet) {
            std::set<std::int64_t> both;
            std::set_intersection(idSet->begin(), idSet->end(), ids.begin(), ids.end(),
                                  std::inserter(both, both.begin()));
            ids = std::move(both);
          }
          idSet = std::move(ids);
        } else {
          AttributeTest test{attributeColumn(table, condition.column), {}};
          for (const auto& value : condition.values)
            test.values.push_back(valueFor(table.columns()[test.column].type, value));
          tests.push_back(std::move(test));
        }
        break;
    }
  }
  std::optional<MatchNode> query;
  if (match != nullptr) {
    query = parseMatchQuery(match->match.text);
    // Such a query picks rows by exclusion alone. Only a SELECT can allow it, through an option;
    // update and remove pass false.
    if (!hasPositiveTerm(*query) && !notTermsOnlyAllowed)
      failAt(match->match.offset, "the full-text query has negated terms only");
  }
  if (nothing) return {};
  // Conditions with more values than one storage statement can bind are tested row by row.
  std::size_t boundValues = 0;
  // The filters share one statement, so their values are summed: two lists of 20000 make 40000 and
  // go row by row. Ids are not counted because they are compared in memory below.
  for (const auto& test : tests) boundValues += test.values.size();
  const bool inStorage = boundValues <= kMaxBoundValues;
  std::vector<std::int64_t> ids;
  if (inStorage) {
    std::vector<IndexTable::AttributeFilter> filters;
    for (const auto& test : tests) filters.push_back({test.column, test.values});
    // With a full-text query the filters are tested on its rows alone.
    ids = query ? table.matchIds(*query, filters) : table.filteredIds(filters);
  } else {
    ids = query ? table.matchIds(*query) : table.allIds();
  }
  // Filtering the ids found, rather than starting from the set, drops ids that have no row and
  // keeps the ascending order.
  if (idSet) {
    std::vector<std::int64_t> kept;
    for (const auto id : ids)
      if (idSet->count(id)) kept.push_back(id);
    ids = std::move(kept);
  }
  if (inStorage || tests.empty()) return ids;
  std::vector<std::int64_t> kept;
  for (const auto id : ids) {
    const auto row = table.row(id);
    if (!row) continue;
    const bool all = std::all_of(tests.begin(), tests.end(), [&](const AttributeTest& test) {
      return std::find(test.values.begin(), test.values.end(), (*row)[test.column]) != test.values.end();
    });
    if (all) kept.push_back(id);
  }
  return kept;
}

std::optional<std::string> valueText(const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

std::uint64_t optionNumber(const Literal& value) {
  std::uint64_t number = 0;
  if (value.kind == Literal::Kind::Integer) {
    if (value.number < 0) failAt(value.offset, "wrong option value");
    return static_cast<std::uint64_t>(value.number);
  }
  const auto [end, error] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), number);
  // The whole text has to be digits: 20x stops at the x and is refused, and an empty text is an
  // error of from_chars.
  if (error != std::errc() || end != value.text.data() + value.text.size()) failAt(value.offset, "wrong option value");
  return number;
}

}  // namespace

// The steady clock keeps the uptime right when the system time is set.
Executor::Executor(Catalog& catalog) : catalog_(catalog), started_(std::chrono::steady_clock::now()) {}

Result Executor::run(const Statement& statement) {
  // Counted before the statement runs, so failed statements are included and SHOW STATUS counts
  // itself.
  ++queries_;
  return std::visit(
      [this](const auto& body) -> Result {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, CreateTable>) return create(body);
        if constexpr (std::is_same_v<T, AlterTable>) return alter(body);
        if constexpr (std::is_same_v<T, DropTable>) return drop(body);
        if constexpr (std::is_same_v<T, FlushTable>) return flush(body);
        if constexpr (std::is_same_v<T, InsertRow>) return insert(body);
        if constexpr (std::is_same_v<T, DeleteRows>) return remove(body);
        if constexpr (std::is_same_v<T, UpdateRows>) return update(body);
        if constexpr (std::is_same_v<T, SelectRows>) return select(body);
        if constexpr (std::is_same_v<T, ShowStatus>) return show(body);
        throw StatementError(kErrorParse, "the statement is not available");
      },
      statement);
}

Result Executor::create(const CreateTable& statement) {
  std::vector<ColumnSchema> columns;
  std::set<std::string> names;
  for (const auto& column : statement.columns) {
    // Compared in lower case because column lookup ignores case; the schema keeps the spelling of
    // the statement.
    const std::string name = lower(column.name.text);
    if (name == "id") failAt(column.name.offset, "the id column is implicit");
    if (!names.insert(name).second) failAt(column.name.offset, "duplicate column");
    columns.push_back(ColumnSchema{column.name.text, column.type});
  }
  std::map<std::string, std::string> options;
  for (const auto& option : statement.options) {
    const std::string name = lower(option.name.text);
    // Going through a number gives the stored value one form: '003' is kept as 3. A repeated
    // option keeps its last value.
    if (name == "min_infix_len" || name == "expand_keywords")
      options[name] = std::to_string(optionNumber(option.value));
    else
      failAt(option.name.offset, "unknown table option");
  }
  // The call stands first in the test so that it runs either way; IF NOT EXISTS only turns its
  // refusal into an OK.
  if (!catalog_.create(statement.table, std::move(columns), options) && !statement.ifNotExists)
    failAt(statement.table.offset, "the table exists already");
  return Result{};
}

Result Executor::alter(const AlterTable& statement) {
  auto table = catalog_.get(statement.table);
  if (lower(statement.option.name.text) != "rt_mem_limit") failAt(statement.option.name.offset, "unknown table option");
  const std::string& value = statement.option.value.text;
  // Splits the value into digits and an optional unit, 128M into 128 and m. It is stored as
  // written, not worked out in bytes.
  std::size_t digits = 0;
  while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
  const std::string unit = lower(value.substr(digits));
  if (digits == 0 || !(unit.empty() || unit == "k" || unit == "m" || unit == "g"))
    failAt(statement.option.value.offset, "wrong option value");
  table->setOption("rt_mem_limit", value);
  return Result{};
}

Result Executor::drop(const DropTable& statement) {
  if (!catalog_.drop(statement.table) && !statement.ifExists) failAt(statement.table.offset, "unknown table");
  return Result{};
}

Result Executor::flush(const FlushTable& statement) {
  catalog_.get(statement.table)->flush();
  return Result{};
}

Result Executor::insert(const InsertRow& statement) {
  auto table = catalog_.get(statement.table);
  // Columns and values are paired by position below. The offset is that of the first value, or 0
  // when there is none.
  if (statement.columns.size() != statement.values.size())
    failAt(statement.values.empty() ? 0 : statement.values.front().offset,
           "the number of values differs from the number of columns");
  // Left empty, or set to 0, it makes the table choose the id after its largest, which comes back
  // as lastInsertId.
  std::optional<std::int64_t> id;
  std::vector<std::pair<std::size_t, Value>> values;
  std::set<std::size_t> seen;
  bool idSeen = false;
  for (std::size_t i = 0; i < statement.columns.size(); ++i) {
    const Name& name = statement.columns[i];
    if (isId(name)) {
      if (idSeen) failAt(name.offset, "duplicate column");
      idSeen = true;
      id = idFor(statement.values[i]);
      continue;
    }
    const auto column = table->findColumn(name.text);
    if (!column) failAt(name.offset, "unknown column in the column list");
    // Positions rather than names are compared, so Title and title count as one column.
    if (!seen.insert(*column).second) failAt(name.offset, "duplicate column");
    values.emplace_back(*column, valueFor(table->columns()[*column].type, statement.values[i]));
  }
  Result result;
  result.lastInsertId = static_cast<std::uint64_t>(table->write(id, values, statement.replace));
  result.affectedRows = 1;
  return result;
}

Result Executor::remove(const DeleteRows& statement) {
  auto table = catalog_.get(statement.table);
  Result result;
  // The ids are all collected before the first removal. Each row is then removed on its own: rows
  // already gone are not counted, and an error leaves the earlier removals in place.
  for (const auto id : selectedIds(*table, statement.where, false))
    if (table->remove(id)) ++result.affectedRows;
  return result;
}

Result Executor::update(const UpdateRows& statement) {
  auto table = catalog_.get(statement.table);
  std::vector<std::pair<std::size_t, Value>> values;
  std::set<std::size_t> seen;
  for (const auto& assignment : statement.assignments) {
    if (isId(assignment.column)) failAt(assignment.column.offset, "the id cannot be updated");
    // Refuses full-text fields: the table can update attributes only.
    const std::size_t column = attributeColumn(*table, assignment.column);
    if (!seen.insert(column).second) failAt(assignment.column.offset, "duplicate column");
    values.emplace_back(column, valueFor(table->columns()[column].type, assignment.value));
  }
  Result result;
  // A row counts once it is found, even if it held the same values already.
  for (const auto id : selectedIds(*table, statement.where, false))
    if (table->update(id, values)) ++result.affectedRows;
  return result;
}

Result Executor::select(const SelectRows& statement) {
  auto table = catalog_.get(statement.table);
  Result result;
  result.isResultSet = true;
  // The columns: -1 stands for the id.
  std::vector<long> columns;
  // An empty column list stands for the id and all attributes. Full-text fields are left out
  // because a row read from the table does not carry them.
  if (statement.columns.empty()) {
    columns.push_back(-1);
    result.columns.push_back({"id", kTypeLongLong});
    for (std::size_t i = 0; i < table->columns().size(); ++i) {
      const auto& column = table->columns()[i];
      if (column.type == ColumnType::Text) continue;
      columns.push_back(static_cast<long>(i));
      result.columns.push_back({column.name, column.type == ColumnType::Bigint ? kTypeLongLong : kTypeVarString});
    }
  } else {
    for (const auto& name : statement.columns) {
      if (isId(name)) {
        columns.push_back(-1);
        result.columns.push_back({name.text, kTypeLongLong});
        continue;
      }
      const std::size_t column = attributeColumn(*table, name);
      columns.push_back(static_cast<long>(column));
      result.columns.push_back(
          {name.text, table->columns()[column].type == ColumnType::Bigint ? kTypeLongLong : kTypeVarString});
    }
  }
  // Ids are unique, so grouping by id changes nothing and needs no step of its own.
  if (statement.groupBy && !isId(*statement.groupBy)) failAt(statement.groupBy->offset, "only id can be grouped by");
  std::uint64_t maxMatches = kDefaultMaxMatches;
  bool notTermsOnlyAllowed = false;
  for (const auto& option : statement.options) {
    const std::string name = lower(option.name.text);
    if (name == "max_matches") {
      maxMatches = optionNumber(option.value);
      if (maxMatches == 0) failAt(option.value.offset, "wrong option value");
    } else if (name == "not_terms_only_allowed") {
      notTermsOnlyAllowed = optionNumber(option.value) != 0;
    } else {
      failAt(option.name.offset, "unknown option");
    }
  }
  std::vector<std::int64_t> ids = selectedIds(*table, statement.where, notTermsOnlyAllowed);
  // The ids ascend, so the lowest ones are kept.
  if (ids.size() > maxMatches) ids.resize(maxMatches);
  const std::uint64_t offset = statement.offset.value_or(0);
  const std::uint64_t limit = statement.limit.value_or(kDefaultLimit);
  // A select of ids alone answers from the ids found, without reading each row.
  const bool idsOnly = std::all_of(columns.begin(), columns.end(), [](long column) { return column < 0; });
  // Written as a difference because offset + limit could overflow. Offset 40 with limit 20 visits
  // positions 40 to 59; a row that has gone in the meantime shortens the page.
  for (std::uint64_t i = offset; i < ids.size() && i - offset < limit; ++i) {
    if (idsOnly) {
      result.rows.push_back(std::vector<std::optional<std::string>>(columns.size(), std::to_string(ids[i])));
      continue;
    }
    const auto row = table->row(ids[i]);
    if (!row) continue;
    std::vector<std::optional<std::string>> values;
    for (const long column : columns)
      values.push_back(column < 0 ? std::optional<std::string>(std::to_string(ids[i]))
                                  : valueText((*row)[static_cast<std::size_t>(column)]));
    result.rows.push_back(std::move(values));
  }
  return result;
}

Result Executor::show(const ShowStatus& statement) {
  Result result;
  result.isResultSet = true;
  result.columns = {{"Counter", kTypeVarString}, {"Value", kTypeVarString}};
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  const std::pair<std::string, std::string> counters[] = {
      {"uptime", std::to_string(uptime)},
      {"connections", std::to_string(connections_.load())},
      {"queries", std::to_string(queries_.load())},
  };
  for (const auto& [name, value] : counters)
    if (!statement.like || likeMatches(*statement.like, name)) result.rows.push_back({name, value});
  return result;
}

}  // namespace vesk::searchd
