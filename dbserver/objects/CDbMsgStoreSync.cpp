// The synchronisation data of many messages at once (getSyncInfo).

#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/objects/CDbMsgStore.h"
#include "platform/com/TaskMemory.h"

namespace {

constexpr const char* kFile = "CDbMsgStore";
// Must stay equal to the largest of the eight statement sizes, 2^7; a larger value would make
// syncInfoStatement index past its table.
constexpr ULONG kLargestBatch = 128;

}  // namespace

// Batches of at most 128 SIDs, each a power of two, so that at most eight statement
// texts reach the connection's statement cache.
const std::string& CDbMsgStore::syncInfoStatement(ULONG batch) {
  static const std::string head =
      "select  psid.sid as sid,  o.id as id,  o.softdeleted as softdel,  o.softdelete_time as softdel_time,  "
      "pfv.number as fv,  phv.number as hv,  pmv.number as mv,  pmt.number as mt from sid psid  join "
      "object_visible_view o on o.object_version = psid.object_version  left join property_by_version_bare_view pfv "
      "on psid.object_version = pfv.object_version and pfv.prop_id = ? and pfv.prop_type = ?  left join "
      "property_by_version_bare_view phv on psid.object_version = phv.object_version and phv.prop_id = ? and "
      "phv.prop_type = ?  left join property_by_version_bare_view pmv on psid.object_version = pmv.object_version "
      "and pmv.prop_id = ? and pmv.prop_type = ?  left join property_by_version_bare_view pmt on "
      "psid.object_version = pmt.object_version and pmt.prop_id = ? and pmt.prop_type = ? where psid.sid in (";
  // Built once, on the first call, and head has to be initialised before it. Entry i has 2^i
  // placeholders, so entry 3 takes 8 SIDs.
  static const auto texts = [] {
    std::array<std::string, 8> all;
    for (unsigned i = 0; i < all.size(); ++i) all[i] = head + DbUtilities::makePlaceholders(1 << i) + ")";
    return all;
  }();
  // Finds the smallest power of two not below batch: 8 gives index 3, and 128 gives 7, the last
  // entry. The batch must therefore be a power of two from 1 to 128, or the placeholders would not
  // match the SIDs bound.
  unsigned index = 0;
  while ((1u << index) < batch) ++index;
  return texts[index];
}

namespace {

// The named-property ids bound as their signed 16-bit values, with their types.
constexpr std::int32_t kVersionParams[] = {static_cast<std::int16_t>(0xAF02), 3, static_cast<std::int16_t>(0xAF03), 3,
                                           static_cast<std::int16_t>(0xAF04), 3, static_cast<std::int16_t>(0xAF0E), 64};

}  // namespace

HRESULT CDbMsgStore::AS_getSyncInfo(ULONG count, const char** sids, ULONG* returned, _SyncInfo** infos) {
  constexpr const char* function = "CDbMsgStore::getSyncInfo";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    // Tested before the pointers, so a zero count gives E_INVALIDARG even when all the pointers
    // are null.
    if (count == 0) return E_INVALIDARG;
    if (sids == nullptr || returned == nullptr || infos == nullptr) return E_POINTER;
    // The block's size in 64 bits: count × 44 does not fit 32 bits for large counts.
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sizeof(_SyncInfo);
    // Matters where SIZE_T has 32 bits: from 97,612,894 records on, the product would be cut off
    // by the cast and the block would be too small.
    if (bytes > std::numeric_limits<SIZE_T>::max()) return E_OUTOFMEMORY;
    auto* records = static_cast<_SyncInfo*>(CoTaskMemAlloc(static_cast<SIZE_T>(bytes)));
    if (records == nullptr) return E_OUTOFMEMORY;
    // The zeros are part of the result: a SID without a row, or a property without a value, is
    // reported by the fields left untouched here.
    std::memset(records, 0, static_cast<std::size_t>(bytes));
    try {
      readSyncInfo(count, sids, records);
    } catch (...) {
      // The block still belongs to this method, because the out parameters are set only after a
      // full read. On success the caller takes it over and frees it with CoTaskMemFree.
      CoTaskMemFree(records);
      throw;
    }
    *returned = count;
    *infos = records;
    return S_OK;
  });
}

