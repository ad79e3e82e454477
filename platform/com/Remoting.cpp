/*
 * Keeps one process-wide table from object identity to the proxies connected to it, and lets
 * calls, client releases and server disconnects race on it. Connecting queries the object, reports
 * the connection and files the proxy's shared state in the table. A call takes a reference of its
 * own under the table lock and runs after the lock is left. Release and disconnect both cut the
 * state under that lock, so whichever comes first gets the two references and the other finds
 * nothing. The references are dropped outside the lock, since a final Release may run code that
 * comes back to the table.
 */
#include "platform/com/Remoting.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"
#include "platform/hresults.h"

namespace remotingDetail {

// One proxy. It holds its references while `connected` is set; the table lock
// guards `connected` and the two pointers.
struct ProxyState {
  // Both pointers are counted references though held raw: the state has no destructor that drops
  // them, so they must leave through a cut or through connect's failure path.
  IUnknown* identity = nullptr;
  IUnknown* target = nullptr;
  bool connected = false;
  // Atomic because enterCall reads it before taking the lock; it outlasts a release and a new
  // connect.
  std::atomic<HRESULT> callFailure{S_OK};
};

}  // namespace remotingDetail

namespace {

using remotingDetail::ProxyState;

// The references a proxy gave up, released after the table lock is left.
struct DroppedReferences {
  IUnknown* identity = nullptr;
  IUnknown* target = nullptr;

  void release() noexcept {
    // The target goes first, while the identity reference still keeps the object alive.
    if (target != nullptr) target->Release();
    if (identity != nullptr) identity->Release();
  }
};

class StubTable {
 public:
  static StubTable& instance() {
    // Never destroyed: proxies may still be released while the process exits.
    static StubTable* const table = new StubTable;
    return *table;
  }

  std::mutex& mutex() noexcept { return mutex_; }

  void add(const std::shared_ptr<ProxyState>& proxy) {
    std::lock_guard guard(mutex_);
    proxies_[proxy->identity].push_back(proxy);
    // Set last, so that a push_back that throws leaves the proxy unconnected and connect takes the
    // references back itself.
    proxy->connected = true;
  }

  // Takes the proxy out of the table; its references when it was still connected.
  DroppedReferences remove(ProxyState& proxy) {
    std::lock_guard guard(mutex_);
    // Never connected, or already cut by a disconnect that took the references; the empty result
    // tells release to do nothing more.
    if (!proxy.connected) return {};
    const auto entry = proxies_.find(proxy.identity);
    if (entry != proxies_.end()) {
      std::erase_if(entry->second, [&](const auto& p) { return p.get() == &proxy; });
      if (entry->second.empty()) proxies_.erase(entry);
    }
    return cut(proxy);
  }

  std::vector<DroppedReferences> removeAll(IUnknown* identity) {
    std::vector<DroppedReferences> dropped;
    std::lock_guard guard(mutex_);
    const auto entry = proxies_.find(identity);
    if (entry == proxies_.end()) return dropped;
    // The only allocation comes before the first cut: if it throws, no proxy has been touched, and
    // the push_backs that follow cannot fail.
    dropped.reserve(entry->second.size());
    for (const auto& proxy : entry->second) dropped.push_back(cut(*proxy));
    proxies_.erase(entry);
    return dropped;
  }

  std::size_t count(IUnknown* identity) {
    std::lock_guard guard(mutex_);
    const auto entry = proxies_.find(identity);
    return entry == proxies_.end() ? 0 : entry->second.size();
  }

  ComPtr<IUnknown> reference(IUnknown* identity) {
    std::lock_guard guard(mutex_);
    if (proxies_.find(identity) == proxies_.end()) return {};
    // A connected proxy holds a reference, so the object is alive while the lock is held.
    return ComPtr<IUnknown>(identity);
  }

 private:
  static DroppedReferences cut(ProxyState& proxy) noexcept {
    proxy.connected = false;
    // Clearing the pointers while reading them keeps the same references from being handed out
    // twice.
    return {std::exchange(proxy.identity, nullptr), std::exchange(proxy.target, nullptr)};
  }

  std::mutex mutex_;
  std::map<IUnknown*, std::vector<std::shared_ptr<ProxyState>>> proxies_;
};

ComPtr<IUnknown> identityOf(IUnknown* object) noexcept {
  ComPtr<IUnknown> identity;
  if (FAILED(object->QueryInterface(IID_IUnknown, identity.putVoid()))) return {};
  return identity;
}

}  // namespace

