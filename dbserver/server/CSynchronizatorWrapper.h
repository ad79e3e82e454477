#pragma once
// CSynchronizatorWrapper: the backend's face of a synchronizator made by SyncEngine. Each
// of the 30 methods forwards its arguments unchanged to the wrapped object and returns
// its answer, out-parameters included; every method but stop enters through the thread
// hop, stop runs on the caller's thread. Its external connection is of the data-object
// kind when it was made over a connection, of the server-object kind otherwise. It holds
// no lock around the forwarding.

#include <array>

#include "dbserver/props/IAppConnection.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"
#include "platform/syncengine/ISynchronizator.h"

using SyncEngine::ISynchronizator;

VESK_DEFINE_IID(IID_CSynchronizatorWrapper, 0x87ED50B7, 0x0EA3, 0x4A54, 0xA5, 0x0D, 0x12, 0x41, 0xEB, 0xF4, 0x34, 0xEC);

// A synchronizator of SyncEngine for the configuration or over the connection (one of
// them given), logging to the log, in the mode, wrapped; out is written only on success.
// E_INVALIDARG without configuration and connection, E_POINTER without out, else the
// first failing step's HRESULT.
HRESULT createSynchronizatorWrapper(_ServerConfiguration* configuration, IAppConnection* connection, ILog* log,
                                    ULONG mode, ISynchronizator** out);

