#pragma once
// Client tracking. Every server COM object aggregates a CExternalConnection. The stub
// manager reports the strong external references of clients to it; from the first
// one until it is disconnected or destroyed, the object is registered with the
// process's client watcher of its kind, which waits on the client processes and
// disconnects every registered object when none is left (or only search protocol
// hosts are). The two kinds are independent: true for the data objects (connections
// and everything opened through them, stream and storage wrappers), false for the
// server objects (application server, log objects).

#include <atomic>

#include "common/Lock.h"
#include "platform/com/Aggregation.h"
#include "platform/com/ExternalConnection.h"

VESK_DEFINE_IID(IID_IClientManip, 0x8EBDB69A, 0x8ADE, 0x446B, 0xBF, 0x22, 0x68, 0x1A, 0xA0, 0x88, 0x91, 0xD3);

struct IClientManip : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IClientManip; }

  // Hands a client process to the watcher of the object's kind.
  virtual HRESULT addClient(DWORD processId, HANDLE process) = 0;
  // Unregisters the object and disconnects it from its clients.
  virtual HRESULT disconnect() = 0;

 protected:
  ~IClientManip() = default;
};

namespace detail {
template <bool DataObjects>
class ClientWatcher;
}

template <bool DataObjects>
class CExternalConnection final : public OuterDelegating<IExternalConnection>,
                                  public OuterDelegating<IClientManip>,
                                  public INondelegatingUnknown,
                                  public CLock {
 public:
  // Makes the object for `outer` and gives its non-delegating IUnknown in `out`, which
  // the caller owns and enters for IID_IExternalConnection. E_FAIL without an outer
  // object, E_POINTER without `out`, E_OUTOFMEMORY when it cannot be allocated.
  static HRESULT create(IUnknown* outer, IUnknown** out) noexcept;

  // A type without EXTCONN_STRONG changes nothing and answers 0. The first strong
  // connection registers the object with its watcher; the result is the new count.
  DWORD AddConnection(DWORD type, DWORD reserved) override;
  // Counts a strong connection down (not below 0); at 0 with lastReleaseCloses the
  // object is disconnected. The result is the count after the change.
  DWORD ReleaseConnection(DWORD type, DWORD reserved, BOOL lastReleaseCloses) override;

  HRESULT addClient(DWORD processId, HANDLE process) override;
  HRESULT disconnect() override;

  // The outer object's identity, never followed without a reference of its own.
  IUnknown* outerIdentity() const noexcept { return outer_; }

  CExternalConnection(const CExternalConnection&) = delete;
  CExternalConnection& operator=(const CExternalConnection&) = delete;

 private:
  explicit CExternalConnection(IUnknown* outer) noexcept : outer_(outer) {}
  ~CExternalConnection() override;

  IUnknown* outerUnknown() const noexcept override { return outer_; }
  HRESULT nondelegatingQueryInterface(REFIID iid, void** out) override;
  ULONG nondelegatingAddRef() override;
  ULONG nondelegatingRelease() override;

  std::atomic<ULONG> count_{1};
  DWORD strongCount_ = 0;
  IUnknown* const outer_;
  bool registered_ = false;
};

// Hands a client process (and, when given, a handle of it that the watcher then owns)
// to the watcher of the kind.
HRESULT registerClientProcess(DWORD processId, HANDLE process, bool dataObjects);
