#pragma once
// The synchronizator of the maker's SyncEngine library, as the backend uses it: an
// object of 30 methods made for a profile by createSynchronizator, over a hard client
// connection or over a server configuration. The backend calls only setConfiguration and
// stop itself; every other method is called by clients through the backend's wrapper,
// which hands the results back unchanged. The records and enumerations of the interface
// belong to SyncEngine and the store provider: here they only pass through. Connection
// and log are taken as IUnknown, so that this layer needs none of the backend's headers.

#include "platform/com/Stream.h"
#include "platform/com/Unknown.h"

struct _ServerConfiguration;
struct _DbError;
struct ILog;
struct _ConnectionInfo;
struct _SharingList;
struct _ServerInfo;
struct _HResultArray;

enum _SynchronizatorCallFlags : LONG {};
enum _QueueRequestPriority : LONG {};
enum _InvokeReason : LONG {};

namespace SyncEngine {

VESK_DEFINE_IID(IID_ISynchronizator, 0xFE50FFBB, 0x7F0D, 0x42B8, 0x85, 0x0C, 0x16, 0x74, 0xFF, 0x83, 0xDA, 0x3B);

struct ISynchronizator : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_ISynchronizator; }

  virtual HRESULT actionA() = 0;
  virtual HRESULT actionB() = 0;
  virtual HRESULT setConfiguration(_ServerConfiguration* configuration, int permanent) = 0;
  virtual HRESULT actionC() = 0;
  virtual HRESULT actionD() = 0;
  virtual HRESULT stop() = 0;
  virtual HRESULT getConnectionInfo(_ConnectionInfo** info) = 0;
  virtual HRESULT queueObjectRequestEx(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                       _QueueRequestPriority priority, int value) = 0;
  virtual HRESULT queueObjectRequest(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                     _QueueRequestPriority priority) = 0;
  virtual HRESULT queueObjectInvoke(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags, _InvokeReason reason,
                                    _QueueRequestPriority priority) = 0;
  virtual HRESULT queueIdRequest(GUID id, _SynchronizatorCallFlags flags, _QueueRequestPriority priority) = 0;
  virtual HRESULT queueRequestA(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) = 0;
  virtual HRESULT queueRequestB(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) = 0;
  virtual HRESULT submitStream(IStream* stream, wchar_t* first, wchar_t* second, ULONG value) = 0;
  virtual HRESULT queueNumberedRequest(ULONG number, _QueueRequestPriority priority) = 0;
  virtual HRESULT getSharingList(_SynchronizatorCallFlags flags, _SharingList** list) = 0;
  virtual HRESULT setSharingList(_SynchronizatorCallFlags flags, _SharingList* list) = 0;
  virtual HRESULT getServerInfo(_SynchronizatorCallFlags flags, const wchar_t* text, ULONG first, ULONG second,
                                _ServerInfo** info) = 0;
  virtual HRESULT setFlagValues(_SynchronizatorCallFlags flags, int first, int second, int third) = 0;
  virtual HRESULT applyFlags(_SynchronizatorCallFlags flags) = 0;
  virtual HRESULT getLastError(long hr, _DbError** error) = 0;
  virtual HRESULT getLog(ILog** log) = 0;
  virtual HRESULT attachObject(IUnknown* object, GUID id) = 0;
  virtual HRESULT actionE() = 0;
  virtual HRESULT queryIdsForText(const wchar_t* text, ULONG count, GUID* ids, _HResultArray** results) = 0;
  virtual HRESULT setFlagNumber(_SynchronizatorCallFlags flags, ULONG number, int value) = 0;
  virtual HRESULT passText(const wchar_t* text) = 0;
  virtual HRESULT actionF() = 0;
  virtual HRESULT exchangeStrings(const wchar_t* text, const char* input, ULONG count, const char** strings,
                                  ULONG* resultCount, char*** results, ULONG** lengths) = 0;
  // The search code's text query of the synchronizator: the words asked for in the mailbox
  // (null for the user's own); answers whether the match is exact and, per hit, the number
  // of its condition, the text and the number naming the message (arrays in task memory).
  virtual HRESULT exchangeStringsEx(const wchar_t* mailbox, ULONG wordCount, const char** words, ULONG* exact,
                                    ULONG* hitCount, ULONG** conditions, char*** texts, ULONG** numbers) = 0;

 protected:
  ~ISynchronizator() = default;
};

// A new synchronizator for the configuration or over the connection (one of them is
// given), logging to the log (may be null), in the mode; counted for the caller in out.
// A negative result is a failure; an object handed out with it is released by the caller.
HRESULT createSynchronizator(_ServerConfiguration* configuration, IUnknown* connection, IUnknown* log, ULONG mode,
                             ISynchronizator** out);

}  // namespace SyncEngine
