/*
 * Puts a COM object in front of a synchronizator made by SyncEngine, so that calls other than stop
 * pass through threadHop before they reach it. createSynchronizatorWrapper makes the engine's
 * object, then the wrapper, and bind joins the two by filling wrapped_. From then on an entry
 * point hops to its AS_ counterpart, which goes through forward to wrapped_. The wrapper must be
 * bound before a caller gets it, since an unbound one can only answer E_UNEXPECTED.
 */
#include "dbserver/server/CSynchronizatorWrapper.h"

#include <functional>

#include "comsupport/ExternalConnection.h"
#include "comsupport/ThreadHop.h"

namespace {

// The implementation of a forwarded method: the same method of the wrapped object.
template <class Method, class... Args>
HRESULT forward(const ComPtr<ISynchronizator>& wrapped, Method method, Args... args) {
  // wrapped_ is empty until bind succeeds and again after FinalRelease, and a call through it
  // would then go through a null pointer.
  if (!wrapped) return E_UNEXPECTED;
  // The method pointer names an interface method, so the call is virtual and runs the wrapped
  // object's override. Arguments are copied, but a copied out pointer still refers to the caller's
  // variable, so results arrive there directly.
  return std::invoke(method, wrapped.get(), args...);
}

}  // namespace

HRESULT createSynchronizatorWrapper(_ServerConfiguration* configuration, IAppConnection* connection, ILog* log,
                                    ULONG mode, ISynchronizator** out) {
  // One of the two sources is enough. Both are handed to the engine as they came, so either may be
  // null there, but not both.
  if (configuration == nullptr && connection == nullptr) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  ComPtr<ISynchronizator> made;
  HRESULT hr = SyncEngine::createSynchronizator(configuration, connection, log, mode, made.put());
  if (FAILED(hr)) return hr;
  // A success code without an object would leave nothing to wrap, so it is turned into a failure
  // here.
  if (!made) return E_FAIL;
  ComPtr<ISynchronizator> wrapper;
  hr = ComObject<CSynchronizatorWrapper>::createInstance(SyncEngine::IID_ISynchronizator, wrapper.putVoid());
  if (FAILED(hr)) return hr;
  // The cast is unchecked; it holds because the object was created as a CSynchronizatorWrapper
  // just above. The flag follows the connection alone: a call with a configuration and no
  // connection passes false, a call with both passes true.
  hr = static_cast<CSynchronizatorWrapper*>(wrapper.get())->bind(made.get(), connection != nullptr);
  // On this path the smart pointers release both the wrapper and the engine's object, and the
  // caller's out pointer is left unwritten.
  if (FAILED(hr)) return hr;
  *out = wrapper.detach();
  return S_OK;
}

HRESULT CSynchronizatorWrapper::FinalConstruct() {
  // The free-threaded marshaler gives other apartments of the process a direct pointer instead of
  // a proxy, so calls can arrive on any thread. That is why the entry points do their own hop.
  return CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
}

void CSynchronizatorWrapper::FinalRelease() {
  externalConnection_.reset();
  marshaler_.reset();
  wrapped_.reset();
}

// Makes the external connection before it takes the wrapped interface, so wrapped_ is filled only
// when the rest is in place.
HRESULT CSynchronizatorWrapper::bind(IUnknown* object, bool overConnection) {
  if (object == nullptr) return E_INVALIDARG;
  const HRESULT hr = overConnection
                         ? CExternalConnection<true>::create(controllingUnknown(), externalConnection_.put())
                         : CExternalConnection<false>::create(controllingUnknown(), externalConnection_.put());
  if (FAILED(hr)) return hr;
  // The query adds a reference of the wrapper's own, which keeps the engine's object alive after
  // the creating function drops its pointer. An object without the interface makes bind fail with
  // the query's error.
  return object->QueryInterface(SyncEngine::IID_ISynchronizator, wrapped_.putVoid());
}

// stop is the one method that runs on the caller's thread.
HRESULT CSynchronizatorWrapper::stop() { return forward(wrapped_, &ISynchronizator::stop); }

