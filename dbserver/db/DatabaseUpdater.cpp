/*
 * Brings the common database and the store databases to the schema version this program needs,
 * then repairs stored rows that older versions wrote differently. The version found in a
 * database's info table selects a chain of upgrade scripts carried as resources; each script
 * stamps the version it reaches, and the version is read again to confirm the result. The common
 * database goes first, because its preset named-property step reports which identifiers moved, and
 * those moves are then applied to each store. Store repairs depend on the version found before the
 * upgrade, not on the one reached.
 */
#include "dbserver/db/DatabaseUpdater.h"

#include <cstdio>
#include <regex>
#include <string_view>
#include <tuple>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/GlobalObjectId.h"
#include "config/Version/VersionComparator.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "platform/hresults.h"
#include "platform/resources/Resources.h"

// A macro and not a function, so that __LINE__ is the line of the raising statement.
#define UPDATER_HERE(function) (ErrorLocation{"DatabaseUpdater", __LINE__, function})

namespace {

// The named properties whose identifiers moved to fixed preset ones: 0x8540 of this
// set now lives under 0xAF34.
const Guid kPresetSet("{4A7934F6-8E3D-4C5D-B4CA-71A343DC8537}");
constexpr LONG kUserPropertiesId = 0x8540;
// The property table keeps identifiers as signed 16-bit values, so those above 0x7FFF are negative
// there: 0xAF34 is 44852, and less 65536 gives -20684.
constexpr std::int32_t kUserPropertiesPresetId = 0xAF34 - 0x10000;
constexpr std::int32_t kCalendarGlobalObjectId = 0xAF21 - 0x10000;
constexpr std::int32_t kCleanGlobalObjectId = 0xAF22 - 0x10000;
// Both limits are procedure versions: a store found below one of them still needs the matching row
// repair in updateStoreDatabase.
constexpr int kCalendarIdsFixedAt = 4;
constexpr int kPresetRowsMovedAt = 26;

std::string infoTable(bool common) { return common ? "common_info" : "info"; }

// Passed through the enumeration's LONG_PTR parameter; the entries belong to collectUpgradeScripts
// and outlive the enumeration call.
struct CollectContext {
  bool common;
  std::vector<DatabaseUpdater::ScriptEntry>* entries;
};

// Returns TRUE for names it skips too, since FALSE would end the enumeration and hide the scripts
// after it.
BOOL collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  auto& context = *reinterpret_cast<CollectContext*>(param);
  // An integer resource identifier is not a pointer, so it must be passed over before the name is
  // read.
  if (IS_INTRESOURCE(name)) return TRUE;
  // Script names are ASCII; any other character keeps a name from parsing.
  std::string text;
  for (const char16_t* c = name; *c != 0; ++c) text += *c < 0x80 ? static_cast<char>(*c) : '?';
  const char* format = context.common ? "UPGRADE-COMMON-%d-%d-%d-%d%c" : "UPGRADE-STORE-%d-%d-%d-%d%c";
  DatabaseUpdater::ScriptEntry entry;
  char rest = 0;
  // The closing %c catches trailing text: "UPGRADE-STORE-3-1-4-0" converts four fields and is
  // taken, while "UPGRADE-STORE-3-1-4-0x" converts five and is refused.
  if (std::sscanf(text.c_str(), format, &entry.fromTables, &entry.fromProcedures, &entry.toTables, &entry.toProcedures,
                  &rest) == 4) {
    entry.name.assign(text.begin(), text.end());
    context.entries->push_back(std::move(entry));
  }
  return TRUE;
}

// Takes the first row's two columns; a missing row or a NULL in either raises, so no caller goes
// on with a made-up version.
void readNumberPair(const SqlClient::IStatementPtr& statement, int& first, int& second) {
  std::int32_t a = 0;
  std::int32_t b = 0;
  if (!statement->Fetch() || statement->IsNull(1) || statement->IsNull(2)) {
    UPDATER_HERE("readDatabaseVersion").raise(VESK_E_DATABASE, L"Database version row missing");
  }
  statement->Get(1, &a);
  statement->Get(2, &b);
  first = a;
  second = b;
}

}  // namespace

