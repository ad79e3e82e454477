/*
 * Keeps a table's rows in SQLite and mirrors their words and attribute values in memory, where
 * full-text queries are answered. A change runs through changeInBatch: it goes into the open
 * transaction, then the write log, then the index, and the transaction is committed once enough
 * rows or time have passed. After a failed change the transaction is rolled back, the index
 * reloaded and the log replayed; open reloads and replays in the same way. Public methods that
 * touch rows take mutex_ and go through db(), which sees to a pending restore first; the helpers
 * they call take no lock.
 */
#include "platform/searchd/IndexTable.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <unordered_set>

#include "platform/searchd/TextFolding.h"

namespace vesk::searchd {
namespace {

constexpr const char* kDatabaseFile = "table.db";
constexpr const char* kLogFile = "write.log";

const char* typeName(ColumnType type) {
  switch (type) {
    case ColumnType::String: return "string";
    case ColumnType::Text: return "text";
    case ColumnType::Bigint: return "bigint";
  }
  return "text";
}

// The names are part of the stored format: typeName writes them and open reads them back here, so
// a changed spelling would shut out existing tables.
ColumnType typeFromName(const std::string& name) {
  if (name == "string") return ColumnType::String;
  if (name == "bigint") return ColumnType::Bigint;
  if (name == "text") return ColumnType::Text;
  throw std::runtime_error("the table's storage names an unknown column type");
}

// Builds names such as a3 or t0. The client's own column names thus stay out of the SQL, and a
// column's position has to stay the same for the life of the table.
std::string columnName(char kind, std::size_t position) {
  return std::string(1, kind).append(std::to_string(position));
}
std::string attributeName(std::size_t position) { return columnName('a', position); }

// An attribute's value as the word index keeps it: a bigint in decimal.
std::string attributeText(const Value& value) {
  // Must give the same text as writeRow and loadWords hand the index, or a filter would miss its
  // rows.
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return {};
}
std::string textName(std::size_t position) { return columnName('t', position); }
// The full-text table of storage made before the words were kept in memory.
std::string fieldName(std::size_t position) { return columnName('f', position); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The write log's records: an operation, the row id and the values.
enum class Logged : char { Write = 'W', Remove = 'D', Update = 'U' };

// Writes the lowest byte first on any machine: 258 in 4 bytes is 02 01 00 00. Negative ids pass as
// their unsigned 64-bit form.
void putInteger(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Layout: operation, 8-byte id, 4-byte count, then for each value a 4-byte column, a kind letter
// and its content. A removal takes 13 bytes, and each bigint value adds 13 more. replayLog reads
// the same order, so both have to change together.
std::string logRecord(Logged operation, std::int64_t id, const std::vector<std::pair<std::size_t, Value>>& values) {
  std::string record(1, static_cast<char>(operation));
  putInteger(record, static_cast<std::uint64_t>(id), 8);
  putInteger(record, values.size(), 4);
  for (const auto& [column, value] : values) {
    putInteger(record, column, 4);
    if (const auto* text = std::get_if<std::string>(&value)) {
      record.push_back('s');
      putInteger(record, text->size(), 4);
      record += *text;
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      record.push_back('i');
      putInteger(record, static_cast<std::uint64_t>(*number), 8);
    } else {
      record.push_back('n');
    }
  }
  return record;
}

// Reads a record front to back without copying it, so the bytes must outlive the reader. Each read
// is checked against what is left and throws when a record is cut short.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t integer(int bytes) {
    need(static_cast<std::size_t>(bytes));
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at_++])) << (8 * i);
    return value;
  }
  char byte() {
    need(1);
    return bytes_[at_++];
  }
  std::string text(std::size_t size) {
    need(size);
    std::string out(bytes_.substr(at_, size));
    at_ += size;
    return out;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  void need(std::size_t size) const {
    if (bytes_.size() - at_ < size) throw std::runtime_error("the table's write log holds a damaged record");
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Copies the committed pages into the database file and empties the write-ahead file;
// false when that did not complete.
bool checkpoint(SqliteDb& db) {
  try {
    auto statement = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    return statement.step() && statement.integer(0) == 0;
  } catch (const std::exception&) {
    // Not an error for the caller: the commit stands, and commitBatch keeps the log when it gets
    // false.
    return false;
  }
}

}  // namespace

struct IndexTable::Prepared {
  SqliteStatement insertDoc;
  SqliteStatement deleteDoc;
  SqliteStatement selectDoc;
  SqliteStatement maxId;
  SqliteStatement allIds;
};

IndexTable::IndexTable(const std::filesystem::path& folder, std::string name)
    : name_(std::move(name)),
      db_(std::make_unique<SqliteDb>(folder / kDatabaseFile)),
      log_(std::make_unique<Binlog>(folder / kLogFile)) {
  // One process owns a table's storage. Its commits (one per batch) go to the
  // write-ahead file and onto the disk, so a flush is a commit; each commit is then
  // copied into the database file and the write-ahead file emptied (commitBatch), so
  // that a cut or lost write-ahead file can take no committed row with it.
  db_->exec("PRAGMA locking_mode=EXCLUSIVE");
  // Rows hold kilobytes of text: pages of 16 KB (for a new file) take several each.
  db_->exec("PRAGMA page_size=16384");
  // Comes after the page size, which SQLite cannot change once the file is in WAL mode.
  db_->exec("PRAGMA journal_mode=WAL");
  db_->exec("PRAGMA synchronous=FULL");
  // Sorts and temporary tables stay in memory: the daemon keeps nothing outside its folder.
  db_->exec("PRAGMA temp_store=MEMORY");
  db_->exec("PRAGMA cache_size=-32768");
}

std::shared_ptr<IndexTable> IndexTable::create(const std::filesystem::path& folder, std::string name,
                                               std::vector<ColumnSchema> columns,
                                               const std::map<std::string, std::string>& options) {
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::shared_ptr<IndexTable> table(new IndexTable(folder, std::move(name)));
  SqliteDb& db = *table->db_;
  // Schema, column list and options commit together, so an interrupted create leaves no half-made
  // table.
  SqliteTransaction transaction(db);
  db.exec("CREATE TABLE columns(position INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL)");
  db.exec("CREATE TABLE options(name TEXT PRIMARY KEY, value TEXT NOT NULL)");
  // A text column keeps the row's folded words, which the table indexes in memory.
  std::string docs = "CREATE TABLE docs(id INTEGER PRIMARY KEY";
  auto insertColumn = db.prepare("INSERT INTO columns(position, name, type) VALUES(?, ?, ?)");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    insertColumn.bind(1, static_cast<std::int64_t>(i)).bind(2, columns[i].name).bind(3, typeName(columns[i].type));
    insertColumn.run();
    if (columns[i].type == ColumnType::Text)
      docs += ", " + textName(i) + " TEXT NOT NULL DEFAULT ''";
    else
      docs += ", " + attributeName(i) +
              (columns[i].type == ColumnType::Bigint ? " INTEGER NOT NULL DEFAULT 0" : " TEXT NOT NULL DEFAULT ''");
  }
  db.exec(docs + ")");
  // Rows are looked up by their string attributes (object and parent ids).
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].type == ColumnType::String)
      db.exec("CREATE INDEX docs_" + attributeName(i) + " ON docs(" + attributeName(i) + ")");
  auto insertOption = db.prepare("INSERT INTO options(name, value) VALUES(?, ?)");
  for (const auto& [option, value] : options) {
    insertOption.bind(1, option).bind(2, value);
    insertOption.run();
  }
  transaction.commit();
  checkpoint(db);
  table->prepare();
  return table;
}

