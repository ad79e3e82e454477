#pragma once
// The database side of one stored-property read: the ids that the cache could not
// answer are read in one pass, those the object kind keeps in columns of the object row
// by one select on the object table, all others by one select on the property table.
// The results come out as one stream of items, the inline columns first, then the
// property rows ordered by property id and element index, and the keeper remembers
// which requested ids gave no item.
//
// A keeper belongs to one read on one thread and is dropped with it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbserver/db/ObjectReadInfo.h"
#include "dbserver/props/ObjectColumnCatalog.h"
#include "platform/wintypes.h"
#include "sqlclient/Pointers.h"

class DbTransaction;

class PropertyAccessorStatementKeeper {
 public:
  // Adds an id (an id already present keeps its entry); a prepared keeper is unprepared
  // first, so that its statements always match the requested ids.
  void addProperty(USHORT propId);

  // Builds the statements for the requested ids, or makes the built ones run again.
  void prepare(DbTransaction& transaction, const ObjectReadInfo& object);

  // The next item and marks its id found. Inline columns give their type and column
  // name; property rows give type 0 and an empty name (the row's "prop_type" decides).
  // False when both sources are exhausted. The row given before is released first: a
  // caller that keeps none lets the property rows be fetched into one buffer.
  bool next(SqlClient::IRowPtr& row, USHORT& propId, ULONG& propType, std::string& columnName);

  // The requested ids that gave no item, ascending; the statements are made ready to run
  // again.
  void getMissingProperties(std::vector<USHORT>& ids);

  // Whether a statement of that source was built for the current ids (for tests and
  // diagnostics).
  bool hasObjectStatement() const noexcept { return objectStatement_ != nullptr; }
  bool hasPropertyStatement() const noexcept { return propertyStatement_ != nullptr; }

 private:
  enum State : int { kNone = 0, kPrepared = 1, kFetching = 2, kExhausted = 3 };

  bool fetchFromObjectTable();
  bool fetchFromPropertyTable();
  void unprepare();
  // Clears the current item, reads a statement being fetched to its end and makes every
  // built statement ready to run again.
  void rewind();

  std::map<USHORT, bool> requested_;
  bool prepared_ = false;
  SqlClient::IStatementPtr propertyStatement_;
  State propertyState_ = kNone;
  SqlClient::IStatementPtr objectStatement_;
  State objectState_ = kNone;
  SqlClient::IRowPtr objectRow_;
  SqlClient::IRowPtr propertyRow_;
  std::vector<ObjectColumnCatalog::Column> inlineColumns_;
  std::size_t inlinePosition_ = 0;
  std::vector<ULONG> propertyTableIds_;
  bool hasCurrentId_ = false;
  USHORT currentId_ = 0;
  bool hasCurrentType_ = false;
  ULONG currentType_ = 0;
  std::string currentColumn_;
  std::int64_t objectVersion_ = 0;
};
