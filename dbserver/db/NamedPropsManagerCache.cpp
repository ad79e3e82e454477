/*
 * Keeps the named properties of a profile in memory, from key to identifier and back, over the
 * table named_property. A query takes the lock, loads the whole table on first use and answers
 * from the two maps; getIdsFromNames may first create missing names in a transaction of its own.
 * New rows enter the maps only after their commit, so memory does not run ahead of the table. The
 * loading and storing helpers take no lock and count on the caller holding it. The HRESULT queries
 * turn exceptions into codes, while getIdsFromNumericName and insertPresetNamedProps let them
 * through.
 */
#include "dbserver/db/NamedPropsManagerCache.h"

#include <boost/make_shared.hpp>
#include <new>
#include <set>
#include <string_view>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/StrUtils.h"
#include "config/Log/Logger.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/NameIdArrays.h"
#include "dbserver/db/PresetNamedProps.h"
#include "dbserver/db/ProfileLog.h"
#include "dbserver/db/SqlClientUtils.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"
#include "sqlclient/Exception.h"

#define CACHE_HERE(function) (ErrorLocation{kSource, __LINE__, function})
#define CACHE_WARNING_HERE(function) (SeverityErrorLocation{kSource, __LINE__, function, logSeverity::warning})

namespace {

constexpr const char* kSource = "NamedPropsManagerCache";
constexpr int kUniqueKeyViolation = 335544665;
// The tag with identifier 0 and type PT_ERROR: the answer for a name without an identifier, and in
// getIdsFromNames also the mark of an entry to skip.
constexpr ULONG kErrorTag = PT_ERROR;

const std::string& selectAllSql() {
  static const std::string sql = "select id, guid, property_name, property_id from named_property order by guid";
  return sql;
}
// The identifier is parameter 4, so that bindKey can fill 1 to 3 in either form. Both return the
// id, drawn or given, as column 1.
const std::string& insertSql(bool withFixedId) {
  static const std::string generated =
      "insert into named_property (guid, property_name, property_id) values (?, ?, ?) returning id";
  static const std::string fixed =
      "insert into named_property (guid, property_name, property_id, id) values (?, ?, ?, ?) returning id";
  return withFixedId ? fixed : generated;
}
// Names are found by their key, the UTF-8 bytes of the name (the text's collation holds
// some distinct names equal).
const std::string& lookUpSql(bool string) {
  static const std::string byName =
      "select id from named_property where guid = ? and property_name_key = ? and property_id is null";
  static const std::string byLid =
      "select id from named_property where guid = ? and property_name is null and property_id = ?";
  return string ? byName : byLid;
}
const std::string& deleteSql(bool string) {
  static const std::string byName =
      "delete from named_property where guid = ? and property_name_key = ? and property_id is null";
  static const std::string byLid =
      "delete from named_property where guid = ? and property_name is null and property_id = ?";
  return string ? byName : byLid;
}
const std::string& deleteByIdSql() {
  static const std::string sql = "delete from named_property where id = ?";
  return sql;
}
const std::string& generatorPeekSql() {
  static const std::string sql = "select gen_id(GEN_NAMED_PROPERTY_ID, 0) from rdb$database";
  return sql;
}
const std::string& generatorStepSql() {
  static const std::string sql = "select gen_id(GEN_NAMED_PROPERTY_ID, cast(? as bigint)) from rdb$database";
  return sql;
}

// Puts the identifier in the upper 16 bits and leaves the type 0: 0x8005 becomes 0x80050000. A
// larger identifier such as 0x18005 would give the same tag, hence the limit kLastId.
ULONG tagOf(NamedPropsManagerCache::PropId id) { return id << 16; }

// The name of a MAPINAMEID up to its terminating zero.
std::u16string nameOf(const WCHAR* text) { return std::u16string(text); }

// The key of a valid entry; the name fixed when it is packed ANSI.
NamedPropKey keyOf(const MAPINAMEID& entry) {
  if (entry.ulKind == MNID_ID) return NamedPropKey::numeric(Guid(*entry.lpguid), entry.Kind.lID);
  std::u16string name = nameOf(entry.Kind.lpwstrName);
  NamedPropsManagerCache::fixPackedAnsiName(name);
  return NamedPropKey::string(Guid(*entry.lpguid), std::move(name));
}

// Whether UTF-8, the form in which names are stored, holds the name: every surrogate is
// one of a pair. A name with a lone surrogate would come back from the table as another
// name, so it is never stored.
bool fitsUtf8(std::u16string_view name) noexcept {
  // The pair D83D DE00 passes and the extra step skips its low half; D83D at the end, or DE00
  // without a high half before it, fails.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!utf::isSurrogate(name[i])) continue;
    if (!utf::isHighSurrogate(name[i]) || i + 1 == name.size() || !utf::isLowSurrogate(name[i + 1])) return false;
    ++i;
  }
  return true;
}