class CSynchronizatorWrapper : public ComObjectRoot, public ISynchronizator {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{
        comInterface<CSynchronizatorWrapper, ISynchronizator>(),
        comClassIdentity<CSynchronizatorWrapper, ISynchronizator>(IID_CSynchronizatorWrapper),
        comAggregate<CSynchronizatorWrapper>(IID_IMarshal, &CSynchronizatorWrapper::marshaler_),
        comAggregate<CSynchronizatorWrapper>(IID_IExternalConnection, &CSynchronizatorWrapper::externalConnection_)};
  }

  CSynchronizatorWrapper() = default;
  virtual ~CSynchronizatorWrapper() = default;

  HRESULT FinalConstruct();
  void FinalRelease();

  // Makes the external connection of the kind (data objects when made over a
  // connection) and keeps the object's ISynchronizator.
  HRESULT bind(IUnknown* object, bool overConnection);

  HRESULT actionA() override;
  HRESULT actionB() override;
  HRESULT setConfiguration(_ServerConfiguration* configuration, int permanent) override;
  HRESULT actionC() override;
  HRESULT actionD() override;
  HRESULT stop() override;
  HRESULT getConnectionInfo(_ConnectionInfo** info) override;
  HRESULT queueObjectRequestEx(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                               _QueueRequestPriority priority, int value) override;
  HRESULT queueObjectRequest(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                             _QueueRequestPriority priority) override;
  HRESULT queueObjectInvoke(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags, _InvokeReason reason,
                            _QueueRequestPriority priority) override;
  HRESULT queueIdRequest(GUID id, _SynchronizatorCallFlags flags, _QueueRequestPriority priority) override;
  HRESULT queueRequestA(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) override;
  HRESULT queueRequestB(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) override;
  HRESULT submitStream(IStream* stream, wchar_t* first, wchar_t* second, ULONG value) override;
  HRESULT queueNumberedRequest(ULONG number, _QueueRequestPriority priority) override;
  HRESULT getSharingList(_SynchronizatorCallFlags flags, _SharingList** list) override;
  HRESULT setSharingList(_SynchronizatorCallFlags flags, _SharingList* list) override;
  HRESULT getServerInfo(_SynchronizatorCallFlags flags, const wchar_t* text, ULONG first, ULONG second,
                        _ServerInfo** info) override;
  HRESULT setFlagValues(_SynchronizatorCallFlags flags, int first, int second, int third) override;
  HRESULT applyFlags(_SynchronizatorCallFlags flags) override;
  HRESULT getLastError(long hr, _DbError** error) override;
  HRESULT getLog(ILog** log) override;
  HRESULT attachObject(IUnknown* object, GUID id) override;
  HRESULT actionE() override;
  HRESULT queryIdsForText(const wchar_t* text, ULONG count, GUID* ids, _HResultArray** results) override;
  HRESULT setFlagNumber(_SynchronizatorCallFlags flags, ULONG number, int value) override;
  HRESULT passText(const wchar_t* text) override;
  HRESULT actionF() override;
  HRESULT exchangeStrings(const wchar_t* text, const char* input, ULONG count, const char** strings, ULONG* resultCount,
                          char*** results, ULONG** lengths) override;
  HRESULT exchangeStringsEx(const wchar_t* mailbox, ULONG wordCount, const char** words, ULONG* exact, ULONG* hitCount,
                            ULONG** conditions, char*** texts, ULONG** numbers) override;

 protected:
  virtual HRESULT AS_actionA();
  virtual HRESULT AS_actionB();
  virtual HRESULT AS_setConfiguration(_ServerConfiguration* configuration, int permanent);
  virtual HRESULT AS_actionC();
  virtual HRESULT AS_actionD();
  virtual HRESULT AS_getConnectionInfo(_ConnectionInfo** info);
  virtual HRESULT AS_queueObjectRequestEx(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                          _QueueRequestPriority priority, int value);
  virtual HRESULT AS_queueObjectRequest(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                        _QueueRequestPriority priority);
  virtual HRESULT AS_queueObjectInvoke(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                       _InvokeReason reason, _QueueRequestPriority priority);
  virtual HRESULT AS_queueIdRequest(GUID id, _SynchronizatorCallFlags flags, _QueueRequestPriority priority);
  virtual HRESULT AS_queueRequestA(_SynchronizatorCallFlags flags, _QueueRequestPriority priority);
  virtual HRESULT AS_queueRequestB(_SynchronizatorCallFlags flags, _QueueRequestPriority priority);
  virtual HRESULT AS_submitStream(IStream* stream, wchar_t* first, wchar_t* second, ULONG value);
  virtual HRESULT AS_queueNumberedRequest(ULONG number, _QueueRequestPriority priority);
  virtual HRESULT AS_getSharingList(_SynchronizatorCallFlags flags, _SharingList** list);
  virtual HRESULT AS_setSharingList(_SynchronizatorCallFlags flags, _SharingList* list);
  virtual HRESULT AS_getServerInfo(_SynchronizatorCallFlags flags, const wchar_t* text, ULONG first, ULONG second,
                                   _ServerInfo** info);
  virtual HRESULT AS_setFlagValues(_SynchronizatorCallFlags flags, int first, int second, int third);
  virtual HRESULT AS_applyFlags(_SynchronizatorCallFlags flags);
  virtual HRESULT AS_getLastError(long hr, _DbError** error);
  virtual HRESULT AS_getLog(ILog** log);
  virtual HRESULT AS_attachObject(IUnknown* object, GUID id);
  virtual HRESULT AS_actionE();
  virtual HRESULT AS_queryIdsForText(const wchar_t* text, ULONG count, GUID* ids, _HResultArray** results);
  virtual HRESULT AS_setFlagNumber(_SynchronizatorCallFlags flags, ULONG number, int value);
  virtual HRESULT AS_passText(const wchar_t* text);
  virtual HRESULT AS_actionF();
  virtual HRESULT AS_exchangeStrings(const wchar_t* text, const char* input, ULONG count, const char** strings,
                                     ULONG* resultCount, char*** results, ULONG** lengths);
  virtual HRESULT AS_exchangeStringsEx(const wchar_t* mailbox, ULONG wordCount, const char** words, ULONG* exact,
                                       ULONG* hitCount, ULONG** conditions, char*** texts, ULONG** numbers);

 private:
  // Set by bind, before the wrapper is handed out; released with the wrapper.
  ComPtr<ISynchronizator> wrapped_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> externalConnection_;
};