void readDatabaseVersion(const boost::shared_ptr<DbConnection>& connection, bool common, int& tables, int& procedures) {
  DbTransaction transaction(connection, DbTransactionKind::readOnly);
  // The casts are needed because runScript writes both numbers as text.
  auto statement = transaction.prepare(
      "select cast(version_of_tables as integer), "
      "cast(version_of_procedures as integer) from " +
      infoTable(common));
  statement->Execute();
  readNumberPair(statement, tables, procedures);
  statement->Close();
  transaction.commit();
}

DatabaseUpdater::DatabaseUpdater(boost::shared_ptr<DbUpdaterNames> names) : names_(std::move(names)) {
  if (!names_) {
    UPDATER_HERE("DatabaseUpdater::DatabaseUpdater")
        .raise(E_INVALIDARG, L"NamedPropsManagerCache needs to be initialized before creating DbUpdater");
  }
}

// Returns 0 when the version already fits and 1 after an upgrade. In both cases tables and
// procedures keep the version found at the start, which updateStoreDatabase relies on to choose
// its repairs.
int DatabaseUpdater::checkDatabaseVersion(const boost::shared_ptr<DbConnection>& connection, bool common, int& tables,
                                          int& procedures) {
  readDatabaseVersion(connection, common, tables, procedures);
  // A common database below 4 in either number is refused before any script runs; the caller gets
  // the migration error instead of an upgrade.
  if (common && (tables < 4 || procedures < 4)) {
    UPDATER_HERE("DatabaseUpdater::checkDatabaseVersion")
        .raise(VESK_E_REQUIRED_MIGRATION, L"Common database file from older VESK version found");
  }
  const int requiredTables = common ? kCommonTables : kStoreTables;
  const int requiredProcedures = common ? kCommonProcedures : kStoreProcedures;
  if (tables == requiredTables && procedures == requiredProcedures) return 0;
  runUpgradeScripts(connection, common, tables, procedures);
  // Reading again is what detects a missing chain: runUpgradeScripts raises nothing when no
  // scripts lead to the required version, as with a database newer than this program.
  int reachedTables = 0;
  int reachedProcedures = 0;
  readDatabaseVersion(connection, common, reachedTables, reachedProcedures);
  if (reachedTables != requiredTables || reachedProcedures != requiredProcedures) {
    UPDATER_HERE("DatabaseUpdater::checkDatabaseVersion")
        .raiseFormatted(VESK_E_DB_VERSION,
                        "Database version mismatch: originally %d.%d, achieved upgrade to %d.%d, required %d.%d",
                        tables, procedures, reachedTables, reachedProcedures, requiredTables, requiredProcedures);
  }
  return 1;
}

std::vector<DatabaseUpdater::ScriptEntry> DatabaseUpdater::collectUpgradeScripts(bool common) {
  std::vector<ScriptEntry> entries;
  CollectContext context{common, &entries};
  EnumResourceNamesW(nullptr, RT_RCDATA, collectName, reinterpret_cast<LONG_PTR>(&context));
  return entries;
}

