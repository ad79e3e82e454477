#include "dbserver/server/CSynchronizatorWrapper.h"

#include <functional>

#include "comsupport/ExternalConnection.h"
#include "comsupport/ThreadHop.h"

namespace {

// The implementation of a forwarded method: the same method of the wrapped object.
template <class Method, class... Args>
HRESULT forward(const ComPtr<ISynchronizator>& wrapped, Method method, Args... args) {
  if (!wrapped) return E_UNEXPECTED;
  return std::invoke(method, wrapped.get(), args...);
}

}  // namespace

HRESULT createSynchronizatorWrapper(_ServerConfiguration* configuration, IAppConnection* connection, ILog* log,
                                    ULONG mode, ISynchronizator** out) {
  if (configuration == nullptr && connection == nullptr) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  ComPtr<ISynchronizator> made;
  HRESULT hr = SyncEngine::createSynchronizator(configuration, connection, log, mode, made.put());
  if (FAILED(hr)) return hr;
  if (!made) return E_FAIL;
  ComPtr<ISynchronizator> wrapper;
  hr = ComObject<CSynchronizatorWrapper>::createInstance(SyncEngine::IID_ISynchronizator, wrapper.putVoid());
  if (FAILED(hr)) return hr;
  hr = static_cast<CSynchronizatorWrapper*>(wrapper.get())->bind(made.get(), connection != nullptr);
  if (FAILED(hr)) return hr;
  *out = wrapper.detach();
  return S_OK;
}

HRESULT CSynchronizatorWrapper::FinalConstruct() {
  return CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
}

void CSynchronizatorWrapper::FinalRelease() {
  externalConnection_.reset();
  marshaler_.reset();
  wrapped_.reset();
}

HRESULT CSynchronizatorWrapper::bind(IUnknown* object, bool overConnection) {
  if (object == nullptr) return E_INVALIDARG;
  const HRESULT hr = overConnection
                         ? CExternalConnection<true>::create(controllingUnknown(), externalConnection_.put())
                         : CExternalConnection<false>::create(controllingUnknown(), externalConnection_.put());
  if (FAILED(hr)) return hr;
  return object->QueryInterface(SyncEngine::IID_ISynchronizator, wrapped_.putVoid());
}

// stop is the one method that runs on the caller's thread.
HRESULT CSynchronizatorWrapper::stop() { return forward(wrapped_, &ISynchronizator::stop); }

HRESULT CSynchronizatorWrapper::actionA() { return threadHop(this, &CSynchronizatorWrapper::AS_actionA); }

HRESULT CSynchronizatorWrapper::actionB() { return threadHop(this, &CSynchronizatorWrapper::AS_actionB); }

HRESULT CSynchronizatorWrapper::setConfiguration(_ServerConfiguration* configuration, int permanent) {
  return threadHop(this, &CSynchronizatorWrapper::AS_setConfiguration, configuration, permanent);
}

HRESULT CSynchronizatorWrapper::actionC() { return threadHop(this, &CSynchronizatorWrapper::AS_actionC); }

HRESULT CSynchronizatorWrapper::actionD() { return threadHop(this, &CSynchronizatorWrapper::AS_actionD); }

HRESULT CSynchronizatorWrapper::getConnectionInfo(_ConnectionInfo** info) {
  return threadHop(this, &CSynchronizatorWrapper::AS_getConnectionInfo, info);
}

HRESULT CSynchronizatorWrapper::queueObjectRequestEx(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                                     _QueueRequestPriority priority, int value) {
  return threadHop(this, &CSynchronizatorWrapper::AS_queueObjectRequestEx, objectId, storeId, flags, priority, value);
}

HRESULT CSynchronizatorWrapper::queueObjectRequest(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                                   _QueueRequestPriority priority) {
  return threadHop(this, &CSynchronizatorWrapper::AS_queueObjectRequest, objectId, storeId, flags, priority);
}

HRESULT CSynchronizatorWrapper::queueObjectInvoke(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                                  _InvokeReason reason, _QueueRequestPriority priority) {
  return threadHop(this, &CSynchronizatorWrapper::AS_queueObjectInvoke, objectId, storeId, flags, reason, priority);
}

HRESULT CSynchronizatorWrapper::queueIdRequest(GUID id, _SynchronizatorCallFlags flags,
                                               _QueueRequestPriority priority) {
  return threadHop(this, &CSynchronizatorWrapper::AS_queueIdRequest, id, flags, priority);
}

HRESULT CSynchronizatorWrapper::queueRequestA(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) {
  return threadHop(this, &CSynchronizatorWrapper::AS_queueRequestA, flags, priority);
}

HRESULT CSynchronizatorWrapper::queueRequestB(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) {
  return threadHop(this, &CSynchronizatorWrapper::AS_queueRequestB, flags, priority);
}

HRESULT CSynchronizatorWrapper::submitStream(IStream* stream, wchar_t* first, wchar_t* second, ULONG value) {
  return threadHop(this, &CSynchronizatorWrapper::AS_submitStream, stream, first, second, value);
}

