/*
 * Derives MAPI properties for stores, folders, messages and attachments, with one shared const
 * instance per property or small group of properties. A computer can work in two steps: a lookup
 * in the transaction's storages that needs no query, and a conversion of a query row into results.
 * The lookup leaves the value empty when a query is needed, while not found counts as an answer.
 * For the query, a computer supplies a column expression and any joins, written against an object
 * row aliased o; the row step reads columns by alias, so it needs the aliased form. Each appended
 * result carries a cache target, and nothing here writes to a cache.
 */
#include "dbserver/props/PropertyComputer.h"

#include <array>
#include <initializer_list>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "sqlclient/IRow.h"

namespace {

// A MAPI property tag holds the property id in its upper 16 bits and the value type in its lower
// 16. 0x0FFF0102 is id 0x0FFF with type 0x0102, binary. The type half of each tag has to agree
// with what the matching computer's getPropType returns and with the setter used for the value.
constexpr ULONG kEntryIdTag = 0x0FFF0102;
constexpr ULONG kLongTermEntryIdTag = 0x66700102;
// Type 0x000B is boolean. The boolean computers below still go through appendNumber, passing 1 or
// 0, so the tag alone tells a flag from a count.
constexpr ULONG kSubfoldersTag = 0x360A000B;
constexpr ULONG kContentChangedTag = 0xAF08000B;
constexpr ULONG kAccessTag = 0x0FF40003;
constexpr ULONG kAccessLevelTag = 0x0FF70003;
constexpr ULONG kObjectTypeTag = 0x0FFE0003;
constexpr ULONG kRecordKeyTag = 0x0FF90102;
constexpr ULONG kStoreRecordKeyTag = 0x0FFA0102;
constexpr ULONG kStoreEntryIdTag = 0x0FFB0102;
constexpr ULONG kMdbProviderTag = 0x34140102;
constexpr ULONG kProviderGuidTag = 0xAF270102;
// Both mask tags are served by PropStoreSupportMaskComputer from one column, and each is cached
// under its own tag.
constexpr ULONG kStoreSupportMaskTag = 0x340D0003;
constexpr ULONG kStoreUnicodeMaskTag = 0x340F0003;
constexpr ULONG kParentEntryIdTag = 0x0E090102;
constexpr ULONG kMappingSignatureTag = 0x0FF80102;
constexpr ULONG kDeletedTag = 0xAF01000B;
constexpr ULONG kObjectChangedTag = 0xAF260014;
constexpr ULONG kMessageSidTag = 0xAF000102;
constexpr ULONG kContentCountTag = 0x36020003;
constexpr ULONG kContentUnreadTag = 0x36030003;
constexpr ULONG kAssocContentCountTag = 0x36170003;
constexpr ULONG kMessageSizeTag = 0x0E080003;
constexpr ULONG kAttachSizeTag = 0x0E200003;
constexpr ULONG kParentDisplayTag = 0x0E05001F;
constexpr ULONG kLastModificationTimeTag = 0x30080040;
constexpr ULONG kOrphanFlagsTag = 0xAF120003;
constexpr ULONG kIsIpmSubtreeTag = 0xAF13000B;
constexpr ULONG kDeliveryTimeTag = 0x0E060040;
constexpr ULONG kSourceKeyTag = 0x65E00102;
// The two topic tags share id 0x0070 and differ only in type: 0x001F is Unicode text and 0x001E is
// 8-bit text. Requests for either are answered with the Unicode one.
constexpr ULONG kConversationTopicTag = 0x0070001F;
constexpr ULONG kConversationTopicTagA = 0x0070001E;
constexpr ULONG kNormalizedSubjectTag = 0x0E1D001F;
// The bare ids are the upper halves of the tags above, used with changePropId to turn a subject
// value into a topic value and back while its type stays as it is.
constexpr USHORT kNormalizedSubjectId = 0x0E1D;
constexpr USHORT kConversationTopicId = 0x0070;
constexpr ULONG kMailboxEmailTag = 0x3003001F;
constexpr ULONG kMailboxEmailTagA = 0x3003001E;
constexpr ULONG kPostponeTimeTag = 0xAF100040;
constexpr ULONG kSearchKeyTag = 0x300B0102;

// The short text column of a property row holds at most this many units; a text of
// this length may be the leading part of a longer value.
constexpr std::size_t kShortTextUnits = 255;

// Defines the alias ov that the parent entry id and parent display expressions refer to. A query
// that selects both may contain this join only once, because an alias cannot be defined twice in
// one from clause. The left join keeps objects without a parent row; their ov columns are then
// null.
const std::string kParentJoin = " left join object_as_parent_view ov on ov.parent_version = o.parent_version";

// Guards the start of a row step against a tag that belongs to another computer. The code after
// each call relies on raise not returning.
void requireTag(bool own, const ErrorLocation& where) {
  if (!own) where.raise(E_INVALIDARG);
}

// Callers dereference the result at once, so a null row has to end in the raise here. Computers
// that need no column never call this and accept a null row.
const SqlClient::IRowPtr& requireRow(const SqlClient::IRowPtr& row, const ErrorLocation& where) {
  if (!row) where.raise(E_INVALIDARG);
  return row;
}

// Fills both out strings for a computer with a single column. Any earlier content is overwritten,
// and the join becomes empty when none is given, so one computer's join cannot leak into the next
// one's output.
void assignExpression(bool withAlias, std::string& selectExpression, std::string& joinClause, const char* expression,
                      const char* alias, const std::string& join = {}) {
  selectExpression = expression;
  // The alias is appended as it stands and must bring its own "as". It also needs a leading space
  // when the expression ends in a name, since "o.softdeleted" followed by "as p_softdeleted" would
  // run together; after a closing parenthesis the space is optional.
  if (withAlias) selectExpression += alias;
  joinClause = join;
}

// Column reads answer true for a null column and then leave the out value untouched.
template <class T>
bool isNull(const SqlClient::IRowPtr& row, const char* column, T& out) {
  // Because a null leaves the out value alone, callers initialise it first. Those that ignore the
  // answer count on that initial value as the result for null.
  return row->Get(std::string(column), out);
}

// Used where a null column cannot occur in a consistent database. Callers carry on as if a value
// had been read, so this must not return.
void corrupt(const ErrorLocation& where, const char* text) { where.raise(MAPI_E_CORRUPT_STORE, toWString(text)); }

// The returned reference points into the vector and is valid only until the next element is added.
// The helpers below use it within the same statement and do not keep it.
ComputedPropValue& append(std::vector<ComputedPropValue>& results, std::uint32_t cacheTarget) {
  results.emplace_back();
  results.back().cacheTarget = cacheTarget;
  return results.back();
}

// Serves every fixed-size type here: counts, masks, booleans as 1 or 0, and times as 64-bit
// numbers. The tag decides how the number is to be understood.
void appendNumber(std::vector<ComputedPropValue>& results, void* parent, ULONG tag, std::int64_t number,
                  std::uint32_t cacheTarget) {
  append(results, cacheTarget).value.setNumeric(parent, tag, number, false, 0);
}

void appendBytes(std::vector<ComputedPropValue>& results, void* parent, ULONG tag, const std::string& bytes,
                 std::uint32_t cacheTarget) {
  append(results, cacheTarget).value.setBinary(parent, tag, bytes, false, 0, 0);
}

// The explicit string_view selects the narrow-text overload of setString; an overload taking
// UTF-16 text is used for the empty topic further down.
void appendText(std::vector<ComputedPropValue>& results, void* parent, ULONG tag, const std::string& utf8,
                std::uint32_t cacheTarget) {
  append(results, cacheTarget).value.setString(parent, tag, std::string_view(utf8), false, 0, 0);
}

// An absence is handed out but never marked for caching, so computers that append one here have it
// worked out again on the next request unless a storage already knows the answer.
void appendNotFound(std::vector<ComputedPropValue>& results, ULONG tag) {
  append(results, kNotCached).value.setNotFound(tag);
}

std::string guidBytes(const Guid& guid) { return guid.toBinary(); }

// The special storage's answer under the version: true when it gave one (a value or
// not found), which is then appended uncached.
bool appendFromSpecial(const SpecialStoragePtr& specialStorage, void* parent, DbCache::ObjectVersion version, ULONG tag,
                       std::vector<ComputedPropValue>& results) {
  // Without a special storage the caller goes on to its row or its description, exactly as when
  // the storage has no answer.
  if (!specialStorage) return false;
  PropTransferFormat value;
  specialStorage->getPropertyValue(parent, version, tag, 0, false, value, false);
  // Empty means the storage knows nothing about the property. Not found passes this test and ends
  // the computation, so the special storage can hide a value that the row would have given.
  if (value.state == PropTransferFormat::STATE_EMPTY) return false;
  append(results, kNotCached).value = value;
  return true;
}

// The store-level lookups without a query: the special storage under the requested tag,
// then the transaction's second storage under secondTag; not found there is a miss.
void storeLevelFromCaches(const SpecialStoragePtr& specialStorage, const TransactionStorages& storages, void* parent,
                          ULONG tag, ULONG secondTag, const ObjectReadInfo& object, bool readFlag,
                          PropTransferFormat& value, bool clientFlag) {
  value.reset();
  // The special storage sees the tag as requested, while the second storage below is asked for
  // secondTag. For a mailbox address request of 0x3003001E the first lookup uses that tag and the
  // second uses 0x3003001F.
  if (specialStorage) specialStorage->getPropertyValue(parent, object.store.version, tag, 0, false, value, false);
  // Not found from the special storage is final here, in line with appendFromSpecial in the row
  // step. Only the second storage's absence is turned into a miss.
  if (value.state != PropTransferFormat::STATE_EMPTY) return;
  value.reset();
  storages.secondStorage.getPropertyValue(parent, object.store.version, secondTag, 0, readFlag, value, clientFlag);
  // Resetting to empty makes the caller run the query. If the absence were kept, it would be
  // reported as the final answer without the row ever being read.
  if (value.state == PropTransferFormat::STATE_NOT_FOUND) value.reset();
}

// The object-level lookup while the cache is on; a cached absence is a miss unless
// absenceIsFinal. With the cache off the value stays empty.
void objectLevelFromCache(const TransactionStorages& storages, void* parent, ULONG cachedTag,
                          const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value, bool clientFlag,
                          bool absenceIsFinal) {
  value.reset();
  // The value has been reset by now, so a disabled cache looks the same as a miss and leads to the
  // query.
  if (DbCache::isCacheDisabled()) return;
  storages.storage.getPropertyValue(parent, object.object.version, cachedTag, 0, readFlag, value, clientFlag);
  // Computers whose row step can still give a value or a fresh answer pass false. Those that treat
  // a recorded absence as proof pass true and either report it or derive a value from it.
  if (!absenceIsFinal && value.state == PropTransferFormat::STATE_NOT_FOUND) value.reset();
}

std::int64_t fileTime(const FILETIME& time) { return fileTimeToInt64(time); }

}  // namespace