std::shared_ptr<IndexTable> IndexTable::open(const std::filesystem::path& folder, std::string name) {
  // Tested first, since opening the database would create an empty file.
  if (!std::filesystem::is_regular_file(folder / kDatabaseFile)) throw std::runtime_error("the folder holds no table");
  std::shared_ptr<IndexTable> table(new IndexTable(folder, std::move(name)));
  // The order matters: prepare fills columns_, loadWords brings the index to the committed rows,
  // and replayLog then applies the logged changes to both.
  table->prepare();
  table->loadWords();
  table->replayLog();
  return table;
}

void IndexTable::replayLog() {
  const std::vector<std::string> records = log_->records();
  if (records.empty()) return;
  // Every logged operation sets a row's state, so replaying one that the storage had
  // committed already (a kill between the commit and the log's emptying) changes nothing.
  beginBatch();
  for (const auto& bytes : records) {
    RecordReader record(bytes);
    const auto operation = static_cast<Logged>(record.byte());
    const auto id = static_cast<std::int64_t>(record.integer(8));
    std::vector<std::pair<std::size_t, Value>> values(record.integer(4));
    for (auto& [column, value] : values) {
      column = record.integer(4);
      if (column >= columns_.size()) throw std::runtime_error("the table's write log names an unknown column");
      switch (record.byte()) {
        case 's': value = record.text(record.integer(4)); break;
        case 'i': value = static_cast<std::int64_t>(record.integer(8)); break;
        case 'n': break;
        default: throw std::runtime_error("the table's write log holds a damaged record");
      }
    }
    if (!record.done()) throw std::runtime_error("the table's write log holds a damaged record");
    switch (operation) {
      // Replaces, because the commit may have stored the row already, and does not log, because
      // the record is still in the log.
      case Logged::Write: writeRow(id, values, true, false); break;
      case Logged::Remove: removeRow(id, false); break;
      case Logged::Update: updateRow(id, values, false); break;
      default: throw std::runtime_error("the table's write log holds a damaged record");
    }
  }
  commitBatch();
}