// Each method but stop: the entry point hops to its AS_ implementation, which calls the
// same method of the wrapped object with the same arguments.
#define VESK_FORWARDED(name, parameters, ...)                                              \
  HRESULT CSynchronizatorWrapper::name parameters {                                        \
    return threadHop(this, &CSynchronizatorWrapper::AS_##name __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                        \
  HRESULT CSynchronizatorWrapper::AS_##name parameters {                                   \
    return forward(wrapped_, &ISynchronizator::name __VA_OPT__(, ) __VA_ARGS__);           \
  }

// clang-format off
VESK_FORWARDED(actionA, ())
VESK_FORWARDED(actionB, ())
VESK_FORWARDED(setConfiguration, (_ServerConfiguration* configuration, int permanent), configuration, permanent)
VESK_FORWARDED(actionC, ())
VESK_FORWARDED(actionD, ())
VESK_FORWARDED(getConnectionInfo, (_ConnectionInfo** info), info)
VESK_FORWARDED(queueObjectRequestEx,
               (GUID objectId, GUID storeId, _SynchronizatorCallFlags flags, _QueueRequestPriority priority, int value),
               objectId, storeId, flags, priority, value)
VESK_FORWARDED(queueObjectRequest,
               (GUID objectId, GUID storeId, _SynchronizatorCallFlags flags, _QueueRequestPriority priority), objectId,
               storeId, flags, priority)
VESK_FORWARDED(queueObjectInvoke,
               (GUID objectId, GUID storeId, _SynchronizatorCallFlags flags, _InvokeReason reason,
                _QueueRequestPriority priority),
               objectId, storeId, flags, reason, priority)
VESK_FORWARDED(queueIdRequest, (GUID id, _SynchronizatorCallFlags flags, _QueueRequestPriority priority), id, flags,
               priority)
VESK_FORWARDED(queueRequestA, (_SynchronizatorCallFlags flags, _QueueRequestPriority priority), flags, priority)
VESK_FORWARDED(queueRequestB, (_SynchronizatorCallFlags flags, _QueueRequestPriority priority), flags, priority)
VESK_FORWARDED(submitStream, (IStream* stream, wchar_t* first, wchar_t* second, ULONG value), stream, first, second,
               value)
VESK_FORWARDED(queueNumberedRequest, (ULONG number, _QueueRequestPriority priority), number, priority)
VESK_FORWARDED(getSharingList, (_SynchronizatorCallFlags flags, _SharingList** list), flags, list)
VESK_FORWARDED(setSharingList, (_SynchronizatorCallFlags flags, _SharingList* list), flags, list)
VESK_FORWARDED(getServerInfo,
               (_SynchronizatorCallFlags flags, const wchar_t* text, ULONG first, ULONG second, _ServerInfo** info),
               flags, text, first, second, info)
VESK_FORWARDED(setFlagValues, (_SynchronizatorCallFlags flags, int first, int second, int third), flags, first, second,
               third)
VESK_FORWARDED(applyFlags, (_SynchronizatorCallFlags flags), flags)
VESK_FORWARDED(getLastError, (long hr, _DbError** error), hr, error)
VESK_FORWARDED(getLog, (ILog** log), log)
VESK_FORWARDED(attachObject, (IUnknown* object, GUID id), object, id)
VESK_FORWARDED(actionE, ())
VESK_FORWARDED(queryIdsForText, (const wchar_t* text, ULONG count, GUID* ids, _HResultArray** results), text, count,
               ids, results)
VESK_FORWARDED(setFlagNumber, (_SynchronizatorCallFlags flags, ULONG number, int value), flags, number, value)
VESK_FORWARDED(passText, (const wchar_t* text), text)
VESK_FORWARDED(actionF, ())
VESK_FORWARDED(exchangeStrings,
               (const wchar_t* text, const char* input, ULONG count, const char** strings, ULONG* resultCount,
                char*** results, ULONG** lengths),
               text, input, count, strings, resultCount, results, lengths)
VESK_FORWARDED(exchangeStringsEx,
               (const wchar_t* mailbox, ULONG wordCount, const char** words, ULONG* exact, ULONG* hitCount,
                ULONG** conditions, char*** texts, ULONG** numbers),
               mailbox, wordCount, words, exact, hitCount, conditions, texts, numbers)
// clang-format on

#undef VESK_FORWARDED
