#pragma once
// IDbMsgStore: one cached message store. Slots 3-18 are IDbMapiProps; slot order is
// binding.

#include <cstddef>

#include "comsupport/IDbMapiProps.h"
#include "platform/mapi/MapiStructs.h"

struct IDbFolder;

VESK_DEFINE_IID(IID_IDbMsgStore, 0x9DAB5590, 0x9D1F, 0x4219, 0xBF, 0x5F, 0xA7, 0x9D, 0xB0, 0x6C, 0xE4, 0x84);

// The synchronisation data of one message, as getSyncInfo hands it out: 44 bytes packed
// on 4-byte boundaries. A record whose SID was not found stays all zero.
#pragma pack(push, 4)
struct _SyncInfo {
  GUID id;
  ULONG flagsVersion;
  ULONG headerVersion;
  ULONG messageVersion;
  FILETIME modificationTime;
  ULONG softDeleted;
  ULONG hasSoftDeleteTime;
};
#pragma pack(pop)
static_assert(sizeof(_SyncInfo) == 44 && offsetof(_SyncInfo, modificationTime) == 28 &&
              offsetof(_SyncInfo, hasSoftDeleteTime) == 40);

struct IDbMsgStore : IDbMapiProps {
  static constexpr const IID& iid() noexcept { return IID_IDbMsgStore; }

  // The object of this store with that id, opened through the connection.
  virtual HRESULT openEntry(GUID id, ULONG flags, IDbMapiProps** object) = 0;
  virtual HRESULT openRootFolder(ULONG flags, IDbFolder** folder) = 0;
  // S_OK when at least one object was brought back, S_FALSE when none.
  virtual HRESULT undeleteObject(GUID id) = 0;
  // One row per folder of the chosen subtree, PR_DEPTH first.
  virtual HRESULT getCompleteHierarchy(ULONG flags, SRowSet** rows) = 0;
  // Stores the client's entry id of the store as its PR_ENTRYID.
  virtual HRESULT setEntryID(ULONG size, BYTE* entryId) = 0;
  // The id of the visible object carrying the SID (the synchronizator's connection).
  virtual HRESULT getObjectIdFromSID(const char* sid, GUID* id) = 0;
  // One record per SID, in the order asked, in one CoTaskMem block the caller frees.
  virtual HRESULT getSyncInfo(ULONG count, const char** sids, ULONG* returned, _SyncInfo** infos) = 0;
  // Starts the store's warm-up thread once: S_OK when started, S_FALSE after that.
  virtual HRESULT performPresearch() = 0;

 protected:
  ~IDbMsgStore() = default;
};
