#pragma once
// NamedPropsManagerCache: the named properties of one profile (a property set with a
// string name or a numeric LID) mapped to the 16-bit property identifiers of its tags
// and back. The mapping lives in the common database's table named_property and is
// shared by every store of the profile; the cache mirrors the whole table in two
// indexes, loaded once by the first query and afterwards kept up to date by its own
// inserts. An identifier it has handed out keeps its meaning for the cache's life.
//
// Names are exact: two names that differ in any UTF-16 code unit are two properties, in
// the indexes (ordered by code units) and in the table (keyed by the name's UTF-8 bytes).
//
// Tags made here carry type 0 (PT_UNSPECIFIED): the identifier in the high 16 bits;
// callers add the type they need. A name that cannot be resolved gets 0x0000000A
// (PT_ERROR). Generated identifiers begin at 0x8000, skip the presets' 0xAF00 to 0xAF36
// and end at 0xFFFF.
//
// Result arrays are task memory and belong to the caller on success: a tag array is one
// root; a name array is two roots (free it with NameIdArrays' freeMapiNameIdArray).
//
// Every query and the preset insertion hold the cache's lock for their whole length,
// database work included; the lock is taken before the owner's pools lock.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ErrorReporter.h"
#include "common/Guid.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "dbserver/db/DbUpdaterNames.h"
#include "dbserver/db/NamedPropKey.h"
#include "dbserver/db/NamedPropsCacheOwner.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/IStatement.h"

class DbTransaction;
struct _DbError;

class NamedPropsManagerCache : public DbUpdaterNames {
 public:
  using PropId = ULONG;
  // The rows a transaction stored, by identifier.
  using InsertedRows = std::map<PropId, NamedPropKey>;

  static constexpr PropId kFirstGeneratedId = 0x8000;
  static constexpr PropId kLastId = 0xFFFF;
  static constexpr PropId kFirstPresetId = 0xAF00;
  static constexpr PropId kLastPresetId = 0xAF36;

  // A new, unloaded cache of the owner's profile. E_OUTOFMEMORY when it cannot be made;
  // the profile log's failure to give its log or a logger's creation failure as their
  // HRESULTs.
  static boost::shared_ptr<NamedPropsManagerCache> create(NamedPropsCacheOwner* owner);
  ~NamedPropsManagerCache() override;

  NamedPropsManagerCache(const NamedPropsManagerCache&) = delete;
  NamedPropsManagerCache& operator=(const NamedPropsManagerCache&) = delete;

  // ---- Queries: each answers an HRESULT and never throws. Failures are logged and
  // recorded for getLastError; the out parameters are then left unchanged.

  // One tag per entry. With create, names the table lacks are stored (in key order, in
  // one transaction). Malformed entries (a name with an unpaired surrogate among them,
  // which UTF-8 cannot hold) and names that stay unknown get PT_ERROR and make the
  // answer MAPI_W_ERRORS_RETURNED. E_POINTER for null arguments, E_INVALIDARG for an
  // empty array.
  HRESULT getIdsFromNames(const _MAPINAMEID_ARRAY* names, bool create, SPropTagArray** tags) noexcept;
  // One entry per tag (by its identifier; the type is ignored); an unknown identifier or
  // a kind not asked for gives a null entry and MAPI_W_ERRORS_RETURNED.
  HRESULT getNamesFromIds(const SPropTagArray* tags, bool includeIds, bool includeStrings,
                          _MAPINAMEID_ARRAY** names) noexcept;
  // Every name of the kinds asked for: of one set (null: all sets), its string names in
  // name order and then its LIDs in LID order; of all sets, in identifier order.
  HRESULT getAllNames(const GUID* propertySet, bool includeIds, bool includeStrings, SPropTagArray** tags,
                      _MAPINAMEID_ARRAY** names) noexcept;
  // The last error recorded for the HRESULT; errors are kept per profile.
  HRESULT getLastError(HRESULT hr, _DbError** out) noexcept;
  ErrorReporter& errorReporter() noexcept { return errorReporter_; }

  // ---- For the schema updater

  // Inserts, with their fixed identifiers and on the caller's read-write transaction of
  // the common database, the preset blocks that a database at the stored preset
  // version lacks (negative: all). A preset whose name the table holds under another
  // row has that row replaced while the cache is unloaded; the names that so moved from
  // a generated identifier are answered. Raises on failure; does not commit, except
  // retaining when the cache is loaded, whose indexes then take the new rows.
  std::vector<DbIdentifierMove> insertPresetNamedProps(DbTransaction& transaction, int storedVersion) override;
  // The tag of the set's LID, without creating it; empty when the table has none.
  std::vector<ULONG> getIdsFromNumericName(const Guid& propertySet, LONG id) override;

  // A wide name whose buffer holds 8-bit ANSI text beginning "PR_RIM" (at least four
  // code units long) is decoded from the ANSI code page; other names stay as they are.
  static void fixPackedAnsiName(std::u16string& name);

 private:
  class Creator;
  struct SetIds {
    std::map<std::u16string, PropId> names;
    std::map<std::int32_t, PropId> lids;
  };

  explicit NamedPropsManagerCache(NamedPropsCacheOwner* owner);

  void loadAllData();
  std::optional<PropId> find(const NamedPropKey& key) const;
  SqlClient::IStatementPtr prepareInsert(DbTransaction& transaction, bool withFixedId);
  // Stores the key (with the fixed identifier when given) and enters it in `inserted`;
  // false when the table's unique key refuses it. With a fixed identifier and a delete
  // transaction, the row of the key is replaced while the cache is unloaded; a replaced
  // row under another identifier is added to `moves`.
  bool insertNewProperty(DbTransaction& transaction, const SqlClient::IStatementPtr& statement, const NamedPropKey& key,
                         InsertedRows& inserted, const PropId* fixedId, DbTransaction* deleteTransaction,
                         std::vector<DbIdentifierMove>* moves);
  bool deleteProperty(const NamedPropKey& key, DbTransaction& transaction);
  void addInserted(const InsertedRows& inserted);
  // The identifiers of the rows holding the key.
  std::vector<PropId> lookUpRows(DbTransaction& transaction, const NamedPropKey& key);
  // The generator's current value (the last identifier drawn).
  std::int64_t peekGenerator(DbTransaction& transaction);
  // Whether the generator's next value may be used for the key: it is moved past the
  // presets' range, and a value beyond 0xFFFF is refused and recorded.
  bool prepareGeneratedId(DbTransaction& transaction, const NamedPropKey& key, std::int64_t& current);
  void refuseIdentifier(const NamedPropKey& key, std::int64_t next);
  void createNames(const std::vector<NamedPropKey>& keys);

  NamedPropsCacheOwner* const owner_;
  boost::shared_ptr<ILogger> logger_;
  ErrorReporter errorReporter_;
  std::map<Guid, SetIds> idsBySet_;          // guarded by lock_
  std::map<PropId, NamedPropKey> keysById_;  // guarded by lock_
  bool loaded_ = false;                      // guarded by lock_
  CLock lock_;
};

namespace detail {
// A MAPINAMEID of the key chained to `parent` (task memory), with its GUID and name
// (fixed when packed ANSI) chained too. E_POINTER "nameIdPtr == NULL" without `out`.
void newMapiNameId(const NamedPropKey& key, MAPINAMEID** out, void* parent);
}  // namespace detail