std::string keyText(const NamedPropKey& key) {
  if (key.isString()) return key.guid.toString() + " \"" + utf::utf16ToUtf8(key.name) + "\"";
  return key.guid.toString() + " " + std::to_string(key.lid);
}

// Binds the key's set, name and LID to parameters 1 to 3.
void bindKey(const SqlClient::IStatementPtr& statement, const NamedPropKey& key) {
  // Both 2 and 3 are set for each key, because the statement is used again and would otherwise
  // keep a value of the key before.
  sqlClientUtils::setParam(statement, 1, key.guid);
  if (key.isString()) {
    sqlClientUtils::setParam(statement, 2, utf::utf16ToUtf8(key.name));
    sqlClientUtils::setParam(statement, 3, sqlClientUtils::NullParam{});
  } else {
    sqlClientUtils::setParam(statement, 2, sqlClientUtils::NullParam{});
    sqlClientUtils::setParam(statement, 3, std::int32_t{key.lid});
  }
}

// A name array header with `count` entries; the pointer array only for entries.
NameIdArrayHolder allocNameArray(ULONG count) {
  const MapiAllocFunctions& memory = MapiAlloc::taskMemoryFunctions();
  NameIdArrayHolder names;
  InternalMapiAlloc::allocMapiNameIdArray(names.out(), memory);
  if (count > 0) InternalMapiAlloc::allocMapiNameIdPtrArray(&names->names, count, nullptr, memory);
  names->count = count;
  return names;
}

using TagArrayHolder = MapiBufferHolder<SPropTagArray>;

TagArrayHolder allocTagArray(ULONG count) {
  TagArrayHolder tags(MapiAlloc::taskMemoryFunctions().freeBuffer);
  MapiAlloc::allocSPropTagArray(tags.out(), count, nullptr);
  return tags;
}

}  // namespace

namespace detail {

// Builds one MAPINAMEID from a key, its GUID and text chained to `parent`, so that freeing the
// parent's root frees them too. `out` is written last, so a failure on the way leaves it as it
// was.
void newMapiNameId(const NamedPropKey& key, MAPINAMEID** out, void* parent) {
  if (out == nullptr) ErrorLocation{kSource, __LINE__, "detail::newMapiNameId"}.raise(E_POINTER, L"nameIdPtr == NULL");
  const MapiAllocFunctions& memory = MapiAlloc::taskMemoryFunctions();
  MAPINAMEID* name = nullptr;
  InternalMapiAlloc::allocMapiNameId(&name, parent, memory);
  InternalMapiAlloc::copyGuid(&key.guid.get(), &name->lpguid, parent, memory);
  if (key.isString()) {
    name->ulKind = MNID_STRING;
    std::u16string text = key.name;
    NamedPropsManagerCache::fixPackedAnsiName(text);
    MapiAlloc::copyStringW(text, &name->Kind.lpwstrName, parent);
  } else {
    name->ulKind = MNID_ID;
    name->Kind.lID = key.lid;
  }
  *out = name;
}

}  // namespace detail

// Gives make_shared a public constructor to call.
class NamedPropsManagerCache::Creator final : public NamedPropsManagerCache {
 public:
  explicit Creator(NamedPropsCacheOwner* owner) : NamedPropsManagerCache(owner) {}
};

boost::shared_ptr<NamedPropsManagerCache> NamedPropsManagerCache::create(NamedPropsCacheOwner* owner) {
  if (owner == nullptr) CACHE_HERE("NamedPropsManagerCache::create").raise(E_INVALIDARG);
  try {
    return boost::make_shared<Creator>(owner);
  } catch (const std::bad_alloc&) {
    CACHE_HERE("NamedPropsManagerCache::create").raise(E_OUTOFMEMORY);
  }
}