// ---- Base ------------------------------------------------------------------------

void PropertyComputer::getSelectExpression(bool, std::string&, std::string&) const {}

// Entry point for callers that hold a transaction. It dereferences both of the transaction's
// storages, so both must exist, and leaves the lookup itself to computeFromCaches, which computers
// with a cacheable or known answer override.
void PropertyComputer::computeWithoutQuery(const SpecialStoragePtr& specialStorage, DbTransaction& transaction,
                                           void* parent, ULONG tag, const ObjectReadInfo& object, bool readFlag,
                                           PropTransferFormat& value, bool clientFlag) const {
  computeFromCaches(specialStorage, TransactionStorages{*transaction.getStorage(), *transaction.getSecondStorage()},
                    parent, tag, object, readFlag, value, clientFlag);
}

void PropertyComputer::computeFromCaches(const SpecialStoragePtr&, const TransactionStorages&, void*, ULONG,
                                         const ObjectReadInfo&, bool, PropTransferFormat& value, bool) const {
  // The default is a miss. A computer that does not override this is always sent on to its row
  // step, even when it works from the description alone.
  value.reset();
}

// ---- From the description alone ------------------------------------------------------

const PropEntryIdComputer PropEntryIdComputer::instance;
USHORT PropEntryIdComputer::getPropType() const noexcept { return PT_BINARY; }
// Builds the entry id from the store id, the object type and the object id, unless the special
// storage holds an answer for this object version. Both accepted tags yield the same bytes, each
// under the tag that was asked for. The row is not looked at, and neither is it by the other
// computers in this section.
void PropEntryIdComputer::computeFromRow(const SpecialStoragePtr& specialStorage, const SqlClient::IRowPtr&,
                                         void* parent, ULONG tag, const ObjectReadInfo& object, bool,
                                         std::vector<ComputedPropValue>& results) const {
  requireTag(tag == kEntryIdTag || tag == kLongTermEntryIdTag, VESK_HERE("PropEntryIdComputer::computeFromRow"));
  if (appendFromSpecial(specialStorage, parent, object.object.version, tag, results)) return;
  const EntryId entryId =
      EntryId::fromComponents(object.store.id, static_cast<_ObjectType>(object.objectType), object.object.id);
  appendBytes(results, parent, tag, entryId.bytes(), kNotCached);
}