HRESULT CSynchronizatorWrapper::queueNumberedRequest(ULONG number, _QueueRequestPriority priority) {
  return threadHop(this, &CSynchronizatorWrapper::AS_queueNumberedRequest, number, priority);
}

HRESULT CSynchronizatorWrapper::getSharingList(_SynchronizatorCallFlags flags, _SharingList** list) {
  return threadHop(this, &CSynchronizatorWrapper::AS_getSharingList, flags, list);
}

HRESULT CSynchronizatorWrapper::setSharingList(_SynchronizatorCallFlags flags, _SharingList* list) {
  return threadHop(this, &CSynchronizatorWrapper::AS_setSharingList, flags, list);
}

HRESULT CSynchronizatorWrapper::getServerInfo(_SynchronizatorCallFlags flags, const wchar_t* text, ULONG first,
                                              ULONG second, _ServerInfo** info) {
  return threadHop(this, &CSynchronizatorWrapper::AS_getServerInfo, flags, text, first, second, info);
}

HRESULT CSynchronizatorWrapper::setFlagValues(_SynchronizatorCallFlags flags, int first, int second, int third) {
  return threadHop(this, &CSynchronizatorWrapper::AS_setFlagValues, flags, first, second, third);
}

HRESULT CSynchronizatorWrapper::applyFlags(_SynchronizatorCallFlags flags) {
  return threadHop(this, &CSynchronizatorWrapper::AS_applyFlags, flags);
}

HRESULT CSynchronizatorWrapper::getLastError(long hr, _DbError** error) {
  return threadHop(this, &CSynchronizatorWrapper::AS_getLastError, hr, error);
}

HRESULT CSynchronizatorWrapper::getLog(ILog** log) { return threadHop(this, &CSynchronizatorWrapper::AS_getLog, log); }

HRESULT CSynchronizatorWrapper::attachObject(IUnknown* object, GUID id) {
  return threadHop(this, &CSynchronizatorWrapper::AS_attachObject, object, id);
}

HRESULT CSynchronizatorWrapper::actionE() { return threadHop(this, &CSynchronizatorWrapper::AS_actionE); }

HRESULT CSynchronizatorWrapper::queryIdsForText(const wchar_t* text, ULONG count, GUID* ids, _HResultArray** results) {
  return threadHop(this, &CSynchronizatorWrapper::AS_queryIdsForText, text, count, ids, results);
}

HRESULT CSynchronizatorWrapper::setFlagNumber(_SynchronizatorCallFlags flags, ULONG number, int value) {
  return threadHop(this, &CSynchronizatorWrapper::AS_setFlagNumber, flags, number, value);
}

HRESULT CSynchronizatorWrapper::passText(const wchar_t* text) {
  return threadHop(this, &CSynchronizatorWrapper::AS_passText, text);
}

HRESULT CSynchronizatorWrapper::actionF() { return threadHop(this, &CSynchronizatorWrapper::AS_actionF); }

HRESULT CSynchronizatorWrapper::exchangeStrings(const wchar_t* text, const char* input, ULONG count,
                                                const char** strings, ULONG* resultCount, char*** results,
                                                ULONG** lengths) {
  return threadHop(this, &CSynchronizatorWrapper::AS_exchangeStrings, text, input, count, strings, resultCount, results,
                   lengths);
}

HRESULT CSynchronizatorWrapper::exchangeStringsEx(const wchar_t* mailbox, ULONG wordCount, const char** words,
                                                  ULONG* exact, ULONG* hitCount, ULONG** conditions, char*** texts,
                                                  ULONG** numbers) {
  return threadHop(this, &CSynchronizatorWrapper::AS_exchangeStringsEx, mailbox, wordCount, words, exact, hitCount,
                   conditions, texts, numbers);
}

HRESULT CSynchronizatorWrapper::AS_actionA() { return forward(wrapped_, &ISynchronizator::actionA); }

HRESULT CSynchronizatorWrapper::AS_actionB() { return forward(wrapped_, &ISynchronizator::actionB); }

HRESULT CSynchronizatorWrapper::AS_setConfiguration(_ServerConfiguration* configuration, int permanent) {
  return forward(wrapped_, &ISynchronizator::setConfiguration, configuration, permanent);
}

HRESULT CSynchronizatorWrapper::AS_actionC() { return forward(wrapped_, &ISynchronizator::actionC); }

HRESULT CSynchronizatorWrapper::AS_actionD() { return forward(wrapped_, &ISynchronizator::actionD); }

HRESULT CSynchronizatorWrapper::AS_getConnectionInfo(_ConnectionInfo** info) {
  return forward(wrapped_, &ISynchronizator::getConnectionInfo, info);
}

HRESULT CSynchronizatorWrapper::AS_queueObjectRequestEx(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                                        _QueueRequestPriority priority, int value) {
  return forward(wrapped_, &ISynchronizator::queueObjectRequestEx, objectId, storeId, flags, priority, value);
}

