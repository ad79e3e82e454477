#pragma once
// The one query that reads the computed properties of an object version: each computer
// of the requested ids adds its select expression over the object row "o" and its join
// clause; equal expressions and joins are used once, each group in byte order.
//
//   select o.id as object_id, o.object_version as object_version, <expr>, ...
//     from object o<join>... where o.object_version = ?
//
// No expression at all gives an empty text, and nothing is run for it.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbserver/props/PropertySetTraits.h"
#include "sqlclient/Pointers.h"

class DbTransaction;

class ComputedQueryConstructor {
 public:
  using ComputerMap = std::map<USHORT, const PropertyComputer*>;

  // Property ids (16-bit values) looked up in the property set.
  static std::string createQuery(const std::vector<ULONG>& propIds, const PropertySetTraits& propertySet);
  // Tags looked up by their property id; ids without an entry add nothing.
  static std::string createQuery(const std::set<ULONG>& tags, const ComputerMap& computers);
  template <class Value>
  static std::string createQuery(const std::map<ULONG, Value>& tags, const ComputerMap& computers) {
    std::set<ULONG> keys;
    for (const auto& entry : tags) keys.insert(entry.first);
    return createQuery(keys, computers);
  }

  // Runs the text through the transaction's statement cache with the object's version
  // bound and answers the one row: empty for an empty text (nothing runs);
  // MAPI_E_NOT_FOUND when no row comes back, E_UNEXPECTED when more than one does.
  static SqlClient::IRowPtr executeQuery(const std::string& query, DbTransaction& transaction,
                                         const VersionedId& object);
  // The same on a statement prepared with the text.
  static SqlClient::IRowPtr executePrepared(const SqlClient::IStatementPtr& statement, const std::string& query,
                                            std::int64_t objectVersion);

 private:
  static std::string assemble(const std::set<std::string>& selects, const std::set<std::string>& joins);
  static void collect(const PropertyComputer& computer, std::set<std::string>& selects, std::set<std::string>& joins);
};