const PropAccessComputer PropAccessComputer::instance;
USHORT PropAccessComputer::getPropType() const noexcept { return PT_LONG; }
// A read-only object overrides the access mask of the description: with access 63 and readOnly set
// the result is 2, and with readOnly clear it is 63.
void PropAccessComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void* parent, ULONG tag,
                                        const ObjectReadInfo& object, bool,
                                        std::vector<ComputedPropValue>& results) const {
  requireTag(tag == kAccessTag, VESK_HERE("PropAccessComputer::computeFromRow"));
  appendNumber(results, parent, tag, object.readOnly ? 2 : object.access, kNotCached);
}

const PropAccessLevelComputer PropAccessLevelComputer::instance;
USHORT PropAccessLevelComputer::getPropType() const noexcept { return PT_LONG; }
// Reduces the same readOnly flag to a level, 0 when it is set and 1 otherwise. It has to stay in
// step with the access mask above, as both describe the same object.
void PropAccessLevelComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void* parent,
                                             ULONG tag, const ObjectReadInfo& object, bool,
                                             std::vector<ComputedPropValue>& results) const {
  requireTag(tag == kAccessLevelTag, VESK_HERE("PropAccessLevelComputer::computeFromRow"));
  appendNumber(results, parent, tag, object.readOnly ? 0 : 1, kNotCached);
}

const PropObjectTypeComputer PropObjectTypeComputer::instance;
USHORT PropObjectTypeComputer::getPropType() const noexcept { return PT_LONG; }
void PropObjectTypeComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void* parent,
                                            ULONG tag, const ObjectReadInfo& object, bool,
                                            std::vector<ComputedPropValue>& results) const {
  requireTag(tag == kObjectTypeTag, VESK_HERE("PropObjectTypeComputer::computeFromRow"));
  // The internal object type is not the number MAPI clients expect, so it is translated before it
  // is handed out. The entry id computer, by contrast, uses the internal type directly.
  appendNumber(results, parent, tag, objectTypeToMapiType(object.objectType), kNotCached);
}

const PropRecordKeyComputer PropRecordKeyComputer::instance;
USHORT PropRecordKeyComputer::getPropType() const noexcept { return PT_BINARY; }
// The record key is the plain GUID of the object, without the store or the type. The entry id
// combines all three.
void PropRecordKeyComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void* parent, ULONG tag,
                                           const ObjectReadInfo& object, bool,
                                           std::vector<ComputedPropValue>& results) const {
  requireTag(tag == kRecordKeyTag, VESK_HERE("PropRecordKeyComputer::computeFromRow"));
  appendBytes(results, parent, tag, guidBytes(object.object.id), kNotCached);
}

const PropStoreRecordKeyComputer PropStoreRecordKeyComputer::instance;
USHORT PropStoreRecordKeyComputer::getPropType() const noexcept { return PT_BINARY; }
// Takes the GUID of the store rather than of the object, so all objects of one store give the same
// key.
void PropStoreRecordKeyComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void* parent,
                                                ULONG tag, const ObjectReadInfo& object, bool,
                                                std::vector<ComputedPropValue>& results) const {
  requireTag(tag == kStoreRecordKeyTag, VESK_HERE("PropStoreRecordKeyComputer::computeFromRow"));
  appendBytes(results, parent, tag, guidBytes(object.store.id), kNotCached);
}

const PropSourceKeyComputer PropSourceKeyComputer::instance;
USHORT PropSourceKeyComputer::getPropType() const noexcept { return PT_BINARY; }
void PropSourceKeyComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void* parent, ULONG tag,
                                           const ObjectReadInfo& object, bool,
                                           std::vector<ComputedPropValue>& results) const {
  requireTag(tag == kSourceKeyTag, VESK_HERE("PropSourceKeyComputer::computeFromRow"));
  // The object GUID, then the store base as a 6-byte big-endian counter.
  std::string key = guidBytes(object.object.id);
  // The base has 32 bits, so it fills only the last four of the six counter bytes and the first
  // two stay zero. A base of 258, which is 0x0102, gives 00 00 00 00 01 02.
  const std::uint32_t base = object.object.storeBase;
  // Each cast to char keeps the lowest byte of the shifted value, so no masking is needed. The
  // bytes are placed by shifting, which makes the key independent of the machine's byte order.
  const std::array<char, 6> counter{0,
                                    0,
                                    static_cast<char>(base >> 24),
                                    static_cast<char>(base >> 16),
                                    static_cast<char>(base >> 8),
                                    static_cast<char>(base)};
  // The length is passed explicitly because the counter contains zero bytes; appending it as a C
  // string would stop at the first of them.
  key.append(counter.data(), counter.size());
  appendBytes(results, parent, tag, key, kNotCached);
}

const PropSearchKeyComputer PropSearchKeyComputer::instance;
USHORT PropSearchKeyComputer::getPropType() const noexcept { return PT_BINARY; }
// Gives the same bytes as the record key under a different tag.
void PropSearchKeyComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void* parent, ULONG tag,
                                           const ObjectReadInfo& object, bool,
                                           std::vector<ComputedPropValue>& results) const {
  requireTag(tag == kSearchKeyTag, VESK_HERE("PropSearchKeyComputer::computeFromRow"));
  appendBytes(results, parent, tag, guidBytes(object.object.id), kNotCached);
}

// ---- From the store row ------------------------------------------------------------

const PropStoreEntryIdComputer PropStoreEntryIdComputer::instance;
// The database function receives the object's version, although its result belongs to the store as
// a whole and is cached at that level by the row step.
void PropStoreEntryIdComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                   std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "(select val from computed_get_store_entry_id(o.object_version))", " as p_store_entry_id");
}
USHORT PropStoreEntryIdComputer::getPropType() const noexcept { return PT_BINARY; }
// The special storage is asked under the store's version, not the object's, because the value is
// the same for every object in the store. A null column is a legitimate absence here, unlike for
// the two provider GUIDs below.
void PropStoreEntryIdComputer::computeFromRow(const SpecialStoragePtr& specialStorage, const SqlClient::IRowPtr& row,
                                              void* parent, ULONG tag, const ObjectReadInfo& object, bool,
                                              std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropStoreEntryIdComputer::computeFromRow");
  requireTag(tag == kStoreEntryIdTag, where);
  if (appendFromSpecial(specialStorage, parent, object.store.version, kStoreEntryIdTag, results)) return;
  std::string bytes;
  // The row is demanded only after the special storage has had its turn, so a null row is accepted
  // whenever that storage answers.
  if (isNull(requireRow(row, where), "p_store_entry_id", bytes))
    appendNotFound(results, kStoreEntryIdTag);
  else
    appendBytes(results, parent, kStoreEntryIdTag, bytes, kCachedForStore);
}
// The requested tag and the cached tag are the same property here. A miss in both storages leaves
// the value empty, and the row step then asks the special storage once more before reading the
// column.
void PropStoreEntryIdComputer::computeFromCaches(const SpecialStoragePtr& specialStorage,
                                                 const TransactionStorages& storages, void* parent, ULONG tag,
                                                 const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                                                 bool clientFlag) const {
  storeLevelFromCaches(specialStorage, storages, parent, tag, kStoreEntryIdTag, object, readFlag, value, clientFlag);
}