void IndexTable::restoreBatch() {
  // Cleared first: replayLog goes through db(), which would otherwise start this restore again
  // without end.
  restorePending_ = false;
  try {
    // SQLite rolls back by itself on some errors, such as a full disk, and a ROLLBACK without a
    // transaction would then fail.
    if (sqlite3_get_autocommit(db_->handle()) == 0) db_->exec("ROLLBACK");
    batchOpen_ = false;
    batched_ = 0;
    // The index has no rollback of its own, so it is rebuilt from the committed rows before the
    // log is replayed over both.
    loadWords();
    replayLog();
  } catch (const std::exception&) {
    restorePending_ = true;
    throw;
  }
}

template <typename Change>
auto IndexTable::changeInBatch(Change change) {
  // A batch left by a failed change is restored first, so that this one joins a batch.
  db();
  beginBatch();
  try {
    auto result = change();
    endWrite();
    return result;
  } catch (const StatementError&) {
    // A refusal is raised before anything changed.
    throw;
  } catch (const std::exception&) {
    // The change may have been made in part: the batch goes back to what the log holds.
    restorePending_ = true;
    // The restore waits for the next call of db(); this caller gets the error that caused it.
    throw;
  }
}

void IndexTable::beginBatch() {
  if (batchOpen_) return;
  db().exec("BEGIN IMMEDIATE");
  batchOpen_ = true;
  batched_ = 0;
  batchStarted_ = std::chrono::steady_clock::now();
}

void IndexTable::endWrite() {
  ++batched_;
  // The age is looked at only when a change ends, so the last rows of a burst stay in the open
  // batch, and in the log, until a later change, flush or close commits them.
  if (batched_ >= kBatchRows || std::chrono::steady_clock::now() - batchStarted_ >= kBatchAge) commitBatch();
}

void IndexTable::commitBatch() {
  if (!batchOpen_) return;
  // Restoring a batch left by a failed change commits it.
  SqliteDb& database = db();
  if (!batchOpen_) return;
  try {
    database.exec("COMMIT");
  } catch (const std::exception&) {
    restorePending_ = true;
    throw;
  }
  batchOpen_ = false;
  batched_ = 0;
  // What the log held is in the database file now; until then the log keeps it (its
  // writes are replayed over later ones in order, so it may span several commits).
  if (checkpoint(database)) log_->clear();
}