NamedPropsManagerCache::NamedPropsManagerCache(NamedPropsCacheOwner* owner) : owner_(owner) {
  ComPtr<ILog> log;
  HRESULT hr = owner_->getProfileLog().getLog(log.put());
  if (FAILED(hr)) ErrorLocation{kSource, __LINE__, "detail::getLog"}.raise(hr);
  hr = createLogger(logger_, log);
  if (FAILED(hr)) CACHE_HERE("NamedPropsManagerCache::NamedPropsManagerCache").raise(hr);
}

NamedPropsManagerCache::~NamedPropsManagerCache() = default;

// Repairs a name whose ANSI bytes were packed two to a UTF-16 unit, low byte first: the units 5250
// 525F 4D49 hold the bytes PR_RIM, so such a name is widened again from its bytes. A second pass
// leaves it alone, since its bytes now start 50 00 52 00. Loading and queries both build their
// keys from repaired names; otherwise the same name would not be found.
void NamedPropsManagerCache::fixPackedAnsiName(std::u16string& name) {
  if (name.size() < 4) return;
  std::string bytes;
  bytes.reserve(2 * name.size());
  for (char16_t unit : name) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  if (bytes.compare(0, 6, "PR_RIM") != 0) return;
  name = utf::wideToUtf16(strUtils::toWide(bytes));
}

// ---- Loading and looking up