const PropMdbProviderComputer PropMdbProviderComputer::instance;
// The subquery has no filter and stands as a single column value, so it relies on the store table
// holding one row.
void PropMdbProviderComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                  std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "(select mdb_guid from store)", "as p_mdb_guid");
}
USHORT PropMdbProviderComputer::getPropType() const noexcept { return PT_BINARY; }
void PropMdbProviderComputer::computeFromRow(const SpecialStoragePtr& specialStorage, const SqlClient::IRowPtr& row,
                                             void* parent, ULONG tag, const ObjectReadInfo& object, bool,
                                             std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropMdbProviderComputer::computeFromRow");
  requireTag(tag == kMdbProviderTag, where);
  if (appendFromSpecial(specialStorage, parent, object.store.version, tag, results)) return;
  std::string bytes;
  // Every store is expected to have this GUID, so a null is reported as a damaged store instead of
  // as an absent property.
  if (isNull(requireRow(row, where), "p_mdb_guid", bytes)) corrupt(where, "p_mdb_guid value is null");
  appendBytes(results, parent, tag, bytes, kCachedForStore);
}
void PropMdbProviderComputer::computeFromCaches(const SpecialStoragePtr& specialStorage,
                                                const TransactionStorages& storages, void* parent, ULONG tag,
                                                const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                                                bool clientFlag) const {
  storeLevelFromCaches(specialStorage, storages, parent, tag, kMdbProviderTag, object, readFlag, value, clientFlag);
}

const PropProviderGuidComputer PropProviderGuidComputer::instance;
// Follows the same pattern as the mdb GUID: one unfiltered value from the store table, a null
// treated as corruption, and the result cached for the store.
void PropProviderGuidComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                   std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "(select provider_guid from store)", "as p_provider_guid");
}
USHORT PropProviderGuidComputer::getPropType() const noexcept { return PT_BINARY; }
void PropProviderGuidComputer::computeFromRow(const SpecialStoragePtr& specialStorage, const SqlClient::IRowPtr& row,
                                              void* parent, ULONG tag, const ObjectReadInfo& object, bool,
                                              std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropProviderGuidComputer::computeFromRow");
  requireTag(tag == kProviderGuidTag, where);
  if (appendFromSpecial(specialStorage, parent, object.store.version, tag, results)) return;
  std::string bytes;
  if (isNull(requireRow(row, where), "p_provider_guid", bytes)) corrupt(where, "p_provider_guid value is null");
  appendBytes(results, parent, tag, bytes, kCachedForStore);
}
// A cached absence is a miss here as for all store-level values, so the row step gets to decide
// whether a missing GUID is an error.
void PropProviderGuidComputer::computeFromCaches(const SpecialStoragePtr& specialStorage,
                                                 const TransactionStorages& storages, void* parent, ULONG tag,
                                                 const ObjectReadInfo& object, bool readFlag, PropTransferFormat& value,
                                                 bool clientFlag) const {
  storeLevelFromCaches(specialStorage, storages, parent, tag, kProviderGuidTag, object, readFlag, value, clientFlag);
}

const PropStoreSupportMaskComputer PropStoreSupportMaskComputer::instance;
void PropStoreSupportMaskComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                       std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "(select val from computed_get_store_support_mask(o.object_version))", " as p_store_support_mask");
}
USHORT PropStoreSupportMaskComputer::getPropType() const noexcept { return PT_LONG; }
// One column answers both mask tags. The result keeps the requested tag, so asking for 0x340F0003
// yields the same number as 0x340D0003 but as a separate property.
void PropStoreSupportMaskComputer::computeFromRow(const SpecialStoragePtr& specialStorage,
                                                  const SqlClient::IRowPtr& row, void* parent, ULONG tag,
                                                  const ObjectReadInfo& object, bool,
                                                  std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropStoreSupportMaskComputer::computeFromRow");
  requireTag(tag == kStoreSupportMaskTag || tag == kStoreUnicodeMaskTag, where);
  if (appendFromSpecial(specialStorage, parent, object.store.version, tag, results)) return;
  // Read as a 64-bit number although the property is a 32-bit PT_LONG; setNumeric takes 64 bits
  // for every type.
  std::int64_t mask = 0;
  if (isNull(requireRow(row, where), "p_store_support_mask", mask))
    appendNotFound(results, tag);
  else
    appendNumber(results, parent, tag, mask, kCachedForStore);
}
void PropStoreSupportMaskComputer::computeFromCaches(const SpecialStoragePtr& specialStorage,
                                                     const TransactionStorages& storages, void* parent, ULONG tag,
                                                     const ObjectReadInfo& object, bool readFlag,
                                                     PropTransferFormat& value, bool clientFlag) const {
  // The requested tag is passed twice, so each mask is looked up under the tag it was cached with.
  // A fixed tag here would return the wrong property for the other mask.
  storeLevelFromCaches(specialStorage, storages, parent, tag, tag, object, readFlag, value, clientFlag);
}

const PropMappingSignatureComputer PropMappingSignatureComputer::instance;
void PropMappingSignatureComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                       std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "(select mapping_signature from store)",
                   " as p_mapping_signature");
}
USHORT PropMappingSignatureComputer::getPropType() const noexcept { return PT_BINARY; }
// Null is an ordinary outcome for the signature and becomes not found. That absence is not cached,
// so the column is read again next time.
void PropMappingSignatureComputer::computeFromRow(const SpecialStoragePtr& specialStorage,
                                                  const SqlClient::IRowPtr& row, void* parent, ULONG tag,
                                                  const ObjectReadInfo& object, bool,
                                                  std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropMappingSignatureComputer::computeFromRow");
  requireTag(tag == kMappingSignatureTag, where);
  if (appendFromSpecial(specialStorage, parent, object.store.version, tag, results)) return;
  std::string bytes;
  if (isNull(requireRow(row, where), "p_mapping_signature", bytes))
    appendNotFound(results, tag);
  else
    appendBytes(results, parent, tag, bytes, kCachedForStore);
}
void PropMappingSignatureComputer::computeFromCaches(const SpecialStoragePtr& specialStorage,
                                                     const TransactionStorages& storages, void* parent, ULONG tag,
                                                     const ObjectReadInfo& object, bool readFlag,
                                                     PropTransferFormat& value, bool clientFlag) const {
  storeLevelFromCaches(specialStorage, storages, parent, tag, tag, object, readFlag, value, clientFlag);
}

