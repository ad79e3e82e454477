/*
 * Opens an SQLite connection, runs SQL on it as plain text or through prepared statements, and
 * groups work in savepoints. A statement is bound by index, stepped while rows come, read by
 * column and then reset, since SQLite refuses a bind on a statement still in the middle of its
 * rows. Statements hold a bare pointer to the connection, so the SqliteDb that prepared them has
 * to outlive them.
 */
#include "platform/searchd/SqliteDb.h"

#include <stdexcept>

namespace vesk::searchd {
namespace {

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw std::runtime_error(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
    fail(db, "cannot prepare a storage statement");
  statement_.reset(statement);
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) fail(db_, "cannot bind a value");
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL: an empty view without one is still empty text.
  if (sqlite3_bind_text64(statement_.get(), index, text.data() != nullptr ? text.data() : "", text.size(),
                          SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    fail(db_, "cannot bind a value");
  return *this;
}

bool SqliteStatement::step() {
  const int result = sqlite3_step(statement_.get());
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  // The message is copied before the reset because SQLite owns its buffer and later calls on the
  // connection may overwrite it.
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(statement_.get());
  throw std::runtime_error("storage failure: " + message);
}

void SqliteStatement::run() {
  while (step()) {
  }
  reset();
}

// sqlite3_reset keeps the bound values, so they are cleared separately: a parameter not bound in
// the next use is then NULL and not a leftover.
void SqliteStatement::reset() {
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

std::int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }

std::string SqliteStatement::text(int column) const {
  // The text is fetched before its size: the fetch may convert the value to UTF-8, and the byte
  // count then belongs to the converted form.
  const auto* data = sqlite3_column_text(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return data != nullptr ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                         : std::string();
}

std::string_view SqliteStatement::view(int column) const {
  const auto* data = sqlite3_column_text(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return data != nullptr ? std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                         : std::string_view();
}

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL; }

SqliteDb::SqliteDb(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int result =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails. Owning it before the check gets it
  // closed when fail() throws, after its message is read.
  db_.reset(db);
  if (result != SQLITE_OK) fail(db, "cannot open the table's storage");
}

void SqliteDb::exec(std::string_view sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("storage failure: " + text);
  }
}

SqliteTransaction::SqliteTransaction(SqliteDb& db) : db_(db) { db_.exec("SAVEPOINT step"); }

SqliteTransaction::~SqliteTransaction() {
  if (!done_) {
    try {
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE is needed to
      // end it.
      db_.exec("ROLLBACK TO step");
      db_.exec("RELEASE step");
    } catch (const std::exception&) {
      // A failed rollback leaves the transaction to SQLite, which ends it itself.
    }
  }
}

void SqliteTransaction::commit() {
  db_.exec("RELEASE step");
  // Set after the RELEASE, so that a commit that throws still leaves the destructor to roll back.
  done_ = true;
}

}  // namespace vesk::searchd