void NamedPropsManagerCache::loadAllData() {
  if (loaded_) return;
  // loaded_ is set only after the last row. A load that fails halfway leaves it false, so the next
  // call empties the maps and starts afresh.
  idsBySet_.clear();
  keysById_.clear();
  DbTransaction transaction(owner_->getCommonDbConnection(true), DbTransactionKind::readOnly);
  auto statement = transaction.prepare(selectAllSql());
  statement->Execute();
  SqlClient::IRowPtr row;
  while (statement->Fetch(row)) {
    std::int32_t id = 0;
    Guid guid;
    sqlClientUtils::getNotNull(row, "id", id, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(row, "guid", guid, VESK_E_DATABASE);
    const bool hasName = !row->IsNull("property_name");
    if (!hasName && row->IsNull("property_id")) {
      CACHE_HERE("NamedPropsManagerCache::loadAllData")
          .raise(VESK_E_DATABASE, L"Both columns PROPERTY_NAME and PROPERTY_ID in SELECT result are NULL");
    }
    const PropId propId = static_cast<PropId>(id);
    if (hasName) {
      std::string text;
      row->Get("property_name", text);
      std::u16string name = utf::utf8ToUtf16(text);
      fixPackedAnsiName(name);
      idsBySet_[guid].names[name] = propId;
      keysById_[propId] = NamedPropKey::string(guid, std::move(name));
    } else {
      std::int32_t lid = 0;
      row->Get("property_id", lid);
      idsBySet_[guid].lids[lid] = propId;
      keysById_[propId] = NamedPropKey::numeric(guid, lid);
    }
  }
  loaded_ = true;
}

// Looks the key up among its set's names or LIDs, in memory only: nullopt means not in the loaded
// maps. loadAllData must have run before, with the lock held.
std::optional<NamedPropsManagerCache::PropId> NamedPropsManagerCache::find(const NamedPropKey& key) const {
  const auto set = idsBySet_.find(key.guid);
  if (set == idsBySet_.end()) return std::nullopt;
  if (key.isString()) {
    const auto found = set->second.names.find(key.name);
    if (found != set->second.names.end()) return found->second;
  } else {
    const auto found = set->second.lids.find(key.lid);
    if (found != set->second.lids.end()) return found->second;
  }
  return std::nullopt;
}

// ---- Storing

SqlClient::IStatementPtr NamedPropsManagerCache::prepareInsert(DbTransaction& transaction, bool withFixedId) {
  return transaction.prepare(insertSql(withFixedId));
}

std::vector<NamedPropsManagerCache::PropId> NamedPropsManagerCache::lookUpRows(DbTransaction& transaction,
                                                                               const NamedPropKey& key) {
  auto statement = transaction.prepare(lookUpSql(key.isString()));
  sqlClientUtils::setParam(statement, 1, key.guid);
  if (key.isString()) {
    sqlClientUtils::setParam(statement, 2, utf::utf16ToUtf8(key.name));
  } else {
    sqlClientUtils::setParam(statement, 2, std::int32_t{key.lid});
  }
  statement->Execute();
  std::vector<PropId> ids;
  while (statement->Fetch()) {
    std::int32_t id = 0;
    statement->Get(1, id);
    ids.push_back(static_cast<PropId>(id));
  }
  statement->Close();
  return ids;
}

std::int64_t NamedPropsManagerCache::peekGenerator(DbTransaction& transaction) {
  auto peek = transaction.prepare(generatorPeekSql());
  peek->Execute();
  std::int64_t current = 0;
  if (peek->Fetch()) peek->Get(1, current);
  peek->Close();
  return current;
}

// Makes sure that the identifier the next insert draws is usable. `current` is the last one drawn;
// when the next would fall among the presets, the generator is stepped over them. Were the presets
// 100 to 199 and current 120, the step would be 79, the generator would stand at 199 and the next
// insert would draw 200. False means that the next one lies past kLastId.
bool NamedPropsManagerCache::prepareGeneratedId(DbTransaction& transaction, const NamedPropKey& key,
                                                std::int64_t& current) {
  if (current + 1 >= kFirstPresetId && current + 1 <= kLastPresetId) {
    auto step = transaction.prepare(generatorStepSql());
    step->Set(1, static_cast<std::int64_t>(kLastPresetId) - current);
    step->Execute();
    if (step->Fetch()) step->Get(1, current);
    step->Close();
  }
  if (current + 1 > kLastId) {
    refuseIdentifier(key, current + 1);
    return false;
  }
  return true;
}

// Running out of identifiers is logged and kept for getLastError but not raised, so the other
// names of the same call still get their answers.
void NamedPropsManagerCache::refuseIdentifier(const NamedPropKey& key, std::int64_t next) {
  static constexpr const char* kFunction = "NamedPropsManagerCache::insertNewProperty";
  const std::wstring text = safeFormat(
      L"No property identifier is left for the named property %s: the next one would be 0x%x", keyText(key), next);
  if (logger_ && logger_->isEnabled(logSeverity::error, logFacility::database))
    logger_->log(logSeverity::error, logFacility::database, kSource, __LINE__, kFunction, text,
                 MAPI_E_NOT_ENOUGH_RESOURCES);
  errorReporter_.setLastError(MAPI_E_NOT_ENOUGH_RESOURCES, kFunction, text.c_str());
}

// Inserts one key and notes the row in `inserted`, for the caller to add to the maps after the
// commit. Without `fixedId` the database draws the identifier, and a duplicate gives false. With
// `fixedId` and `deleteTransaction` a duplicate is deleted and the insert run once more; a key
// stored as 0x9001 and fixed as 0x8005 then adds the move from 0x9001 to 0x8005.
bool NamedPropsManagerCache::insertNewProperty(DbTransaction& transaction, const SqlClient::IStatementPtr& statement,
                                               const NamedPropKey& key, InsertedRows& inserted, const PropId* fixedId,
                                               DbTransaction* deleteTransaction, std::vector<DbIdentifierMove>* moves) {
  if (fixedId != nullptr) statement->Set(4, static_cast<std::int32_t>(*fixedId));
  bindKey(statement, key);
  try {
    statement->Execute();
  } catch (const SqlClient::SQLException& error) {
    if (error.EngineCode() != kUniqueKeyViolation) throw;
    if (fixedId == nullptr || deleteTransaction == nullptr) return false;
    // The rows replaced, whose identifiers the stores' values still carry.
    const std::vector<PropId> replaced = loaded_ ? std::vector<PropId>() : lookUpRows(*deleteTransaction, key);
    // The identifiers had to be read before this delete, which removes them from the table. With
    // the maps loaded it refuses, and the stored row stays as it is.
    if (!deleteProperty(key, *deleteTransaction)) return false;
    // The second try passes no delete transaction, so another duplicate ends in false instead of
    // deleting and trying without end.
    const bool stored = insertNewProperty(transaction, statement, key, inserted, fixedId, nullptr, nullptr);
    if (stored && moves != nullptr) {
      for (PropId id : replaced)
        if (id != *fixedId)
          moves->push_back(DbIdentifierMove{static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(*fixedId)});
    }
    return stored;
  }
  if (statement->IsNull(1)) {
    CACHE_HERE("NamedPropsManagerCache::insertNewProperty").raise(VESK_E_DATABASE, L"Column ID from INSERT is NULL");
  }
  std::int32_t id = 0;
  statement->Get(1, id);
  const PropId propId = static_cast<PropId>(id);
  // prepareGeneratedId only predicted the identifier, so the one really drawn is checked too. The
  // row goes in the same transaction, before a commit could keep it.
  if (propId > kLastId) {
    // Drawn past the end meanwhile: the tag would wrap onto another property.
    sqlClientUtils::bindAndExecute(transaction.prepare(deleteByIdSql()), id);
    refuseIdentifier(key, propId);
    return false;
  }
  inserted[propId] = key;
  return true;
}

// Refuses once the maps are loaded, for they would go on holding the deleted row. A database error
// counts as not deleted and is not passed on. A key without a row still gives true.
bool NamedPropsManagerCache::deleteProperty(const NamedPropKey& key, DbTransaction& transaction) {
  if (loaded_) return false;
  try {
    auto statement = transaction.prepare(deleteSql(key.isString()));
    if (key.isString()) {
      sqlClientUtils::bindAndExecute(statement, key.guid, utf::utf16ToUtf8(key.name));
    } else {
      sqlClientUtils::bindAndExecute(statement, key.guid, std::int32_t{key.lid});
    }
  } catch (const SqlClient::SQLException&) {
    return false;
  }
  return true;
}

void NamedPropsManagerCache::addInserted(const InsertedRows& inserted) {
  // All identifiers enter keysById_ before any enters idsBySet_, so a failure between the two does
  // not leave getAllNames an identifier for which keysById_.at has no key.
  for (const auto& [id, key] : inserted) keysById_.emplace(id, key);
  for (const auto& [id, key] : inserted) {
    SetIds& set = idsBySet_[key.guid];
    if (key.isString()) {
      set.names[key.name] = id;
    } else {
      set.lids[key.lid] = id;
    }
  }
}

// Stores the missing keys in one transaction. A key that is refused, or turns out to be stored
// already, is left out, and the caller notices when looking it up again.
void NamedPropsManagerCache::createNames(const std::vector<NamedPropKey>& keys) {
  DbTransaction transaction(owner_->getCommonDbConnection(true), DbTransactionKind::readWrite);
  const auto statement = prepareInsert(transaction, false);
  InsertedRows inserted;
  // The generator's value while it is known: the last identifier drawn, unless an
  // insert failed after drawing one.
  std::optional<std::int64_t> current;
  for (const NamedPropKey& key : keys) {
    if (!current) current = peekGenerator(transaction);
    if (!prepareGeneratedId(transaction, key, *current)) continue;
    if (insertNewProperty(transaction, statement, key, inserted, nullptr, nullptr, nullptr)) {
      // The largest identifier inserted is the last one drawn, because the generator only grows.
      current = inserted.rbegin()->first;
    } else {
      // A failed insert may have drawn a number or not, so the value is read afresh for the next
      // key.
      current.reset();
    }
  }
  // If the commit throws, the maps stay without these keys and do not hand out identifiers the
  // table lacks.
  transaction.commit();
  addInserted(inserted);
}

// ---- Queries

HRESULT NamedPropsManagerCache::getIdsFromNames(const _MAPINAMEID_ARRAY* names, bool create,
                                                SPropTagArray** tags) noexcept {
  // Works in passes: bad entries are marked with kErrorTag, missing names are collected and
  // created, then the other slots are looked up. `tags` is written only on success, in the order
  // of the entries; one error among them makes the result MAPI_W_ERRORS_RETURNED.
  static constexpr const char* kFunction = "NamedPropsManagerCache::getIdsFromNames";
  try {
    if (names == nullptr || tags == nullptr) CACHE_HERE(kFunction).raise(E_POINTER, L"NULL pointer passed as argument");
    if (names->count == 0) CACHE_WARNING_HERE(kFunction).raise(E_INVALIDARG, L"Called with propCount = 0");
    // Held to the end, so that no other call on this cache can create the same names between the
    // lookup and the insert.
    CLockGuard guard(lock_);
    loadAllData();
    TagArrayHolder result = allocTagArray(names->count);

    const bool warn = logger_ && logger_->isEnabled(logSeverity::warning, logFacility::database);
    const auto warning = [&](const std::wstring& text) {
      if (warn) logger_->log(logSeverity::warning, logFacility::database, kSource, __LINE__, kFunction, text, S_OK);
    };
    std::set<NamedPropKey> toCreate;
    for (ULONG i = 0; i < names->count; ++i) {
      // The order of the tests matters: keyOf reads the GUID and the text, so both are checked for
      // null first. A missing pointer array counts as an array of null entries.
      const MAPINAMEID* entry = names->names == nullptr ? nullptr : names->names[i];
      const int index = static_cast<int>(i);
      if (entry == nullptr) {
        warning(safeFormat(L"The mapiNameIdArray[%d] is NULL", index));
      } else if (entry->lpguid == nullptr) {
        warning(safeFormat(L"The mapiNameIdArray[%d]->lpguid is NULL", index));
      } else if (entry->ulKind == MNID_STRING && entry->Kind.lpwstrName == nullptr) {
        warning(safeFormat(L"mapiNameIdArray[%d]->Kind.lpwstrName is NULL.", index));
      } else if (entry->ulKind != MNID_ID && entry->ulKind != MNID_STRING) {
        warning(safeFormat(L"mapiNameIdArray[%d]->ulKind is %d: neither string nor ID", index,
                           static_cast<int>(entry->ulKind)));
      } else if (entry->ulKind == MNID_STRING && !fitsUtf8(keyOf(*entry).name)) {
        warning(safeFormat(L"mapiNameIdArray[%d]->Kind.lpwstrName holds an unpaired surrogate", index));
      } else {
        continue;
      }
      result->aulPropTag[i] = kErrorTag;
    }
    if (create) {
      for (ULONG i = 0; i < names->count; ++i) {
        if (result->aulPropTag[i] == kErrorTag) continue;
        NamedPropKey key = keyOf(*names->names[i]);
        // The set drops repeats, so a name given twice in one call is inserted once and both
        // entries get the same tag.
        if (!find(key)) toCreate.insert(std::move(key));
      }
    }
    if (!toCreate.empty()) createNames(std::vector<NamedPropKey>(toCreate.begin(), toCreate.end()));

    bool warnings = false;
    for (ULONG i = 0; i < names->count; ++i) {
      if (result->aulPropTag[i] == kErrorTag) {
        warnings = true;
        continue;
      }
      // The error tag goes in first and stays when the name is unknown or could not be stored.
      result->aulPropTag[i] = kErrorTag;
      if (const auto id = find(keyOf(*names->names[i]))) {
        result->aulPropTag[i] = tagOf(*id);
      } else {
        warnings = true;
      }
    }
    *tags = result.release();
    return warnings ? MAPI_W_ERRORS_RETURNED : S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, &errorReporter_, error, kSource, __LINE__, kFunction);
  }
}