// Breadth-first search over the scripts, so the chain has the fewest steps, and ties go to the
// script enumerated first. With 3.1 to 4.0, 4.0 to 5.0 and 3.1 to 5.0 available, going from 3.1 to
// 5.0 takes the single direct script. The entries are a copy because the search writes level and
// predecessor into them.
std::vector<DatabaseUpdater::ScriptEntry> DatabaseUpdater::findUpgradeChain(std::vector<ScriptEntry> entries,
                                                                            int tables, int procedures,
                                                                            int requiredTables,
                                                                            int requiredProcedures) {
  const auto reachesRequired = [&](const ScriptEntry& entry) {
    return entry.toTables == requiredTables && entry.toProcedures == requiredProcedures;
  };
  // Follows the predecessors back from the last script, inserting at the front so the result is in
  // running order; -1 marks a first script.
  const auto chainTo = [&](int index) {
    std::vector<ScriptEntry> chain;
    for (; index >= 0; index = entries[index].predecessor) chain.insert(chain.begin(), entries[index]);
    return chain;
  };
  for (auto& entry : entries) entry.level = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].fromTables != tables || entries[i].fromProcedures != procedures) continue;
    entries[i].level = 1;
    entries[i].predecessor = -1;
    if (reachesRequired(entries[i])) return chainTo(static_cast<int>(i));
  }
  for (int level = 1;; ++level) {
    bool added = false;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].level != level) continue;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // A level other than 0 means the script is already reached. Skipping it keeps its shorter
        // path and lets the search end even if scripts form a circle.
        if (entries[i].level != 0 || entries[i].fromTables != entries[k].toTables ||
            entries[i].fromProcedures != entries[k].toProcedures) {
          continue;
        }
        entries[i].level = level + 1;
        entries[i].predecessor = static_cast<int>(k);
        added = true;
        if (reachesRequired(entries[i])) return chainTo(static_cast<int>(i));
      }
    }
    // No script was added at this level, so none can follow: the empty chain means that the
    // required version cannot be reached.
    if (!added) return {};
  }
}

void DatabaseUpdater::runUpgradeScripts(const boost::shared_ptr<DbConnection>& connection, bool common, int tables,
                                        int procedures) {
  const auto chain =
      findUpgradeChain(collectUpgradeScripts(common), tables, procedures, common ? kCommonTables : kStoreTables,
                       common ? kCommonProcedures : kStoreProcedures);
  for (const ScriptEntry& script : chain) runScript(connection, common, script);
  stripSources(connection);
}

// Runs one script piece by piece. Each piece must end with '^', the last one included, because
// text after the final '^' is not executed.
void DatabaseUpdater::runScript(const boost::shared_ptr<DbConnection>& connection, bool common,
                                const ScriptEntry& script) {
  DWORD size = 0;
  const auto* data = static_cast<const char*>(DbUtilities::getResourceData(script.name, size, true));
  // The view is bounded by the resource's size, so the data needs no terminating zero.
  const std::string_view text(data, size);
  static const std::regex commitPiece(R"(^\s*commit\s*$)");
  DbTransaction transaction(connection, DbTransactionKind::readWrite);
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('^', start);
    if (end == std::string_view::npos) break;
    const std::string piece(text.substr(start, end - start));
    start = end + 1;
    // A piece holding only lower-case "commit" is handled here instead of being prepared as SQL.
    // The retaining commit makes the preceding changes permanent and keeps the same transaction
    // usable for the next pieces.
    if (std::regex_match(piece, commitPiece)) {
      transaction.commitRetaining();
      continue;
    }
    auto statement = transaction.createStatement();
    statement->Prepare(piece);
    statement->Execute();
    statement->Close();
  }
  // The version is stamped after the last piece and committed with it, so a script that fails
  // midway does not record itself as done.
  auto update =
      transaction.prepare("update " + infoTable(common) + " set version_of_tables = ?, version_of_procedures = ?");
  update->Set(1, std::to_string(script.toTables));
  update->Set(2, std::to_string(script.toProcedures));
  update->Execute();
  transaction.commit();
}

// Firebird runs procedures and triggers from their compiled form, so clearing the source text
// leaves them working. The flag test limits the trigger update to those that are not the system's
// own.
void DatabaseUpdater::stripSources(const boost::shared_ptr<DbConnection>& connection) {
  DbTransaction transaction(connection, DbTransactionKind::readWrite);
  transaction.executeImmediate(
      "update rdb$procedures set rdb$procedure_source = null where rdb$procedure_source is not null");
  transaction.executeImmediate("update rdb$triggers set rdb$trigger_source = null where rdb$system_flag = 0");
  transaction.commit();
}

bool DatabaseUpdater::addNewPresetNamedProps(DbTransaction& transaction, bool force) {
  std::vector<DbIdentifierMove> moves;
  return addNewPresetNamedProps(transaction, force, moves);
}