HRESULT CoDisconnectObject(IUnknown* object, DWORD reserved) noexcept {
  if (object == nullptr) return E_INVALIDARG;
  ComPtr<IMarshal> marshal;
  if (SUCCEEDED(object->QueryInterface(IID_IMarshal, marshal.putVoid())) && marshal) {
    return marshal->DisconnectObject(0);
  }
  const ComPtr<IUnknown> identity = identityOf(object);
  // The table compares IUnknown pointers, so another interface pointer of the same object might
  // find no entry; hence the identity is asked for first.
  return StubManager::disconnect(identity ? identity.get() : object);
}

HRESULT StubManager::disconnect(IUnknown* object) noexcept {
  if (object == nullptr) return E_INVALIDARG;
  std::vector<DroppedReferences> dropped;
  try {
    dropped = StubTable::instance().removeAll(object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (auto& references : dropped) references.release();
  return S_OK;
}

std::size_t StubManager::connectionCount(IUnknown* object) noexcept { return StubTable::instance().count(object); }

ComPtr<IUnknown> StubManager::referenceHeldByClients(IUnknown* identity) noexcept {
  return StubTable::instance().reference(identity);
}

ProxyConnection::ProxyConnection() : state_(std::make_shared<ProxyState>()) {}
ProxyConnection::ProxyConnection(ProxyConnection&& other) noexcept = default;
ProxyConnection& ProxyConnection::operator=(ProxyConnection&& other) noexcept {
  if (this != &other) {
    // Dropping the old shared_ptr alone would leave the table's copy connected and the object
    // referenced.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
ProxyConnection::~ProxyConnection() { release(); }

HRESULT ProxyConnection::connect(IUnknown* object, REFIID iid) noexcept {
  if (object == nullptr) return E_INVALIDARG;
  // Null only after a move took the state away.
  if (!state_) return E_UNEXPECTED;
  // Done before the new queries, so a connect that fails leaves the proxy disconnected rather than
  // on its former object.
  release();

  ComPtr<IUnknown> identity = identityOf(object);
  if (!identity) return E_NOINTERFACE;
  ComPtr<IUnknown> target;
  const HRESULT hr = object->QueryInterface(iid, target.putVoid());
  if (FAILED(hr)) return hr;

  ComPtr<IExternalConnection> connection;
  if (SUCCEEDED(identity->QueryInterface(IID_IExternalConnection, connection.putVoid())) && connection) {
    connection->AddConnection(EXTCONN_STRONG, 0);
  }
  state_->identity = identity.detach();
  state_->target = target.detach();
  try {
    StubTable::instance().add(state_);
  } catch (const std::bad_alloc&) {
    DroppedReferences{std::exchange(state_->identity, nullptr), std::exchange(state_->target, nullptr)}.release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void ProxyConnection::release() noexcept {
  if (!state_) return;
  DroppedReferences dropped = StubTable::instance().remove(*state_);
  if (dropped.identity == nullptr) return;
  ComPtr<IExternalConnection> connection;
  if (SUCCEEDED(dropped.identity->QueryInterface(IID_IExternalConnection, connection.putVoid())) && connection) {
    // Asked while the dropped references still hold the object; a proxy already cut by a
    // disconnect has returned above and reports nothing.
    connection->ReleaseConnection(EXTCONN_STRONG, 0, TRUE);
  }
  connection.reset();
  dropped.release();
}

HRESULT ProxyConnection::enterCall(void** out) const noexcept {
  *out = nullptr;
  if (!state_) return E_UNEXPECTED;
  // Looked at before the connection, so a set failure wins over RPC_E_DISCONNECTED.
  const HRESULT failure = state_->callFailure.load();
  if (FAILED(failure)) return failure;
  std::lock_guard guard(StubTable::instance().mutex());
  if (!state_->connected) return RPC_E_DISCONNECTED;
  // Taken under the lock: a concurrent release or disconnect can then drop the proxy's reference
  // without ending the object during the call.
  state_->target->AddRef();
  *out = state_->target;
  return S_OK;
}

void ProxyConnection::failCallsWith(HRESULT hr) noexcept {
  if (state_) state_->callFailure = hr;
}

bool ProxyConnection::isConnected() const noexcept {
  if (!state_) return false;
  std::lock_guard guard(StubTable::instance().mutex());
  return state_->connected;
}