HRESULT NamedPropsManagerCache::getNamesFromIds(const SPropTagArray* tags, bool includeIds, bool includeStrings,
                                                _MAPINAMEID_ARRAY** names) noexcept {
  // Looks up the upper 16 bits and ignores the type: 0x8005001F and 0x80050000 both ask for
  // 0x8005. An entry that is unknown, or of a kind not asked for, gets no name and turns the
  // result into MAPI_W_ERRORS_RETURNED.
  static constexpr const char* kFunction = "NamedPropsManagerCache::getNamesFromIds";
  try {
    if (tags == nullptr || names == nullptr) CACHE_HERE(kFunction).raise(E_POINTER, L"NULL pointer passed as argument");
    if (tags->cValues == 0) {
      CACHE_WARNING_HERE(kFunction).raise(E_INVALIDARG, L"Empty PropTagArray passed as argument");
    }
    CLockGuard guard(lock_);
    loadAllData();
    NameIdArrayHolder result = allocNameArray(tags->cValues);
    bool warnings = false;
    for (ULONG i = 0; i < tags->cValues; ++i) {
      const auto found = keysById_.find(tags->aulPropTag[i] >> 16);
      const bool wanted = found != keysById_.end() && (found->second.isString() ? includeStrings : includeIds);
      if (wanted) {
        detail::newMapiNameId(found->second, &result->names[i], result->names);
      } else {
        warnings = true;
      }
    }
    *names = result.release();
    return warnings ? MAPI_W_ERRORS_RETURNED : S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, &errorReporter_, error, kSource, __LINE__, kFunction);
  }
}