void IndexTable::prepare() {
  SqliteDb& db = *db_;
  auto columns = db.prepare("SELECT name, type FROM columns ORDER BY position");
  while (columns.step()) columns_.push_back(ColumnSchema{columns.text(0), typeFromName(columns.text(1))});
  // Runs between reading the columns, which it needs, and preparing the statements, which name
  // text columns it may add.
  upgradeStorage();
  std::vector<std::size_t> attributeColumns;
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].type != ColumnType::Text) attributeColumns.push_back(i);
  words_ = WordIndex(columns_.size(), std::move(attributeColumns));
  auto infix = db.prepare("SELECT value FROM options WHERE name = 'min_infix_len'");
  // If the option is absent or does not start with a number, the length keeps its initial value.
  if (infix.step()) {
    const std::string value = infix.text(0);
    std::from_chars(value.data(), value.data() + value.size(), minInfixLength_);
  }
  // For a text, a string and a bigint column the insert reads docs(id, a1, a2, t0) with four
  // placeholders, and writeRow has to bind in that order.
  std::string attributes;
  std::string placeholders;
  std::string texts;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].type == ColumnType::Text) {
      hasText_ = true;
      texts += ", " + textName(i);
    } else {
      attributes += ", " + attributeName(i);
    }
    placeholders += ", ?";
  }
  // The attributes come first, so that reading them never reaches the texts.
  prepared_.reset(new Prepared{
      db.prepare("INSERT INTO docs(id" + attributes + texts + ") VALUES(?" + placeholders + ")"),
      db.prepare("DELETE FROM docs WHERE id = ?"),
      db.prepare("SELECT id" + attributes + " FROM docs WHERE id = ?"),
      db.prepare("SELECT max(id) FROM docs"),
      db.prepare("SELECT id FROM docs ORDER BY id"),
  });
}

void IndexTable::upgradeStorage() {
  SqliteDb& db = *db_;
  // The old full-text table is itself the sign that an upgrade is due.
  auto old = db.prepare("SELECT 1 FROM sqlite_master WHERE name = 'fts'");
  if (!old.step()) return;
  old.reset();
  // Storage of an older daemon kept the words in a full-text table (with a list of its
  // words): they move into the rows.
  SqliteTransaction transaction(db);
  // With text columns 0 and 2 the update sets (t0, t2) to coalesce(f0, '') and coalesce(f2, ''),
  // because the new columns take no null.
  std::string assignments;
  std::string fields;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].type != ColumnType::Text) continue;
    db.exec("ALTER TABLE docs ADD COLUMN " + textName(i) + " TEXT NOT NULL DEFAULT ''");
    assignments += (assignments.empty() ? "" : ", ") + textName(i);
    fields += (fields.empty() ? "" : ", ") + std::string("coalesce(") + fieldName(i) + ", '')";
  }
  if (!assignments.empty())
    db.exec("UPDATE docs SET (" + assignments + ") = (SELECT " + fields + " FROM fts WHERE fts.rowid = docs.id)");
  // Dropped in the same transaction as the copy, so an interrupted upgrade is started afresh at
  // the next open.
  db.exec("DROP TABLE fts");
  db.exec("DROP TABLE IF EXISTS terms");
  transaction.commit();
  checkpoint(db);
}

void IndexTable::loadWords() {
  words_.clear();
  // matchIds refuses a table without full-text fields, so its index is never searched.
  if (!hasText_) return;
  std::vector<std::size_t> textColumns;
  std::vector<std::size_t> attributeColumns;
  std::string texts;
  std::string attributes;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].type == ColumnType::Text) {
      textColumns.push_back(i);
      texts += ", " + textName(i);
    } else {
      attributeColumns.push_back(i);
      attributes += ", " + attributeName(i);
    }
  }
  auto select = db_->prepare("SELECT id" + texts + attributes + " FROM docs");
  WordIndex::Texts row(textColumns.size());
  WordIndex::Texts values(attributeColumns.size());
  while (select.step()) {
    // Field 0 is the id; the loops must take the fields in the order of the SELECT, texts before
    // attributes.
    int field = 1;
    for (std::size_t i = 0; i < textColumns.size(); ++i) row[i] = {textColumns[i], select.view(field++)};
    // A bigint reads back in its decimal text, the form the index keeps.
    for (std::size_t i = 0; i < attributeColumns.size(); ++i) values[i] = {attributeColumns[i], select.view(field++)};
    words_.put(select.integer(0), row, values);
  }
}

