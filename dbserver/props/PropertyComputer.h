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

#include "dbserver/db/ObjectReadInfo.h"
#include "dbserver/db/PropTransferFormat.h"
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

// What every computer declares: its instance, its type and its values from the row. A
// computer that adds to the query or answers from the caches declares that beside it.
#define VESK_COMPUTER_BASICS(Name)                                                                                     \
 public:                                                                                                               \
  static const Name instance;                                                                                          \
  USHORT getPropType() const noexcept override;                                                                        \
  void computeFromRow(const SpecialStoragePtr& specialStorage, const SqlClient::IRowPtr& row, void* parent, ULONG tag, \
                      const ObjectReadInfo& object, bool readFlag, std::vector<ComputedPropValue>& results)            \
      const override

// From the description alone.
class PropEntryIdComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropEntryIdComputer);
};
class PropAccessComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropAccessComputer);
};
class PropAccessLevelComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropAccessLevelComputer);
};
class PropObjectTypeComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropObjectTypeComputer);
};
class PropRecordKeyComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropRecordKeyComputer);
};
class PropStoreRecordKeyComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropStoreRecordKeyComputer);
};
class PropSourceKeyComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropSourceKeyComputer);
};
class PropSearchKeyComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropSearchKeyComputer);
};
// From the store row.
class PropStoreEntryIdComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropStoreEntryIdComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropMdbProviderComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropMdbProviderComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropProviderGuidComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropProviderGuidComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropStoreSupportMaskComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropStoreSupportMaskComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropMappingSignatureComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropMappingSignatureComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropMailboxEmailAddressComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropMailboxEmailAddressComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
// From the object row, its joins and the store's procedures.
class PropSubfoldersComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropSubfoldersComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropContentChangedComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropContentChangedComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropParentEntryIdComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropParentEntryIdComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropDeletedComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropDeletedComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropObjectChangedComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropObjectChangedComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropMessageSidComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropMessageSidComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropContentCountComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropContentCountComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropMessageSizeComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropMessageSizeComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropAttachSizeComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropAttachSizeComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropParentDisplayComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropParentDisplayComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropEmbeddedLastModificationTimeComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropEmbeddedLastModificationTimeComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropOrphanFlagsComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropOrphanFlagsComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
};
class PropIsIpmSubtreeComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropIsIpmSubtreeComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropMessageDeliveryTimeComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropMessageDeliveryTimeComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropConversationTopicComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropConversationTopicComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
class PropPostponeTimeComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(PropPostponeTimeComputer);
  void getSelectExpression(bool withAlias, std::string& selectExpression, std::string& joinClause) const override;
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};
// The computer of every property id without one: the not-found value.
class FakePropComputer final : public PropertyComputer {
  VESK_COMPUTER_BASICS(FakePropComputer);
  void computeFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                         ULONG tag, const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                         bool clientFlag) const override;
};

#undef VESK_COMPUTER_BASICS
