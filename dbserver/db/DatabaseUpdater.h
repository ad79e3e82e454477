#pragma once
// Brings a profile's common database and its store databases to the schema versions
// this build requires by running the upgrade scripts carried among the program's
// resources ("UPGRADE-COMMON-t-p-T-P" and "UPGRADE-STORE-t-p-T-P": from tables t and
// procedures p to T and P), keeps the common database's preset named properties
// complete and repairs store data that older builds wrote.

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbConnectionPoolsWrapper.h"
#include "dbserver/db/DbUpdaterNames.h"

class DbTransaction;

class DatabaseUpdater {
 public:
  static constexpr int kCommonTables = 7;
  static constexpr int kCommonProcedures = 6;
  static constexpr int kStoreTables = 14;
  static constexpr int kStoreProcedures = 30;
  static constexpr int kPresetNamedPropsVersion = 8;

  // E_INVALIDARG without a name cache.
  explicit DatabaseUpdater(boost::shared_ptr<DbUpdaterNames> names);

  // 0 when the database was current, 1 when it was upgraded; the versions found before
  // any upgrade go out. A common database below 4-4 raises VESK_E_REQUIRED_MIGRATION;
  // one that the scripts do not bring to the required versions VESK_E_DB_VERSION.
  int checkDatabaseVersion(const boost::shared_ptr<DbConnection>& connection, bool common, int& tables,
                           int& procedures);

  // Whether anything was written; the caller commits. The names that moved to a
  // preset's identifier are added to the moves.
  bool addNewPresetNamedProps(DbTransaction& transaction, bool force);
  bool addNewPresetNamedProps(DbTransaction& transaction, bool force, std::vector<DbIdentifierMove>& moves);
  void addAllPresetNamedProps(DbTransaction& transaction);

  void updateCommonDatabase(const boost::shared_ptr<DbConnection>& connection);
  void updateCommonDatabase(const boost::shared_ptr<DbConnection>& connection, std::vector<DbIdentifierMove>& moves);
  void updateStoreDatabase(const boost::shared_ptr<DbConnection>& connection);
  // Moves the store's values of each moved name to the preset's identifier.
  void moveRenumberedProperties(const boost::shared_ptr<DbConnection>& connection,
                                const std::vector<DbIdentifierMove>& moves);
  // The common database, then every store database, each on a connection of role
  // CLIENT; values of names that a preset took over move in every store.
  void performInitialUpdates(const boost::shared_ptr<DbConnectionPoolsWrapper>& pools);

  struct ScriptEntry {
    std::wstring name;
    int fromTables;
    int fromProcedures;
    int toTables;
    int toProcedures;
    int level = 0;
    int predecessor = -1;
  };
  // The program's upgrade scripts of the kind, in resource enumeration order.
  static std::vector<ScriptEntry> collectUpgradeScripts(bool common);
  // The scripts leading from one version pair to the other, in running order; empty
  // when no chain joins them. Each script must start from the pair the one before it
  // reaches.
  static std::vector<ScriptEntry> findUpgradeChain(std::vector<ScriptEntry> entries, int tables, int procedures,
                                                   int requiredTables, int requiredProcedures);

 private:
  void runUpgradeScripts(const boost::shared_ptr<DbConnection>& connection, bool common, int tables, int procedures);
  void runScript(const boost::shared_ptr<DbConnection>& connection, bool common, const ScriptEntry& script);
  void stripSources(const boost::shared_ptr<DbConnection>& connection);
  void normalizeGlobalObjectIds(const boost::shared_ptr<DbConnection>& connection);
  void movePresetPropertyRows(const boost::shared_ptr<DbConnection>& connection);
  void checkFailedConversionVersion(const boost::shared_ptr<DbConnection>& connection);

  const boost::shared_ptr<DbUpdaterNames> names_;
};

// The database's (tables, procedures) versions, read in a read-only transaction.
void readDatabaseVersion(const boost::shared_ptr<DbConnection>& connection, bool common, int& tables, int& procedures);