// Returns true when it wrote something, and leaves the commit to the caller. New moves are
// appended, so what the list already holds stays.
bool DatabaseUpdater::addNewPresetNamedProps(DbTransaction& transaction, bool force,
                                             std::vector<DbIdentifierMove>& moves) {
  // Stays -1 when forced, which tells the name cache that no stored version was consulted.
  int version = -1;
  if (!force) {
    auto statement = transaction.prepare("execute procedure get_preset_named_props_version");
    statement->Execute();
    std::int32_t stored = 0;
    if (statement->IsNull(1)) {
      UPDATER_HERE("DatabaseUpdater::addNewPresetNamedProps")
          .raise(VESK_E_DATABASE, L"Return value from get_database_version is NULL");
    }
    statement->Get(1, &stored);
    statement->Close();
    if (stored == kPresetNamedPropsVersion) return false;
    version = stored;
  }
  const std::vector<DbIdentifierMove> moved = names_->insertPresetNamedProps(transaction, version);
  moves.insert(moves.end(), moved.begin(), moved.end());
  auto update = transaction.prepare("update common_info set preset_named_props_version = ?");
  update->Set(1, std::int32_t{kPresetNamedPropsVersion});
  update->Execute();
  return true;
}

void DatabaseUpdater::addAllPresetNamedProps(DbTransaction& transaction) { addNewPresetNamedProps(transaction, true); }

void DatabaseUpdater::updateCommonDatabase(const boost::shared_ptr<DbConnection>& connection) {
  std::vector<DbIdentifierMove> moves;
  updateCommonDatabase(connection, moves);
}

void DatabaseUpdater::updateCommonDatabase(const boost::shared_ptr<DbConnection>& connection,
                                           std::vector<DbIdentifierMove>& moves) {
  int tables = 0;
  int procedures = 0;
  checkDatabaseVersion(connection, true, tables, procedures);
  DbTransaction transaction(connection, DbTransactionKind::readWrite);
  // When the preset version is current, nothing was written and there is nothing to commit.
  if (addNewPresetNamedProps(transaction, false, moves)) transaction.commit();
}

// Applies the moves in the order given, and that order matters: with 1 to 2 followed by 2 to 3,
// rows that began as 1 end as 3.
void DatabaseUpdater::moveRenumberedProperties(const boost::shared_ptr<DbConnection>& connection,
                                               const std::vector<DbIdentifierMove>& moves) {
  if (moves.empty()) return;
  DbTransaction transaction(connection, DbTransactionKind::readWrite);
  auto update = transaction.prepare("update property set prop_id = ? where prop_id = ?");
  for (const DbIdentifierMove& move : moves) {
    // Narrowing to 16 bits gives the signed form the table holds: 0x8540 becomes -31424. The
    // unsigned number would match no such row.
    update->Set(1, std::int32_t{static_cast<std::int16_t>(move.to)});
    update->Set(2, std::int32_t{static_cast<std::int16_t>(move.from)});
    update->Execute();
  }
  transaction.commit();
}

void DatabaseUpdater::performInitialUpdates(const boost::shared_ptr<DbConnectionPoolsWrapper>& pools) {
  if (!pools) {
    UPDATER_HERE("DatabaseUpdater::performInitialUpdates")
        .raise(VESK_E_DATABASE, L"Connection pools weren't initialized");
  }
  boost::shared_ptr<DbConnection> common;
  std::vector<boost::shared_ptr<DbConnection>> stores;
  pools->getAllPools(true, common, stores);
  std::vector<DbIdentifierMove> moves;
  // Must come before the loop: it fills the moves the stores need, and a common database that is
  // refused stops the run before a store is changed.
  updateCommonDatabase(common, moves);
  for (const auto& store : stores) {
    updateStoreDatabase(store);
    moveRenumberedProperties(store, moves);
  }
}