const PropMailboxEmailAddressComputer PropMailboxEmailAddressComputer::instance;
void PropMailboxEmailAddressComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                          std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "(select store_owner from store)", " as p_mailbox_owner");
}
// The type is Unicode even though the computer also accepts the 8-bit tag; the row step converts
// the tag to match.
USHORT PropMailboxEmailAddressComputer::getPropType() const noexcept { return PT_UNICODE; }
void PropMailboxEmailAddressComputer::computeFromRow(const SpecialStoragePtr& specialStorage,
                                                     const SqlClient::IRowPtr& row, void* parent, ULONG tag,
                                                     const ObjectReadInfo& object, bool,
                                                     std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropMailboxEmailAddressComputer::computeFromRow");
  requireTag(tag == kMailboxEmailTag || tag == kMailboxEmailTagA, where);
  if (appendFromSpecial(specialStorage, parent, object.store.version, tag, results)) return;
  std::string owner;
  // The answer is ignored on purpose: a null owner leaves the string empty, and an empty address
  // is returned and cached instead of not found.
  isNull(requireRow(row, where), "p_mailbox_owner", owner);
  // Rewrites the type half of the tag, so a request for 0x3003001E produces a value tagged
  // 0x3003001F. The cache therefore holds a single form for both requests.
  appendText(results, parent, CHANGE_PROP_TYPE(tag, PT_UNICODE), owner, kCachedForStore);
}
void PropMailboxEmailAddressComputer::computeFromCaches(const SpecialStoragePtr& specialStorage,
                                                        const TransactionStorages& storages, void* parent, ULONG tag,
                                                        const ObjectReadInfo& object, bool readFlag,
                                                        PropTransferFormat& value, bool clientFlag) const {
  // Looks in the second storage under the Unicode tag whatever form was requested, because that is
  // the only form the row step marks for caching.
  storeLevelFromCaches(specialStorage, storages, parent, tag, kMailboxEmailTag, object, readFlag, value, clientFlag);
}

// ---- From the object row -------------------------------------------------------------

const PropSubfoldersComputer PropSubfoldersComputer::instance;
// The flag is computed in the database for the given object version. It has no counterpart among
// the cached values, so it is asked for with each query.
void PropSubfoldersComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                 std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "(select val from computed_get_subfolders(o.object_version))", " as p_subfolders");
}
USHORT PropSubfoldersComputer::getPropType() const noexcept { return PT_BOOLEAN; }
void PropSubfoldersComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                            ULONG tag, const ObjectReadInfo&, bool,
                                            std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropSubfoldersComputer::computeFromRow");
  requireTag(tag == kSubfoldersTag, where);
  bool value = false;
  // The database function is expected to answer yes or no for any object, so a null means the data
  // is inconsistent and is not taken as "no subfolders".
  if (isNull(requireRow(row, where), "p_subfolders", value)) corrupt(where, "p_subfolders value is null");
  appendNumber(results, parent, tag, value ? 1 : 0, kNotCached);
}

const PropContentChangedComputer PropContentChangedComputer::instance;
void PropContentChangedComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                     std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "(select val from computed_get_content_changed(o.object_version))", " as p_content_changed");
}
USHORT PropContentChangedComputer::getPropType() const noexcept { return PT_BOOLEAN; }
// Works like the subfolders flag: computed by the database, an error on null, and left uncached.
void PropContentChangedComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                                ULONG tag, const ObjectReadInfo&, bool,
                                                std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropContentChangedComputer::computeFromRow");
  requireTag(tag == kContentChangedTag, where);
  bool value = false;
  if (isNull(requireRow(row, where), "p_content_changed", value)) corrupt(where, "p_content_changed value is null");
  appendNumber(results, parent, tag, value ? 1 : 0, kNotCached);
}

const PropParentEntryIdComputer PropParentEntryIdComputer::instance;
// Selects two columns, so the aliases are written into the text instead of being added by
// assignExpression. The row step needs both, as the parent's type decides how its id is chosen.
void PropParentEntryIdComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                    std::string& joinClause) const {
  selectExpression = withAlias ? "ov.parent_id as p_parent_id, ov.parent_type as p_parent_type" : "ov.parent_id";
  joinClause = kParentJoin;
}
USHORT PropParentEntryIdComputer::getPropType() const noexcept { return PT_BINARY; }
void PropParentEntryIdComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                               ULONG tag, const ObjectReadInfo& object, bool,
                                               std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropParentEntryIdComputer::computeFromRow");
  requireTag(tag == kParentEntryIdTag, where);
  std::string typeCode;
  // The parent comes through a left join, so an object without a parent row has a null type and
  // ends here with a corrupt store error.
  if (isNull(requireRow(row, where), "p_parent_type", typeCode)) corrupt(where, "p_parent_type value is null");
  _ObjectType parentType = objectTypeFromCode(typeCode);
  Guid parentId;
  // The rule applies only when the parent is the store and the object is a folder. A folder below
  // another folder, or any other object whose parent is the store, takes the type and id from the
  // row.
  if (parentType == otStore && object.objectType == otFolder) {
    // A folder directly under the store names itself as its parent.
    parentType = otFolder;
    // The parent id column is not read in this case. The result equals the folder's own entry id
    // as PropEntryIdComputer builds it, so a client walking up the tree can stop when an object is
    // its own parent.
    parentId = object.object.id;
  } else {
    // The row was already checked by requireRow above, so it can be used directly. A null id is
    // raised with the database error code, not with the corrupt store code used for the type.
    sqlClientUtils::getNotNull(row, "p_parent_id", parentId, VESK_E_DATABASE);
  }
  appendBytes(results, parent, tag, EntryId::fromComponents(object.store.id, parentType, parentId).bytes(), kNotCached);
}