HRESULT NamedPropsManagerCache::getAllNames(const GUID* propertySet, bool includeIds, bool includeStrings,
                                            SPropTagArray** tags, _MAPINAMEID_ARRAY** names) noexcept {
  // Gives two arrays in step: the name at index i belongs to the tag at index i. A null
  // `propertySet` means all sets; an unknown set, or neither kind asked for, gives empty arrays
  // and S_OK.
  static constexpr const char* kFunction = "NamedPropsManagerCache::getAllNames";
  try {
    if (tags == nullptr || names == nullptr) CACHE_HERE(kFunction).raise(E_POINTER, L"NULL pointer passed as argument");
    CLockGuard guard(lock_);
    loadAllData();
    std::vector<PropId> ids;
    if (includeIds || includeStrings) {
      if (propertySet != nullptr) {
        const auto set = idsBySet_.find(Guid(*propertySet));
        if (set != idsBySet_.end()) {
          if (includeStrings)
            for (const auto& [name, id] : set->second.names) ids.push_back(id);
          if (includeIds)
            for (const auto& [lid, id] : set->second.lids) ids.push_back(id);
        }
      } else {
        for (const auto& [id, key] : keysById_)
          if (key.isString() ? includeStrings : includeIds) ids.push_back(id);
      }
    }
    const ULONG count = static_cast<ULONG>(ids.size());
    // Both results stay in their holders until the last step that can throw is done, so the caller
    // gets both arrays or neither.
    TagArrayHolder tagResult = allocTagArray(count);
    NameIdArrayHolder nameResult = allocNameArray(count);
    for (ULONG i = 0; i < count; ++i) {
      tagResult->aulPropTag[i] = tagOf(ids[i]);
      detail::newMapiNameId(keysById_.at(ids[i]), &nameResult->names[i], nameResult->names);
    }
    *tags = tagResult.release();
    *names = nameResult.release();
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, &errorReporter_, error, kSource, __LINE__, kFunction);
  }
}