SqliteDb& IndexTable::db() {
  if (!db_) throw StatementError(kErrorParse, "the table was dropped");
  if (restorePending_) restoreBatch();
  return *db_;
}

std::optional<std::size_t> IndexTable::findColumn(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (equalsIgnoringCase(columns_[i].name, name)) return i;
  return std::nullopt;
}

void IndexTable::setOption(const std::string& name, const std::string& value) {
  const std::lock_guard guard(mutex_);
  // Outside a batch the option commits by itself. Within one, a restore would roll it back, and
  // the log has no record to bring it back.
  commitBatch();
  auto statement = db().prepare("INSERT OR REPLACE INTO options(name, value) VALUES(?, ?)");
  statement.bind(1, name).bind(2, value);
  statement.run();
  checkpoint(*db_);
}

std::int64_t IndexTable::write(std::optional<std::int64_t> id, const std::vector<std::pair<std::size_t, Value>>& values,
                               bool replace) {
  const std::lock_guard guard(mutex_);
  return changeInBatch([&] { return writeRow(id, values, replace, true); });
}

std::int64_t IndexTable::writeRow(std::optional<std::int64_t> id,
                                  const std::vector<std::pair<std::size_t, Value>>& values, bool replace, bool log) {
  // Must precede the use of prepared_, which close empties: db() throws on a dropped table.
  db();
  Prepared& p = *prepared_;
  std::int64_t rowId = id.value_or(0);
  // An absent id and 0 both ask for the next one: the largest plus one, 42 after 41, and at least
  // 1, also for an empty table or negative ids.
  if (rowId == 0) {
    const bool any = p.maxId.step() && !p.maxId.isNull(0);
    rowId = any ? std::max<std::int64_t>(p.maxId.integer(0) + 1, 1) : 1;
    p.maxId.reset();
  } else {
    p.selectDoc.bind(1, rowId);
    const bool exists = p.selectDoc.step();
    p.selectDoc.reset();
    if (exists) {
      // Raised before anything is changed, which changeInBatch relies on for a StatementError.
      if (!replace) throw StatementError(kErrorParse, "duplicate id in the row");
      // The row is made anew, so columns the statement leaves out get their defaults, not their
      // old values.
      p.deleteDoc.bind(1, rowId);
      p.deleteDoc.run();
    }
  }

  // Null marks a column without a value, stored as 0 or an empty string. A position out of range
  // throws.
  std::vector<const Value*> byColumn(columns_.size(), nullptr);
  for (const auto& [column, value] : values) byColumn.at(column) = &value;
  std::vector<std::string> texts;  // the text columns' folded words, in column order
  std::vector<std::pair<std::size_t, std::string_view>> words;
  std::vector<std::string> attributeTexts;  // the attribute columns' values as the word index keeps them
  WordIndex::Texts attributes;
  // Parameter 1 is the id; the attributes follow from 2, and the texts continue after the last
  // attribute.
  int attributeIndex = 2;
  p.insertDoc.bind(1, rowId);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Value* value = byColumn[i];
    switch (columns_[i].type) {
      case ColumnType::Bigint: {
        const std::int64_t number =
            value != nullptr && std::holds_alternative<std::int64_t>(*value) ? std::get<std::int64_t>(*value) : 0;
        p.insertDoc.bind(attributeIndex++, number);
        attributeTexts.push_back(std::to_string(number));
        // Filled in at the end: attributeTexts may still grow and move its strings, which would
        // leave a view dangling.
        attributes.emplace_back(i, std::string_view());
        break;
      }
      case ColumnType::String: {
        const std::string_view text = value != nullptr && std::holds_alternative<std::string>(*value)
                                          ? std::string_view(std::get<std::string>(*value))
                                          : std::string_view();
        p.insertDoc.bind(attributeIndex++, text);
        attributeTexts.emplace_back(text);
        attributes.emplace_back(i, std::string_view());
        break;
      }
      case ColumnType::Text:
        // Storage keeps the folded text, the log the original, which a replay folds again.
        texts.push_back(value != nullptr && std::holds_alternative<std::string>(*value)
                            ? foldedText(std::get<std::string>(*value))
                            : std::string());
        words.emplace_back(i, std::string_view());
        break;
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    p.insertDoc.bind(attributeIndex++, texts[i]);
    words[i].second = texts[i];
  }
  p.insertDoc.run();
  // Logged after the insert, so a row the storage refused is not replayed, and under rowId, so a
  // chosen id stays the same in a replay.
  if (log) log_->append(logRecord(Logged::Write, rowId, values));
  for (std::size_t i = 0; i < attributeTexts.size(); ++i) attributes[i].second = attributeTexts[i];
  words_.put(rowId, words, attributes);
  return rowId;
}

