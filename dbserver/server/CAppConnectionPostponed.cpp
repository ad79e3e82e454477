// The connection's postponed requests (messages whose synchronisation waits for a
// meeting, kept per store) and the sending turns of the group's MessageSendingRegistry.

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/server/CAppConnection.h"
#include "platform/hresults.h"
#include "platform/kernel/WallClock.h"

namespace {

// Global object ids are kept and looked up by at most this many bytes.
constexpr ULONG kGlobalObjectIdBytes = 255;

// Buffers handed to the client come from these functions and must be freed with the same set.
const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

// Guards the helpers below, which dereference the value and take its pointer as it is.
bool isEmpty(const SBinary* value) { return value == nullptr || value->cb == 0 || value->lpb == nullptr; }

sqlClientUtils::ByteBuffer whole(const SBinary& value) { return {value.lpb, size_cast<std::int32_t>(value.cb)}; }

// Saving and both lookups must build the key here. An id of 300 bytes is stored by its first 255,
// so a search with the full 300 would miss it; an id of 20 bytes stays whole. Ids that differ only
// after byte 255 count as equal.
sqlClientUtils::ByteBuffer globalObjectIdKey(const SBinary& value) {
  return {value.lpb, static_cast<std::int32_t>(std::min(value.cb, kGlobalObjectIdBytes))};
}

// The message sids of the statement's rows as one allocation chain: S_FALSE (nothing
// handed out) when no row had a sid.
HRESULT collectSids(const SqlClient::IStatementPtr& statement, SBinaryArray** found) {
  // The header is allocated first because it is the parent of the later buffers: the receiver
  // frees this one pointer and the sids and the array go with it.
  SBinaryArray* header = nullptr;
  InternalMapiAlloc::allocBuffer(reinterpret_cast<void**>(&header), sizeof(SBinaryArray), nullptr, allocator());
  try {
    // The number of rows is unknown until the last fetch, so the entries gather here and the array
    // is allocated once, at its final size.
    std::vector<SBinary> sids;
    while (statement->Fetch()) {
      std::string bytes;
      // Rows for which Get returns true or the sid is empty are passed over and do not count.
      if (statement->Get("message_sid", bytes) || bytes.empty()) continue;
      SBinary sid{};
      // The bytes are copied because the string ends with this turn of the loop, while the entry
      // outlives the function.
      InternalMapiAlloc::copyBinaryData(bytes.data(), size_cast<ULONG>(bytes.size()), &sid.lpb, &sid.cb, header,
                                        allocator());
      sids.push_back(sid);
    }
    if (sids.empty()) {
      allocator().freeBuffer(header);
      return S_FALSE;
    }
    InternalMapiAlloc::allocBuffer(reinterpret_cast<void**>(&header->lpbin),
                                   size_cast<ULONG>(sizeof(SBinary) * sids.size()), header, allocator());
    std::copy(sids.begin(), sids.end(), header->lpbin);
    header->cValues = size_cast<ULONG>(sids.size());
  } catch (...) {
    // Frees what was chained so far. The caller's pointer is assigned after this block, so it does
    // not see a half-built array.
    allocator().freeBuffer(header);
    throw;
  }
  *found = header;
  return S_OK;
}

}  // namespace