void DatabaseUpdater::updateStoreDatabase(const boost::shared_ptr<DbConnection>& connection) {
  int tables = 0;
  int procedures = 0;
  checkDatabaseVersion(connection, false, tables, procedures);
  // A store found at procedures version 3 gets both repairs, one at 10 only the second, and one at
  // 26 neither.
  if (procedures < kCalendarIdsFixedAt) normalizeGlobalObjectIds(connection);
  if (procedures < kPresetRowsMovedAt) movePresetPropertyRows(connection);
  checkFailedConversionVersion(connection);
}

// Reads every candidate row into memory first and writes only after the cursor is closed, so the
// updates cannot disturb the rows being fetched.
void DatabaseUpdater::normalizeGlobalObjectIds(const boost::shared_ptr<DbConnection>& connection) {
  struct Rewrite {
    std::int64_t objectVersion;
    std::int32_t propId;
    std::string value;
  };
  std::vector<Rewrite> rewrites;
  DbTransaction transaction(connection, DbTransactionKind::readWrite);
  auto select = transaction.prepare(
      "select object_version, prop_id, binary from property where prop_id in (?, ?) and mv_index = 0");
  select->Set(1, kCalendarGlobalObjectId);
  select->Set(2, kCleanGlobalObjectId);
  select->Execute();
  while (select->Fetch()) {
    if (select->IsNull(1) || select->IsNull(2) || select->IsNull(3)) continue;
    Rewrite rewrite;
    std::string id;
    select->Get(1, &rewrite.objectVersion);
    select->Get(2, &rewrite.propId);
    // Firebird folds unquoted column names to upper case, hence the capitals.
    select->Get("BINARY", id);
    if (GlobalObjectId::normalizeTextUid(id, rewrite.value)) rewrites.push_back(std::move(rewrite));
  }
  select->Close();
  transaction.commitRetaining();
  auto update =
      transaction.prepare("update property set binary = ? where object_version = ? and prop_id = ? and mv_index = 0");
  for (const Rewrite& rewrite : rewrites) {
    // The size is passed explicitly because binary data may contain zero bytes.
    update->Set(1, rewrite.value.data(), static_cast<std::int32_t>(rewrite.value.size()));
    update->Set(2, rewrite.objectVersion);
    update->Set(3, rewrite.propId);
    update->Execute();
  }
  transaction.commit();
}

void DatabaseUpdater::movePresetPropertyRows(const boost::shared_ptr<DbConnection>& connection) {
  const std::vector<ULONG> tags = names_->getIdsFromNumericName(kPresetSet, kUserPropertiesId);
  // Without exactly one identifier for the old name there is no single source to move from, so the
  // rows are left alone.
  if (tags.size() != 1) return;
  DbTransaction transaction(connection, DbTransactionKind::readWrite);
  auto update = transaction.prepare("update property p set p.prop_id = ? where prop_id = ? and mv_index = 0");
  update->Set(1, kUserPropertiesPresetId);
  // A property tag carries the identifier in its upper 16 bits and the type in the lower:
  // 0x80010102 gives 0x8001, stored as -32767.
  update->Set(2, static_cast<std::int32_t>(static_cast<std::int16_t>(tags.front() >> 16)));
  update->Execute();
  transaction.commit();
}

// Clears the failed-conversion boundary and hands over this program's own version when none is
// stored, or when comparing the stored one gives a decision outside 0 to 3.
void DatabaseUpdater::checkFailedConversionVersion(const boost::shared_ptr<DbConnection>& connection) {
  DbTransaction transaction(connection, DbTransactionKind::readWrite);
  auto select = transaction.prepare("execute procedure get_failed_conv_orb_version");
  select->Execute();
  std::string stored;
  const bool present = !select->IsNull(1);
  if (present) select->Get(1, stored);
  select->Close();
  // The comparison sits behind the presence test, so it runs only on a version that was really
  // read.
  if (!present || [&] {
        const int decision = checkServerVersion(stored, 0, 0, std::wstring());
        return decision < 0 || decision > 3;
      }()) {
    auto clear = transaction.prepare("execute procedure clear_failed_conv_boundary(?)");
    clear->Set(1, getOwnVersion());
    clear->Execute();
  }
  transaction.commit();
}