bool IndexTable::remove(std::int64_t id) {
  const std::lock_guard guard(mutex_);
  return changeInBatch([&] { return removeRow(id, true); });
}

bool IndexTable::removeRow(std::int64_t id, bool log) {
  SqliteDb& database = db();
  Prepared& p = *prepared_;
  p.deleteDoc.bind(1, id);
  p.deleteDoc.run();
  const bool removed = sqlite3_changes(database.handle()) > 0;
  if (removed && log) log_->append(logRecord(Logged::Remove, id, {}));
  if (removed) words_.remove(id);
  return removed;
}

bool IndexTable::update(std::int64_t id, const std::vector<std::pair<std::size_t, Value>>& values) {
  const std::lock_guard guard(mutex_);
  return changeInBatch([&] { return updateRow(id, values, true); });
}

bool IndexTable::updateRow(std::int64_t id, const std::vector<std::pair<std::size_t, Value>>& values, bool log) {
  SqliteDb& database = db();
  // Columns 1 and 2 give UPDATE docs SET a1 = ?, a2 = ? WHERE id = ?. The positions have to be
  // those of attributes, as text columns have no such name.
  std::string sql = "UPDATE docs SET ";
  for (std::size_t i = 0; i < values.size(); ++i) sql += (i ? ", " : "") + attributeName(values[i].first) + " = ?";
  sql += " WHERE id = ?";
  auto statement = database.prepare(sql);
  int index = 1;
  for (const auto& [column, value] : values) {
    if (const auto* number = std::get_if<std::int64_t>(&value))
      statement.bind(index++, *number);
    else
      statement.bind(index++, std::get<std::string>(value));
  }
  statement.bind(index, id);
  statement.run();
  // SQLite counts a row the WHERE clause finds even when its values stay the same.
  const bool updated = sqlite3_changes(database.handle()) > 0;
  if (updated && log) log_->append(logRecord(Logged::Update, id, values));
  if (updated)
    for (const auto& [column, value] : values) words_.setAttribute(id, column, attributeText(value));
  return updated;
}

std::vector<std::int64_t> IndexTable::allIds() {
  const std::lock_guard guard(mutex_);
  db();
  std::vector<std::int64_t> ids;
  while (prepared_->allIds.step()) ids.push_back(prepared_->allIds.integer(0));
  prepared_->allIds.reset();
  return ids;
}

std::vector<std::int64_t> IndexTable::filteredIds(const std::vector<AttributeFilter>& filters) {
  // Returns before the lock is taken, because allIds takes it itself.
  if (filters.empty()) return allIds();
  const std::lock_guard guard(mutex_);
  SqliteDb& database = db();
  // Two filters give, for example, a1 IN (?, ?) AND a2 IN (?) ORDER BY id; the values are bound
  // below in the same order.
  std::string sql = "SELECT id FROM docs WHERE ";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += attributeName(filters[i].column) + " IN (";
    for (std::size_t v = 0; v < filters[i].values.size(); ++v) sql += v > 0 ? ", ?" : "?";
    sql += ")";
  }
  sql += " ORDER BY id";
  auto select = database.prepare(sql);
  int index = 1;
  for (const auto& filter : filters) {
    for (const auto& value : filter.values) {
      if (const auto* number = std::get_if<std::int64_t>(&value))
        select.bind(index++, *number);
      else
        select.bind(index++, std::get<std::string>(value));
    }
  }
  std::vector<std::int64_t> ids;
  while (select.step()) ids.push_back(select.integer(0));
  return ids;
}

