#pragma once
// Computed properties: values never stored as property rows of the object, derived from
// the description of the object, from columns of the object table, the store row, views
// and selectable procedures of the store database, or from another stored property.
//
// Each computed property has one stateless computer shared by every object kind that
// names it. A computer answers four questions:
//   getSelectExpression  what it adds to the one-row computed query of an object version
//                        (a select expression and a join clause, both possibly empty)
//   getPropType          the MAPI type of its value
//   computeFromRow       the value from that row (empty when no query ran) or from the
//                        description alone
//   computeWithoutQuery  whether the caches answer without a query: a value left
//                        STATE_EMPTY must come from the query, any other is final
//                        (computeFromCaches with the transaction's two storages)
//
// Store-level values (store entry id, providers, support masks, mapping signature,
// mailbox owner) are cached once per store version in the transaction's second storage
// and may be supplied by a connection's special storage, which answers first.
// Object-level values come from the transaction's storage only while the cache is on.
//
// A tag that is not the computer's own, or an empty row where the computer reads it,
// raises E_INVALIDARG; a null column that the database guarantees raises
// MAPI_E_CORRUPT_STORE.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "dbserver/props/ObjectReadInfo.h"
#include "dbserver/props/PropTransferFormat.h"
#include "sqlclient/Pointers.h"

class DbTransaction;

namespace DbCache {
class Storage;
}

// Where the property accessor caches a computed value after the read.
enum CacheTarget : std::uint32_t {
  kNotCached = 0,
  // The transaction's second storage, under the store's object version.
  kCachedForStore = 1,
  // The transaction's storage, under the object's own version.
  kCachedForObject = 2,
};

struct ComputedPropValue {
  PropTransferFormat value;
  std::uint32_t cacheTarget = kNotCached;
};

// The two cache storages of a transaction as the computers read them.
struct TransactionStorages {
  DbCache::Storage& storage;
  DbCache::Storage& secondStorage;
};

using SpecialStoragePtr = boost::shared_ptr<DbCache::Storage>;

class PropertyComputer {
 public:
  // Assigns the select expression (with its alias when asked) and the join clause (text
  // beginning with a blank); the base leaves both untouched.
  virtual void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const;
  virtual USHORT getPropType() const noexcept = 0;
  // Appends the value of the canonical tag to results. The read flag is not used.
  virtual void computeFromRow(const SpecialStoragePtr& specialStorage, const SqlClient::IRowPtr& row, void* parent,
                              ULONG tag, const ObjectReadInfo& object, bool readFlag,
                              std::vector<ComputedPropValue>& results) const = 0;
  // The read flag (truncated values answer) and the client flag (values deleted on a
  // client connection are hidden) go unchanged to the lookups in the transaction's
  // storages.
  void computeWithoutQuery(const SpecialStoragePtr& specialStorage, DbTransaction& transaction, void* parent, ULONG tag,
                           const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                           bool clientFlag) const;
  // computeWithoutQuery on the storages themselves. The base empties the value.
  virtual void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages,
                                 void* parent, ULONG tag, const ObjectReadInfo& object, bool readFlag,
                                 PropTransferFormat& value, bool clientFlag) const;

 protected:
  PropertyComputer() = default;
  ~PropertyComputer() = default;
};

#define VESK_DECLARE_COMPUTER(Name)                                                                                    \
  class Name final : public PropertyComputer {                                                                         \
   public:                                                                                                             \
    static const Name instance;                                                                                        \
    void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;   \
    USHORT getPropType() const noexcept override;                                                                      \
    void computeFromRow(const SpecialStoragePtr& specialStorage, const SqlClient::IRowPtr& row, void* parent,          \
                        ULONG tag, const ObjectReadInfo& object, bool readFlag,                                        \
                        std::vector<ComputedPropValue>& results) const override;                                       \
    void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent, \
                           ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,          \
                           bool clientFlag) const override;                                                            \
  }

// From the description alone.
VESK_DECLARE_COMPUTER(PropEntryIdComputer);
VESK_DECLARE_COMPUTER(PropAccessComputer);
VESK_DECLARE_COMPUTER(PropAccessLevelComputer);
VESK_DECLARE_COMPUTER(PropObjectTypeComputer);
VESK_DECLARE_COMPUTER(PropRecordKeyComputer);
VESK_DECLARE_COMPUTER(PropStoreRecordKeyComputer);
VESK_DECLARE_COMPUTER(PropSourceKeyComputer);
VESK_DECLARE_COMPUTER(PropSearchKeyComputer);
// From the store row.
VESK_DECLARE_COMPUTER(PropStoreEntryIdComputer);
VESK_DECLARE_COMPUTER(PropMdbProviderComputer);
VESK_DECLARE_COMPUTER(PropProviderGuidComputer);
VESK_DECLARE_COMPUTER(PropStoreSupportMaskComputer);
VESK_DECLARE_COMPUTER(PropMappingSignatureComputer);
VESK_DECLARE_COMPUTER(PropMailboxEmailAddressComputer);
// From the object row, its joins and the store's procedures.
VESK_DECLARE_COMPUTER(PropSubfoldersComputer);
VESK_DECLARE_COMPUTER(PropContentChangedComputer);
VESK_DECLARE_COMPUTER(PropParentEntryIdComputer);
VESK_DECLARE_COMPUTER(PropDeletedComputer);
VESK_DECLARE_COMPUTER(PropObjectChangedComputer);
VESK_DECLARE_COMPUTER(PropMessageSidComputer);
VESK_DECLARE_COMPUTER(PropContentCountComputer);
VESK_DECLARE_COMPUTER(PropMessageSizeComputer);
VESK_DECLARE_COMPUTER(PropAttachSizeComputer);
VESK_DECLARE_COMPUTER(PropParentDisplayComputer);
VESK_DECLARE_COMPUTER(PropEmbeddedLastModificationTimeComputer);
VESK_DECLARE_COMPUTER(PropOrphanFlagsComputer);
VESK_DECLARE_COMPUTER(PropIsIpmSubtreeComputer);
VESK_DECLARE_COMPUTER(PropMessageDeliveryTimeComputer);
VESK_DECLARE_COMPUTER(PropConversationTopicComputer);
VESK_DECLARE_COMPUTER(PropPostponeTimeComputer);
// The computer of every property id without one: the not-found value.
VESK_DECLARE_COMPUTER(FakePropComputer);

#undef VESK_DECLARE_COMPUTER
