/*
 * Counts the strong external connections of the COM object that aggregates it and keeps that
 * object registered with the client watcher of its kind. Stub manager calls arrive at
 * AddConnection and ReleaseConnection: the step from 0 to 1 registers, and a closing release at 0
 * goes on to disconnect. The nondelegating methods count this part's own lifetime, apart from the
 * outer object's count. strongCount_ changes under the object's lock, and disconnecting starts
 * only after that lock is left.
 */
#include "comsupport/ExternalConnection.h"

#include <new>

#include "comsupport/ClientWatcher.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Remoting.h"
#include "platform/hresults.h"

template <bool DataObjects>
HRESULT CExternalConnection<DataObjects>::create(IUnknown* outer, IUnknown** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer == nullptr) return E_FAIL;
  // The stub manager knows objects by identity; the outer object may have been given
  // through any of its interfaces.
  ComPtr<IUnknown> identity;
  if (FAILED(outer->QueryInterface(IID_IUnknown, identity.putVoid()))) return E_FAIL;
  auto* connection = new (std::nothrow) CExternalConnection(identity.get());
  if (connection == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = connection->nondelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  // The constructor starts count_ at 1 and a successful query makes it 2, so this release leaves
  // the one reference the caller owns.
  connection->nondelegatingRelease();
  return hr;
}

template <bool DataObjects>
CExternalConnection<DataObjects>::~CExternalConnection() {
  if (registered_) detail::ClientWatcher<DataObjects>::instance().unregisterObject(this);
}

template <bool DataObjects>
HRESULT CExternalConnection<DataObjects>::nondelegatingQueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  IUnknown* face = nullptr;
  if (iid == IID_IUnknown) {
    face = innerUnknown();
  } else if (iid == IID_IExternalConnection) {
    face = static_cast<IExternalConnection*>(this);
  } else if (iid == IID_IClientManip) {
    face = static_cast<IClientManip*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Counted through the face handed out, so the reference lands where that face's own Release will
  // take it off.
  face->AddRef();
  *out = face;
  return S_OK;
}

template <bool DataObjects>
ULONG CExternalConnection<DataObjects>::nondelegatingAddRef() {
  return ++count_;
}

template <bool DataObjects>
ULONG CExternalConnection<DataObjects>::nondelegatingRelease() {
  // Kept in a local, since count_ no longer exists after delete this.
  const ULONG count = --count_;
  if (count == 0) delete this;
  return count;
}

template <bool DataObjects>
DWORD CExternalConnection<DataObjects>::AddConnection(DWORD type, DWORD) {
  if ((type & EXTCONN_STRONG) == 0) return 0;
  CLockGuard guard(*this);
  if (strongCount_ == 0 && SUCCEEDED(detail::ClientWatcher<DataObjects>::instance().registerObject(this))) {
    registered_ = true;
  }
  return ++strongCount_;
}

template <bool DataObjects>
DWORD CExternalConnection<DataObjects>::ReleaseConnection(DWORD type, DWORD, BOOL lastReleaseCloses) {
  if ((type & EXTCONN_STRONG) == 0) return 0;
  DWORD count = 0;
  {
    // The block ends the lock before disconnect, which takes it again and calls out to the watcher
    // and COM.
    CLockGuard guard(*this);
    if (strongCount_ != 0) --strongCount_;
    count = strongCount_;
  }
  if (count == 0 && lastReleaseCloses != FALSE) disconnect();
  return count;
}

template <bool DataObjects>
HRESULT CExternalConnection<DataObjects>::addClient(DWORD processId, HANDLE process) {
  return detail::ClientWatcher<DataObjects>::instance().addClient(processId, process);
}

template <bool DataObjects>
HRESULT CExternalConnection<DataObjects>::disconnect() {
  detail::ClientWatcher<DataObjects>::instance().unregisterObject(this);
  {
    // With the count back at 0, a later strong connection registers the object anew.
    CLockGuard guard(*this);
    strongCount_ = 0;
  }
  return CoDisconnectObject(outer_, 0);
}

template class CExternalConnection<true>;
template class CExternalConnection<false>;

HRESULT registerClientProcess(DWORD processId, HANDLE process, bool dataObjects) {
  return dataObjects ? detail::ClientWatcher<true>::instance().addClient(processId, process)
                     : detail::ClientWatcher<false>::instance().addClient(processId, process);
}