std::optional<std::vector<Value>> IndexTable::row(std::int64_t id) {
  const std::lock_guard guard(mutex_);
  db();
  SqliteStatement& select = prepared_->selectDoc;
  select.bind(1, id);
  if (!select.step()) {
    select.reset();
    return std::nullopt;
  }
  // Full-text columns keep an empty value, as the SELECT leaves them out; column therefore counts
  // result fields and i schema positions.
  std::vector<Value> values(columns_.size());
  int column = 1;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].type == ColumnType::Bigint)
      values[i] = select.integer(column++);
    else if (columns_[i].type == ColumnType::String)
      values[i] = select.text(column++);
  }
  // A statement left on a row keeps its read open, which would get in the way of a checkpoint.
  select.reset();
  return values;
}

std::vector<std::size_t> IndexTable::fieldColumns(const MatchNode& node) const {
  std::vector<std::size_t> fields;
  for (const auto& name : node.fields) {
    // An empty list passes through and means no restriction, which evaluate turns into all text
    // columns.
    const auto column = findColumn(name);
    if (!column || columns_[*column].type != ColumnType::Text)
      failAt(node.fieldsOffset, "unknown field in the full-text query");
    fields.push_back(*column);
  }
  return fields;
}

WordIndex::Rows IndexTable::evaluate(const MatchNode& node, const WordIndex::Rows& all) const {
  switch (node.kind) {
    case MatchNode::Kind::Word: {
      std::vector<std::size_t> fields = fieldColumns(node);
      if (fields.empty())
        for (std::size_t i = 0; i < columns_.size(); ++i)
          if (columns_[i].type == ColumnType::Text) fields.push_back(i);
      // The word may fold into several, and each narrows the rows further. Should it fold into
      // none, the rows stay as all.
      WordIndex::Rows rows = all;
      for (const auto& word : foldedWords(node.word)) {
        // With a minimum of 3, a two-character word is looked up whole and a three-character one
        // as an infix; 0 turns infixes off.
        const bool infix = minInfixLength_ > 0 && characterCount(word) >= minInfixLength_;
        rows &= words_.find(word, infix, fields);
        if (rows.none()) break;
      }
      return rows;
    }
    case MatchNode::Kind::And: {
      // Starts from all so that each child can only narrow it; Or starts from none for the
      // opposite reason.
      WordIndex::Rows rows = all;
      for (const auto& child : node.children) {
        rows &= evaluate(child, all);
        if (rows.none()) break;
      }
      return rows;
    }
    case MatchNode::Kind::Or: {
      WordIndex::Rows rows(all.size());
      for (const auto& child : node.children) rows |= evaluate(child, all);
      return rows;
    }
    // Taken from all, so the complement holds nothing outside it.
    case MatchNode::Kind::Not: return all - evaluate(node.children.at(0), all);
  }
  return WordIndex::Rows(all.size());
}

std::vector<std::int64_t> IndexTable::matchIds(const MatchNode& query, const std::vector<AttributeFilter>& filters) {
  if (!hasText_) throw StatementError(kErrorParse, "the table has no full-text fields");
  const std::lock_guard guard(mutex_);
  // Called for its effect: a pending restore rebuilds words_, which must happen before it is
  // searched.
  db();
  WordIndex::Rows rows = evaluate(query, words_.all());
  for (const auto& filter : filters) {
    if (rows.none()) break;
    std::vector<std::string> values;
    for (const auto& value : filter.values) values.push_back(attributeText(value));
    words_.keepHolding(rows, filter.column, values);
  }
  return words_.ids(rows);
}

void IndexTable::flush() {
  const std::lock_guard guard(mutex_);
  // Reports a dropped table, where commitBatch alone would return in silence with no batch open.
  db();
  commitBatch();
}

void IndexTable::close() {
  const std::lock_guard guard(mutex_);
  if (!db_) return;
  // If this throws, the database stays open and close can be called again.
  commitBatch();
  checkpoint(*db_);
  // The statements belong to the connection and have to go before it.
  prepared_.reset();
  db_.reset();
}

}  // namespace vesk::searchd
