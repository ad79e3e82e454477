#pragma once
// One attachment to one database file of the embedded engine.

#include <map>
#include <string>
#include <vector>

#include "sqlclient/Pointers.h"

namespace SqlClient {

// Per-table change counters of one attachment.
struct TableChangeCounts {
  int inserts = 0;
  int updates = 0;
  int deletes = 0;
};

class IDatabase {
 public:
  // The settings given to the factory; valid while the object lives.
  virtual const char* ServerName() = 0;
  virtual const char* DatabaseName() = 0;
  virtual const char* Username() = 0;
  virtual const char* UserPassword() = 0;
  virtual const char* RoleName() = 0;
  virtual const char* CharSet() = 0;
  virtual const char* CreateParams() = 0;

  // Database information; every output may be null and is then skipped.
  virtual void Info(int* odsMajor, int* odsMinor, int* pageSize, int* pages, int* buffers, int* sweepInterval,
                    bool* forcedWrites, bool* reserveSpace, bool* readOnly) = 0;
  virtual void TransactionInfo(int* oldest, int* oldestActive, int* oldestSnapshot, int* next) = 0;
  virtual void Statistics(int* fetches, int* marks, int* reads, int* writes, int* currentMemory) = 0;
  // Sums over all tables of this attachment's operations.
  virtual void Counts(int* inserts, int* updates, int* deletes, int* indexedReads, int* sequentialReads) = 0;
  // Adds this attachment's per-table inserts, updates and deletes into the map.
  virtual void DetailedCounts(std::map<int, TableChangeCounts>& counts) = 0;
  // Replaces the list with the names of the users attached to the database.
  virtual void Users(std::vector<std::string>& users) = 0;
  virtual int Dialect() = 0;

  // Creates the database file (dialect 1 or 3) and leaves the object not connected.
  virtual void Create(int dialect) = 0;
  // Attaches; does nothing when already connected.
  virtual void Connect() = 0;
  virtual bool Connected() = 0;
  // Cuts every transaction, statement and blob loose; the attachment stays.
  virtual void Inactivate() = 0;
  virtual void Disconnect() = 0;
  // Deletes the database file through the engine.
  virtual void Drop() = 0;

  virtual ~IDatabase() = default;
};

}  // namespace SqlClient