const PropDeletedComputer PropDeletedComputer::instance;
// The flag is a plain column of the object row, so neither a subquery nor a join is needed. It is
// left uncached by the row step.
void PropDeletedComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                              std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "o.softdeleted", " as p_softdeleted");
}
USHORT PropDeletedComputer::getPropType() const noexcept { return PT_BOOLEAN; }
void PropDeletedComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                         ULONG tag, const ObjectReadInfo&, bool,
                                         std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropDeletedComputer::computeFromRow");
  requireTag(tag == kDeletedTag, where);
  bool value = false;
  if (isNull(requireRow(row, where), "p_softdeleted", value)) corrupt(where, "p_softdeleted is null");
  appendNumber(results, parent, tag, value ? 1 : 0, kNotCached);
}

const PropObjectChangedComputer PropObjectChangedComputer::instance;
// The database function merges the four change columns of the object row into one 64-bit number,
// which is passed on without being interpreted here.
void PropObjectChangedComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                    std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "changes_combine(o.props_changed, o.has_moved, o.is_new, o.nested_changed)", " as p_object_changed");
}
USHORT PropObjectChangedComputer::getPropType() const noexcept { return PT_I8; }
void PropObjectChangedComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                               ULONG tag, const ObjectReadInfo&, bool,
                                               std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropObjectChangedComputer::computeFromRow");
  requireTag(tag == kObjectChangedTag, where);
  std::int64_t value = 0;
  if (isNull(requireRow(row, where), "p_object_changed", value)) corrupt(where, "p_object_changed is null");
  appendNumber(results, parent, tag, value, kNotCached);
}

const PropMessageSidComputer PropMessageSidComputer::instance;
// The join must be a left join: most of the query's rows would otherwise depend on a sid row
// existing, and an object without one would vanish from the result instead of giving a null.
void PropMessageSidComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                 std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "osid.sid", " as p_sid",
                   " left join sid osid on osid.object_version = o.object_version");
}
USHORT PropMessageSidComputer::getPropType() const noexcept { return PT_BINARY; }
void PropMessageSidComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                            ULONG tag, const ObjectReadInfo&, bool,
                                            std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropMessageSidComputer::computeFromRow");
  requireTag(tag == kMessageSidTag, where);
  std::string sid;
  // A null means that no sid is recorded, which is normal. Only a sid that exists is marked for
  // the object's cache.
  if (isNull(requireRow(row, where), "p_sid", sid))
    appendNotFound(results, tag);
  else
    appendBytes(results, parent, tag, sid, kCachedForObject);
}
void PropMessageSidComputer::computeFromCaches(const SpecialStoragePtr&, const TransactionStorages& storages,
                                               void* parent, ULONG, const ObjectReadInfo& object, bool readFlag,
                                               PropTransferFormat& value, bool clientFlag) const {
  // A cached absence counts as a miss, so the row is consulted before the property is reported as
  // not found.
  objectLevelFromCache(storages, parent, kMessageSidTag, object, readFlag, value, clientFlag, false);
}

const PropContentCountComputer PropContentCountComputer::instance;
// Always selects all three counts, so one joined row can serve whichever of the three tags is
// asked for. Folder counts are matched by folder version, and the left join gives null counts for
// an object without such a row.
void PropContentCountComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                   std::string& joinClause) const {
  selectExpression = withAlias ? "fcount.content_count as p_content_count, fcount.unread_count as p_unread_count, "
                                 "fcount.assoc_count as p_assoc_count"
                               : "fcount.content_count, fcount.unread_count, fcount.assoc_count";
  joinClause = " left join folder_counts fcount on fcount.folder_version = o.object_version";
}
USHORT PropContentCountComputer::getPropType() const noexcept { return PT_LONG; }
void PropContentCountComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                              ULONG tag, const ObjectReadInfo&, bool,
                                              std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropContentCountComputer::computeFromRow");
  // The tag picks the column and doubles as the validity check, in place of requireTag. 0x36030003
  // reads p_unread_count, for example, while an unlisted tag leaves the pointer null and raises
  // with the tag in the message.
  const char* column = tag == kContentCountTag        ? "p_content_count"
                       : tag == kContentUnreadTag     ? "p_unread_count"
                       : tag == kAssocContentCountTag ? "p_assoc_count"
                                                      : nullptr;
  if (column == nullptr) where.raiseFormatted(E_INVALIDARG, "Property tag %08x is not a content count", tag);
  std::int32_t count = 0;
  // Names the column in the error, since three different ones can be missing. A null also occurs
  // when the left join found no counts row, so a missing row is an error and is not read as zero.
  if (isNull(requireRow(row, where), column, count)) where.raiseFormatted(MAPI_E_CORRUPT_STORE, "%s is null", column);
  appendNumber(results, parent, tag, count, kNotCached);
}

const PropMessageSizeComputer PropMessageSizeComputer::instance;
void PropMessageSizeComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                  std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "(select val from computed_get_message_size(o.object_version))", " as p_message_size");
}
USHORT PropMessageSizeComputer::getPropType() const noexcept { return PT_LONG; }
// The size is read as a signed 32-bit number to fit PT_LONG. Null is an error, so an empty message
// has to come back from the database as a number.
void PropMessageSizeComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                             ULONG tag, const ObjectReadInfo&, bool,
                                             std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropMessageSizeComputer::computeFromRow");
  requireTag(tag == kMessageSizeTag, where);
  std::int32_t size = 0;
  if (isNull(requireRow(row, where), "p_message_size", size)) corrupt(where, "p_message_size value is null");
  appendNumber(results, parent, tag, size, kNotCached);
}

const PropAttachSizeComputer PropAttachSizeComputer::instance;
// Prefers a size stored with the attachment and computes one only when none is stored. Property
// 3616 is 0x0E20 and type 3 is PT_LONG, which together make kAttachSizeTag; mv_index 0 limits the
// subquery to one value.
void PropAttachSizeComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                 std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "coalesce((select p.number from property_by_version_bare_view p where p.object_version = "
                   "o.object_version and p.prop_id = 3616 and p.prop_type = 3 and p.mv_index = 0), (select val from "
                   "computed_get_attach_size(o.object_version)))",
                   " as p_attach_size");
}
USHORT PropAttachSizeComputer::getPropType() const noexcept { return PT_LONG; }
void PropAttachSizeComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                            ULONG tag, const ObjectReadInfo&, bool,
                                            std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropAttachSizeComputer::computeFromRow");
  requireTag(tag == kAttachSizeTag, where);
  std::int32_t size = 0;
  // Coalesce is null only if the stored and the computed size are both missing, and that is
  // treated as corruption.
  if (isNull(requireRow(row, where), "p_attach_size", size)) corrupt(where, "p_attach_size value is null");
  appendNumber(results, parent, tag, size, kNotCached);
}