// Takes the largest power of two that fits the rest each time, so 200 SIDs are read as 128, 64 and
// 8. All batches share one read transaction, committed after the last.
void CDbMsgStore::readSyncInfo(ULONG count, const char** sids, _SyncInfo* records) {
  constexpr const char* function = "CDbMsgStore::getSyncInfo";
  const boost::shared_ptr<DbTransaction> transaction = propsObject_->getTransaction(TransactionKind::read);
  std::vector<std::string> batchSids;
  for (ULONG first = 0; first < count;) {
    ULONG batch = kLargestBatch;
    while (batch > count - first) batch /= 2;
    SqlClient::IStatementPtr statement = transaction->prepare(syncInfoStatement(batch));
    std::uint32_t position = 1;
    // setParam hands back the next free position, so after the eight version parameters the SIDs
    // start at 9.
    for (const std::int32_t value : kVersionParams) position = sqlClientUtils::setParam(statement, position, value);
    batchSids.clear();
    for (ULONG i = 0; i < batch; ++i) {
      const char* sid = sids[first + i];
      // Raised before this batch's statement runs; the index reported is the one in the caller's
      // whole list, not in the batch.
      if (sid == nullptr) {
        VESK_HERE(function).raiseFormatted(E_INVALIDARG, "NULL pointer at sidList[%d]", static_cast<int>(first + i));
      }
      const std::size_t length = std::strlen(sid);
      batchSids.emplace_back(sid, length);
      // The terminating zero byte goes with the SID; trailing zero bytes do not count in
      // the database's comparison of octet strings.
      statement->Set(static_cast<int>(position++), sid, size_cast<std::int32_t>(length + 1));
    }
    statement->Execute();
    while (statement->Fetch()) {
      std::string sid;
      sqlClientUtils::getNotNull(statement, "sid", sid, MAPI_E_CORRUPT_STORE);
      // The database may hand the octets back with the zero byte.
      const std::string found(sid.c_str(), strnlen(sid.data(), sid.size()));
      // The statement has no ORDER BY, so each row is matched to its request by SID. The first
      // match wins: a SID doubled within a batch fills just its first record.
      ULONG index = 0;
      while (index < batch && batchSids[index] != found) ++index;
      if (index == batch) {
        VESK_HERE(function).raiseFormatted(MAPI_E_CORRUPT_STORE,
                                           "Query returned row with sid=%s that wasn't in requested list", found);
      }
      // The index counts within the batch, so match 8 of the batch that starts at 128 fills record
      // 136.
      _SyncInfo& record = records[first + index];
      Guid id;
      sqlClientUtils::getNotNull(statement, "id", id, VESK_E_DATABASE);
      record.id = id;
      std::int64_t number = 0;
      // Get returns true for a null column, which the left joins give for a property the version
      // lacks; the field then stays zero.
      if (!statement->Get("fv", number)) record.flagsVersion = static_cast<ULONG>(number);
      if (!statement->Get("hv", number)) record.headerVersion = static_cast<ULONG>(number);
      if (!statement->Get("mv", number)) record.messageVersion = static_cast<ULONG>(number);
      std::int64_t time = 0;
      if (!statement->Get("mt", time)) {
        // Splits the 64-bit time into FILETIME halves: 0x0123456789ABCDEF gives low 0x89ABCDEF and
        // high 0x01234567.
        record.modificationTime.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(time));
        record.modificationTime.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(time) >> 32);
      }
      bool softDeleted = false;
      if (!statement->Get("softdel", softDeleted) && softDeleted) record.softDeleted = 1;
      std::int64_t softDeleteTime = 0;
      // Just the presence of a deletion time is reported, not the time itself.
      if (!statement->Get("softdel_time", softDeleteTime) && softDeleteTime != 0) record.hasSoftDeleteTime = 1;
    }
    first += batch;
  }
  propsObject_->commitTransaction(*transaction);
}
