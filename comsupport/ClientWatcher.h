#pragma once
// The client watcher of one kind of tracked objects: a thread that waits on the
// handles of the known client processes and, when one of them ends and no client is
// left, or only search protocol hosts are, disconnects every registered object.
//
// The set of registered objects holds no references. An object leaves it when it is
// disconnected or destroyed, and its destruction waits for the watcher lock, so the
// watcher may read the set under that lock; it takes a reference only on objects that
// connected clients hold (through the stub manager), never on one whose last
// reference may be going away.

#include <map>
#include <set>
#include <string>

#include "common/Lock.h"
#include "comsupport/ExternalConnection.h"
#include "platform/kernel/Handle.h"
#include "platform/threads/Thread.h"

namespace detail {

template <bool DataObjects>
class ClientWatcher final : public Thread, public CLock {
 public:
  static ClientWatcher& instance();

  ~ClientWatcher() override;

  // E_INVALIDARG for null; S_OK when added (removed), S_FALSE when it was present
  // (absent); E_OUTOFMEMORY when the set cannot grow.
  HRESULT registerObject(CExternalConnection<DataObjects>* object);
  HRESULT unregisterObject(CExternalConnection<DataObjects>* object);

  // S_FALSE for a process already known (the handle is not taken). Without a handle
  // the watcher opens the process itself (HRESULT_FROM_WIN32 of its failure); with one
  // it owns the handle from a success on. A failure leaves the watcher unchanged.
  HRESULT addClient(DWORD processId, HANDLE process);

  bool isRegistered(const CExternalConnection<DataObjects>* object) const;
  std::size_t clientCount() const;

 private:
  ClientWatcher();

  void execute() override;
  bool waitOnce(std::size_t& first);
  void clientEnded(DWORD processId, HANDLE process);
  void dropUnwaitableClients();
  bool onlyIgnoredClientsRemain() const;
  void disconnectAll();

  std::map<DWORD, UniqueHandle> clients_;
  std::set<CExternalConnection<DataObjects>*> objects_;
  UniqueHandle wakeUp_;
};

}  // namespace detail

// The image name of a process ("unknown" when it cannot be read): its full path, or
// only the part after the last "/".
std::wstring getProcessName(DWORD processId, bool fullPath);

// False only for a search protocol host ("SearchProtocolHost.exe" in any case).
bool isRealClient(DWORD processId);