HRESULT CSynchronizatorWrapper::AS_queueObjectRequest(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                                      _QueueRequestPriority priority) {
  return forward(wrapped_, &ISynchronizator::queueObjectRequest, objectId, storeId, flags, priority);
}

HRESULT CSynchronizatorWrapper::AS_queueObjectInvoke(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                                                     _InvokeReason reason, _QueueRequestPriority priority) {
  return forward(wrapped_, &ISynchronizator::queueObjectInvoke, objectId, storeId, flags, reason, priority);
}

HRESULT CSynchronizatorWrapper::AS_queueIdRequest(GUID id, _SynchronizatorCallFlags flags,
                                                  _QueueRequestPriority priority) {
  return forward(wrapped_, &ISynchronizator::queueIdRequest, id, flags, priority);
}

HRESULT CSynchronizatorWrapper::AS_queueRequestA(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) {
  return forward(wrapped_, &ISynchronizator::queueRequestA, flags, priority);
}

HRESULT CSynchronizatorWrapper::AS_queueRequestB(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) {
  return forward(wrapped_, &ISynchronizator::queueRequestB, flags, priority);
}

HRESULT CSynchronizatorWrapper::AS_submitStream(IStream* stream, wchar_t* first, wchar_t* second, ULONG value) {
  return forward(wrapped_, &ISynchronizator::submitStream, stream, first, second, value);
}

HRESULT CSynchronizatorWrapper::AS_queueNumberedRequest(ULONG number, _QueueRequestPriority priority) {
  return forward(wrapped_, &ISynchronizator::queueNumberedRequest, number, priority);
}

HRESULT CSynchronizatorWrapper::AS_getSharingList(_SynchronizatorCallFlags flags, _SharingList** list) {
  return forward(wrapped_, &ISynchronizator::getSharingList, flags, list);
}

HRESULT CSynchronizatorWrapper::AS_setSharingList(_SynchronizatorCallFlags flags, _SharingList* list) {
  return forward(wrapped_, &ISynchronizator::setSharingList, flags, list);
}

HRESULT CSynchronizatorWrapper::AS_getServerInfo(_SynchronizatorCallFlags flags, const wchar_t* text, ULONG first,
                                                 ULONG second, _ServerInfo** info) {
  return forward(wrapped_, &ISynchronizator::getServerInfo, flags, text, first, second, info);
}

HRESULT CSynchronizatorWrapper::AS_setFlagValues(_SynchronizatorCallFlags flags, int first, int second, int third) {
  return forward(wrapped_, &ISynchronizator::setFlagValues, flags, first, second, third);
}

HRESULT CSynchronizatorWrapper::AS_applyFlags(_SynchronizatorCallFlags flags) {
  return forward(wrapped_, &ISynchronizator::applyFlags, flags);
}

HRESULT CSynchronizatorWrapper::AS_getLastError(long hr, _DbError** error) {
  return forward(wrapped_, &ISynchronizator::getLastError, hr, error);
}

HRESULT CSynchronizatorWrapper::AS_getLog(ILog** log) { return forward(wrapped_, &ISynchronizator::getLog, log); }

HRESULT CSynchronizatorWrapper::AS_attachObject(IUnknown* object, GUID id) {
  return forward(wrapped_, &ISynchronizator::attachObject, object, id);
}

HRESULT CSynchronizatorWrapper::AS_actionE() { return forward(wrapped_, &ISynchronizator::actionE); }

HRESULT CSynchronizatorWrapper::AS_queryIdsForText(const wchar_t* text, ULONG count, GUID* ids,
                                                   _HResultArray** results) {
  return forward(wrapped_, &ISynchronizator::queryIdsForText, text, count, ids, results);
}

HRESULT CSynchronizatorWrapper::AS_setFlagNumber(_SynchronizatorCallFlags flags, ULONG number, int value) {
  return forward(wrapped_, &ISynchronizator::setFlagNumber, flags, number, value);
}

HRESULT CSynchronizatorWrapper::AS_passText(const wchar_t* text) {
  return forward(wrapped_, &ISynchronizator::passText, text);
}

HRESULT CSynchronizatorWrapper::AS_actionF() { return forward(wrapped_, &ISynchronizator::actionF); }

HRESULT CSynchronizatorWrapper::AS_exchangeStrings(const wchar_t* text, const char* input, ULONG count,
                                                   const char** strings, ULONG* resultCount, char*** results,
                                                   ULONG** lengths) {
  return forward(wrapped_, &ISynchronizator::exchangeStrings, text, input, count, strings, resultCount, results,
                 lengths);
}

HRESULT CSynchronizatorWrapper::AS_exchangeStringsEx(const wchar_t* mailbox, ULONG wordCount, const char** words,
                                                     ULONG* exact, ULONG* hitCount, ULONG** conditions, char*** texts,
                                                     ULONG** numbers) {
  return forward(wrapped_, &ISynchronizator::exchangeStringsEx, mailbox, wordCount, words, exact, hitCount, conditions,
                 texts, numbers);
}