const PropParentDisplayComputer PropParentDisplayComputer::instance;
// Reads a text property of the parent, not of the object: 12289 is 0x3001, the MAPI display name,
// and type 31 is 0x1F, Unicode. The subquery refers to ov.parent_version, so the expression is
// valid only together with the parent join.
void PropParentDisplayComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                    std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "(select string from property_by_version_bare_view where object_version = ov.parent_version and "
                   "prop_id = 12289 and prop_type = 31)",
                   " as p_parent_display", kParentJoin);
}
USHORT PropParentDisplayComputer::getPropType() const noexcept { return PT_UNICODE; }
void PropParentDisplayComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                               ULONG tag, const ObjectReadInfo&, bool,
                                               std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropParentDisplayComputer::computeFromRow");
  requireTag(tag == kParentDisplayTag, where);
  std::string text;
  // Reached both when the object has no parent row and when the parent has no such text; the two
  // cannot be told apart from the column.
  if (isNull(requireRow(row, where), "p_parent_display", text)) corrupt(where, "p_parent_display value is null");
  appendText(results, parent, tag, text, kNotCached);
}

const PropEmbeddedLastModificationTimeComputer PropEmbeddedLastModificationTimeComputer::instance;
// Property 12296 is 0x3008 and type 64 is 0x40, so this fetches the stored form of
// kLastModificationTimeTag from the number column.
void PropEmbeddedLastModificationTimeComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                                   std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "(select number from property_by_version_bare_view where object_version = o.object_version and "
                   "prop_id = 12296 and prop_type = 64)",
                   " as p_mod_time");
}
USHORT PropEmbeddedLastModificationTimeComputer::getPropType() const noexcept { return PT_SYSTIME; }
void PropEmbeddedLastModificationTimeComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row,
                                                              void* parent, ULONG tag, const ObjectReadInfo& object,
                                                              bool, std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropEmbeddedLastModificationTimeComputer::computeFromRow");
  requireTag(tag == kLastModificationTimeTag, where);
  // A time in the description wins over the stored one, and zero stands for "not given". When it
  // is given, the function returns before requireRow, so a null row is acceptable in that case.
  if (const std::int64_t known = fileTime(object.lastModificationTime); known != 0) {
    appendNumber(results, parent, tag, known, kNotCached);
    return;
  }
  std::int64_t time = 0;
  if (isNull(requireRow(row, where), "p_mod_time", time))
    appendNotFound(results, tag);
  else
    appendNumber(results, parent, tag, time, kNotCached);
}
void PropEmbeddedLastModificationTimeComputer::computeFromCaches(const SpecialStoragePtr&,
                                                                 const TransactionStorages& storages, void* parent,
                                                                 ULONG tag, const ObjectReadInfo& object, bool readFlag,
                                                                 PropTransferFormat& value, bool clientFlag) const {
  // An absence is kept apart from a miss, because the two go different ways below: an absence may
  // be filled from the description, while a miss must lead to the query.
  objectLevelFromCache(storages, parent, kLastModificationTimeTag, object, readFlag, value, clientFlag, true);
  // Returns for a cached value as well as for a miss. The description's time is therefore used
  // here only against a recorded absence; after a miss the row step applies it.
  if (value.state != PropTransferFormat::STATE_NOT_FOUND) return;
  // If the description has no time either, the value stays not found and no query follows.
  if (const std::int64_t known = fileTime(object.lastModificationTime); known != 0) {
    value.reset();
    value.setNumeric(parent, tag, known, false, 0);
  }
}

const PropOrphanFlagsComputer PropOrphanFlagsComputer::instance;
// The expression takes nothing from the object row, so every row of a query carries the same
// flags.
void PropOrphanFlagsComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                  std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "(select val from computed_get_orphan_flags)",
                   " as p_orphan_flags");
}
USHORT PropOrphanFlagsComputer::getPropType() const noexcept { return PT_LONG; }
void PropOrphanFlagsComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                             ULONG tag, const ObjectReadInfo&, bool,
                                             std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropOrphanFlagsComputer::computeFromRow");
  requireTag(tag == kOrphanFlagsTag, where);
  std::int32_t flags = 0;
  // Having no flags is expressed as the number 0, so a null is not accepted as "none" and raises
  // an error.
  if (isNull(requireRow(row, where), "p_orphan_flags", flags)) corrupt(where, "p_orphan_flags value is null");
  appendNumber(results, parent, tag, flags, kNotCached);
}

const PropIsIpmSubtreeComputer PropIsIpmSubtreeComputer::instance;
void PropIsIpmSubtreeComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                   std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "o.ipm_location", " as p_is_ipm_subtree");
}
USHORT PropIsIpmSubtreeComputer::getPropType() const noexcept { return PT_BOOLEAN; }
void PropIsIpmSubtreeComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                              ULONG tag, const ObjectReadInfo&, bool,
                                              std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropIsIpmSubtreeComputer::computeFromRow");
  requireTag(tag == kIsIpmSubtreeTag, where);
  std::int32_t location = 0;
  // A null is deliberately ignored: location stays 0 and the answer is false.
  isNull(requireRow(row, where), "p_is_ipm_subtree", location);
  // Only location 1 counts as inside the subtree. A location of 2 gives 0, just as 0 or null does,
  // so a change in the column's coding must be reflected here.
  appendNumber(results, parent, tag, location == 1 ? 1 : 0, kCachedForObject);
}
void PropIsIpmSubtreeComputer::computeFromCaches(const SpecialStoragePtr&, const TransactionStorages& storages,
                                                 void* parent, ULONG, const ObjectReadInfo& object, bool readFlag,
                                                 PropTransferFormat& value, bool clientFlag) const {
  // The row step always produces a value, so a recorded absence carries no information for this
  // property and is treated as a miss.
  objectLevelFromCache(storages, parent, kIsIpmSubtreeTag, object, readFlag, value, clientFlag, false);
}

const PropMessageDeliveryTimeComputer PropMessageDeliveryTimeComputer::instance;
void PropMessageDeliveryTimeComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                          std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "o.delivery_time", " as p_delivery_time");
}
USHORT PropMessageDeliveryTimeComputer::getPropType() const noexcept { return PT_SYSTIME; }
void PropMessageDeliveryTimeComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row,
                                                     void* parent, ULONG tag, const ObjectReadInfo&, bool,
                                                     std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropMessageDeliveryTimeComputer::computeFromRow");
  requireTag(tag == kDeliveryTimeTag, where);
  // Null is tested on its own first, so that a missing delivery time becomes not found and is
  // never confused with a stored time of zero.
  if (requireRow(row, where)->IsNull(std::string("p_delivery_time"))) {
    appendNotFound(results, tag);
    return;
  }
  std::int64_t time = 0;
  // The column is known to be non-null at this point, which is why the answer is not checked.
  isNull(row, "p_delivery_time", time);
  appendNumber(results, parent, tag, time, kCachedForObject);
}
void PropMessageDeliveryTimeComputer::computeFromCaches(const SpecialStoragePtr&, const TransactionStorages& storages,
                                                        void* parent, ULONG, const ObjectReadInfo& object,
                                                        bool readFlag, PropTransferFormat& value,
                                                        bool clientFlag) const {
  // A recorded absence is accepted as final, so a message known to have no delivery time is
  // reported as not found without a query.
  objectLevelFromCache(storages, parent, kDeliveryTimeTag, object, readFlag, value, clientFlag, true);
}