HRESULT NamedPropsManagerCache::getLastError(HRESULT hr, _DbError** out) noexcept {
  return errorReporter_.getLastError(hr, out);
}

// Gives at most one tag, and an empty vector for an unknown LID.
std::vector<ULONG> NamedPropsManagerCache::getIdsFromNumericName(const Guid& propertySet, LONG id) {
  CLockGuard guard(lock_);
  loadAllData();
  if (const auto found = find(NamedPropKey::numeric(propertySet, id))) return {tagOf(*found)};
  return {};
}

// ---- Presets

std::vector<DbIdentifierMove> NamedPropsManagerCache::insertPresetNamedProps(DbTransaction& transaction,
                                                                             int storedVersion) {
  // Stores the preset blocks whose threshold lies above `storedVersion`, under their fixed
  // identifiers: with thresholds 3, 5 and 8 and a stored version of 5, only the block of 8 is
  // taken. The moves returned tell the caller which stored identifiers were replaced.
  CLockGuard guard(lock_);
  std::vector<const PresetNamedProps::Block*> selected;
  for (const PresetNamedProps::Block& block : PresetNamedProps::blocks())
    if (block.threshold > storedVersion) selected.push_back(&block);
  std::vector<DbIdentifierMove> moves;
  if (selected.empty()) return moves;
  const auto statement = prepareInsert(transaction, true);
  InsertedRows inserted;
  for (const PresetNamedProps::Block* block : selected) {
    // One transaction serves the delete and the insert, so a replaced row and its successor are
    // committed or rolled back together. An entry for which the insert gives false is passed over.
    for (const auto& [id, key] : block->entries)
      insertNewProperty(transaction, statement, key, inserted, &id, &transaction, &moves);
  }
  // With the maps loaded the rows must be committed before they are added, and the retaining
  // commit leaves the caller's transaction open. Otherwise the commit is the caller's, and a later
  // loadAllData reads the rows from the table.
  if (loaded_) {
    transaction.commitRetaining();
    addInserted(inserted);
  }
  return moves;
}