// The first save of a sid inserts a row with the current time. Later saves change nothing, neither
// stamp nor meeting, and report the age: S_OK while it is at most the given seconds, S_FALSE
// beyond. With stamp 1000 and 60 seconds, 1060 gives S_OK and 1061 S_FALSE.
HRESULT CAppConnection::AS_savePostponedRequest(GUID storeId, SBinary* messageSid, SBinary* meetingGlobalObjectId,
                                                ULONG seconds) {
  constexpr const char* function = "CAppConnection::AS_savePostponedRequest";
  try {
    // One reading of the clock serves both the age test and the new row.
    const std::int64_t now = vesk::kernel::secondsSince1970();
    if (isEmpty(messageSid) || isEmpty(meetingGlobalObjectId)) VESK_HERE(function).raise(E_INVALIDARG);
    // The second argument is false here and in the remove method, which write; the methods that
    // just select pass true.
    DbTransaction transaction(getDbConnection(Guid(storeId), true), false, false);
    const SqlClient::IStatementPtr existing =
        transaction.prepare("select time_stamp from postponed_synchronization where message_sid = ?");
    sqlClientUtils::bindAndExecute(existing, whole(*messageSid));
    HRESULT result = S_OK;
    if (existing->Fetch()) {
      std::int64_t stamp = 0;
      sqlClientUtils::getNotNull(existing, "time_stamp", stamp, VESK_E_DATABASE);
      while (existing->Fetch()) {
      }
      // An expired row stays in the table; taking it out is left to AS_removePostponedMessage.
      if (now > stamp + static_cast<std::int64_t>(seconds)) result = S_FALSE;
    } else {
      sqlClientUtils::bindAndExecute(
          transaction.prepare(
              "insert into postponed_synchronization (message_sid, meeting_goid, time_stamp) values (?, ?, ?)"),
          whole(*messageSid), globalObjectIdKey(*meetingGlobalObjectId), now);
    }
    transaction.commit();
    return result;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_findPostponedRequests(GUID storeId, SBinary* meetingGlobalObjectId, SBinaryArray** found) {
  constexpr const char* function = "CAppConnection::AS_findPostponedRequests";
  try {
    if (isEmpty(meetingGlobalObjectId) || found == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    DbTransaction transaction(getDbConnection(Guid(storeId), true), true, false);
    const SqlClient::IStatementPtr rows =
        transaction.prepare("select message_sid from postponed_synchronization where meeting_goid = ?");
    sqlClientUtils::bindAndExecute(rows, globalObjectIdKey(*meetingGlobalObjectId));
    // The rows are fetched inside collectSids, so it has to run before the commit. Its S_FALSE for
    // "none" is passed on as the result.
    const HRESULT hr = collectSids(rows, found);
    transaction.commit();
    return hr;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// Finds the requests that AS_savePostponedRequest would answer with S_FALSE for the same seconds:
// time_stamp < now - seconds is the same test as now > time_stamp + seconds. At 1011 with 5
// seconds the bound is 1006, so a stamp of 1000 is found and one of 1010 is not.
HRESULT CAppConnection::AS_fallenPostponedMessages(GUID storeId, ULONG seconds, SBinaryArray** found) {
  constexpr const char* function = "CAppConnection::AS_fallenPostponedMessages";
  try {
    const std::int64_t now = vesk::kernel::secondsSince1970();
    // More seconds than have passed since 1970 would make the bound negative.
    if (found == nullptr || static_cast<std::int64_t>(seconds) > now) VESK_HERE(function).raise(E_INVALIDARG);
    DbTransaction transaction(getDbConnection(Guid(storeId), true), true, false);
    const SqlClient::IStatementPtr rows =
        transaction.prepare("select message_sid from postponed_synchronization where time_stamp < ?");
    sqlClientUtils::bindAndExecute(rows, now - static_cast<std::int64_t>(seconds));
    const HRESULT hr = collectSids(rows, found);
    transaction.commit();
    return hr;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// The number of deleted rows is not looked at, so removing an unknown sid is S_OK too and the call
// can be repeated.
HRESULT CAppConnection::AS_removePostponedMessage(GUID storeId, SBinary* messageSid) {
  constexpr const char* function = "CAppConnection::AS_removePostponedMessage";
  try {
    if (isEmpty(messageSid)) VESK_HERE(function).raise(E_INVALIDARG);
    DbTransaction transaction(getDbConnection(Guid(storeId), true), false, false);
    sqlClientUtils::bindAndExecute(transaction.prepare("delete from postponed_synchronization where message_sid = ?"),
                                   whole(*messageSid));
    transaction.commit();
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_findGlobalObjectId(GUID storeId, SBinary* globalObjectId, ULONG* count) {
  constexpr const char* function = "CAppConnection::AS_findGlobalObjectId";
  try {
    if (isEmpty(globalObjectId) || count == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    DbTransaction transaction(getDbConnection(Guid(storeId), true), true, false);
    // Just the number of rows matters, so the query selects a constant and the loop counts the
    // fetches.
    const SqlClient::IStatementPtr rows = transaction.prepare("select 1 from event_meeting_props where goid = ?");
    sqlClientUtils::bindAndExecute(rows, globalObjectIdKey(*globalObjectId));
    *count = 0;
    while (rows->Fetch()) ++*count;
    transaction.commit();
    // With S_FALSE the count is still written, as 0.
    return *count != 0 ? S_OK : S_FALSE;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_registerMessageSending(ULONG* id) {
  constexpr const char* function = "CAppConnection::AS_registerMessageSending";
  try {
    if (id == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    // The registry fills a std::uint32_t by reference. ULONG can be a different type of the same
    // size, to which that reference would not bind, hence the local here and in
    // AS_isActualMessageSending.
    std::uint32_t number = 0;
    group(function).getMessageSendingRegistry().registerSending(number);
    *id = number;
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// A number that is no longer in the queue is S_OK as well.
HRESULT CAppConnection::AS_unregisterMessageSending(ULONG id) {
  constexpr const char* function = "CAppConnection::AS_unregisterMessageSending";
  try {
    group(function).getMessageSendingRegistry().unregisterSending(id);
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// More than a query: asking keeps a sender's turn alive, may drop a silent head of the queue, and
// gives a dropped caller a new number. *currentId is therefore written with S_FALSE too, and a
// caller whose number was replaced must go on with the one it finds there.
HRESULT CAppConnection::AS_isActualMessageSending(ULONG id, ULONG* currentId) {
  constexpr const char* function = "CAppConnection::AS_isActualMessageSending";
  try {
    if (currentId == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    std::uint32_t current = 0;
    const bool actual = group(function).getMessageSendingRegistry().isActualSending(id, current);
    *currentId = current;
    return actual ? S_OK : S_FALSE;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}
