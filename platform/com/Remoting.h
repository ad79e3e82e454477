#pragma once
// The stub side of external references, and the proxy shim through which a client
// in another apartment or process (as tests and callers in this process stand for
// it) calls a server object.
//
// Connecting a proxy takes one reference on the object and reports one strong
// connection through the object's IExternalConnection, when it answers it. Releasing a
// connected proxy reports the release (last release closes) and drops the reference.
// CoDisconnectObject cuts every proxy of an object: their references are dropped
// without a ReleaseConnection, and their later calls answer RPC_E_DISCONNECTED.

#include <memory>
#include <utility>

#include "platform/com/ComPtr.h"

// Disconnects every external client of the object. An object that answers IMarshal
// is asked to do it through IMarshal::DisconnectObject (the free-threaded marshaler
// passes it on to the stub manager); others are disconnected by the stub manager.
// E_INVALIDARG without an object; S_OK otherwise, also when no client was connected.
HRESULT CoDisconnectObject(IUnknown* object, DWORD reserved) noexcept;

// The stub manager's table of proxies, keyed by object identity (its IUnknown).
class StubManager {
 public:
  // Cuts every proxy of the object; S_OK.
  static HRESULT disconnect(IUnknown* object) noexcept;

  // How many connected proxies the object has.
  static std::size_t connectionCount(IUnknown* object) noexcept;

  // A new reference to the object when connected proxies hold it (so it is surely
  // alive), null otherwise. Never touches an object that no proxy holds, which makes
  // it safe to ask about an object whose last reference may be going away.
  static ComPtr<IUnknown> referenceHeldByClients(IUnknown* identity) noexcept;
};

namespace remotingDetail {
struct ProxyState;
}

// The untyped core of ProxyShim.
class ProxyConnection {
 public:
  ProxyConnection();
  ProxyConnection(ProxyConnection&& other) noexcept;
  ProxyConnection& operator=(ProxyConnection&& other) noexcept;
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;
  ~ProxyConnection();

  // Connects to `object` for the interface `iid`; E_INVALIDARG without an object,
  // the QueryInterface failure when the object lacks the interface.
  HRESULT connect(IUnknown* object, REFIID iid) noexcept;

  // The client releases the proxy (also done by the destructor).
  void release() noexcept;

  // For one call: the interface with a reference of the call's own in `out`, or the
  // failure the call answers instead (the failure set with failCallsWith, else
  // RPC_E_DISCONNECTED when the proxy is not connected).
  HRESULT enterCall(void** out) const noexcept;

  // Makes every later call answer `hr` (S_OK restores normal calls); a test uses it to
  // stand for a peer that died (HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)).
  void failCallsWith(HRESULT hr) noexcept;

  bool isConnected() const noexcept;

 private:
  std::shared_ptr<remotingDetail::ProxyState> state_;
};

// A client's proxy for the interface I of a server object.
template <class I>
class ProxyShim {
 public:
  HRESULT connect(IUnknown* object) noexcept { return connection_.connect(object, iidOf<I>()); }
  void release() noexcept { connection_.release(); }
  void failCallsWith(HRESULT hr) noexcept { connection_.failCallsWith(hr); }
  bool isConnected() const noexcept { return connection_.isConnected(); }

  // Runs `call(I*)` as a call through the proxy and returns its HRESULT, or the
  // failure that the proxy answers instead of calling.
  template <class Call>
  HRESULT call(Call&& call) const {
    void* raw = nullptr;
    const HRESULT hr = connection_.enterCall(&raw);
    if (FAILED(hr)) return hr;
    const ComPtr<I> target = ComPtr<I>::attach(static_cast<I*>(raw));
    return std::forward<Call>(call)(target.get());
  }

 private:
  ProxyConnection connection_;
};