const PropConversationTopicComputer PropConversationTopicComputer::instance;
// The topic is derived from the normalized subject: 3613 is 0x0E1D and type 31 is 0x1F, which make
// kNormalizedSubjectTag. The row step and the cache step both translate between the two
// properties.
void PropConversationTopicComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                        std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause,
                   "(select string from property_by_version_bare_view where object_version = o.object_version and "
                   "prop_id = 3613 and prop_type = 31)",
                   " as p_conv_topic");
}
USHORT PropConversationTopicComputer::getPropType() const noexcept { return PT_UNICODE; }
// One read can append two results: the topic that was asked for, not cached, and the normalized
// subject it came from, marked for the object's cache. A later request finds the subject there and
// derives the topic again, so callers must not assume that a computer returns exactly one result.
void PropConversationTopicComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row,
                                                   void* parent, ULONG tag, const ObjectReadInfo&, bool,
                                                   std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropConversationTopicComputer::computeFromRow");
  requireTag(tag == kConversationTopicTag || tag == kConversationTopicTagA, where);
  const ULONG topicTag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  std::string text;
  if (isNull(requireRow(row, where), "p_conv_topic", text)) {
    // No normalized subject: an empty topic, and nothing known about the subject
    // itself, so nothing is cached for it.
    appendText(results, parent, topicTag, text, kNotCached);
    return;
  }
  appendText(results, parent, topicTag, text, kNotCached);
  // The column is the short form of the normalized subject: a text that fills it may
  // be the leading part of a longer one and is cached as such.
  ComputedPropValue subject = results.back();
  // Changes only the id, so 0x0070001F becomes 0x0E1D001F and the text stays the same.
  subject.value.changePropId(kNormalizedSubjectId);
  // A subject of 254 units is taken as complete, while one of 255 is marked as truncated even if
  // it happens to end exactly there. Without the mark, a shortened subject would later pass for
  // the whole text.
  if (subject.value.state == PropTransferFormat::STATE_VALUE && subject.value.length >= kShortTextUnits)
    subject.value.isTruncated = 1;
  subject.cacheTarget = kCachedForObject;
  results.push_back(subject);
}
void PropConversationTopicComputer::computeFromCaches(const SpecialStoragePtr&, const TransactionStorages& storages,
                                                      void* parent, ULONG, const ObjectReadInfo& object, bool readFlag,
                                                      PropTransferFormat& value, bool clientFlag) const {
  objectLevelFromCache(storages, parent, kNormalizedSubjectTag, object, readFlag, value, clientFlag, true);
  // The cache knows that there is no normalized subject, which means an empty topic, not a missing
  // one. This matches what the row step returns for a null column.
  if (value.state == PropTransferFormat::STATE_NOT_FOUND) {
    value.reset();
    value.setString(parent, kConversationTopicTag, std::u16string_view(), false, 0, 0);
  } else if (value.state != PropTransferFormat::STATE_EMPTY) {
    // Turns the cached subject into the topic by changing its id from 0x0E1D to 0x0070. An empty
    // value skips both branches and stays a miss, so the caller still runs the query.
    value.changePropId(kConversationTopicId);
  }
}

const PropPostponeTimeComputer PropPostponeTimeComputer::instance;
// The property is answered from the object's soft-delete time, a plain column of the object row.
void PropPostponeTimeComputer::getSelectExpression(bool withAlias, std::string& selectExpression,
                                                   std::string& joinClause) const {
  assignExpression(withAlias, selectExpression, joinClause, "o.softdelete_time", " as p_softdelete_time");
}
USHORT PropPostponeTimeComputer::getPropType() const noexcept { return PT_SYSTIME; }
void PropPostponeTimeComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr& row, void* parent,
                                              ULONG tag, const ObjectReadInfo&, bool,
                                              std::vector<ComputedPropValue>& results) const {
  const ErrorLocation where = VESK_HERE("PropPostponeTimeComputer::computeFromRow");
  requireTag(tag == kPostponeTimeTag, where);
  std::int64_t time = 0;
  // A null is ignored and time stays 0, so an object without this time gets a cached value of
  // zero. The delivery time computer handles the same case differently and reports not found.
  isNull(requireRow(row, where), "p_softdelete_time", time);
  appendNumber(results, parent, tag, time, kCachedForObject);
}
void PropPostponeTimeComputer::computeFromCaches(const SpecialStoragePtr&, const TransactionStorages& storages,
                                                 void* parent, ULONG, const ObjectReadInfo& object, bool readFlag,
                                                 PropTransferFormat& value, bool clientFlag) const {
  // Since the row step answers with a number even for null, a recorded absence is not accepted as
  // the answer and leads to the query.
  objectLevelFromCache(storages, parent, kPostponeTimeTag, object, readFlag, value, clientFlag, false);
}

// ---- Without a computer --------------------------------------------------------------

const FakePropComputer FakePropComputer::instance;
// PT_ERROR is the type MAPI uses for a property that could not be returned, which fits a computer
// that never yields a value.
USHORT FakePropComputer::getPropType() const noexcept { return PT_ERROR; }
// Stands in where a tag has no computer of its own. It accepts any tag, needs no row and never
// raises for the tag, so a request for an unsupported property gets not found instead of failing.
void FakePropComputer::computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void*, ULONG tag,
                                      const ObjectReadInfo&, bool, std::vector<ComputedPropValue>& results) const {
  appendNotFound(results, tag);
}
void FakePropComputer::computeFromCaches(const SpecialStoragePtr&, const TransactionStorages&, void*, ULONG tag,
                                         const ObjectReadInfo&, bool, PropTransferFormat& value, bool) const {
  // Sets not found, unlike the base version, which leaves the value empty. The caller therefore
  // has its final answer and needs no query.
  value.reset();
  value.setNotFound(tag);
}

#undef VESK_BASE_SELECT
#undef VESK_BASE_CACHES
