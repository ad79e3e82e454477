#pragma once
// The interfaces that travel between a local server and its clients. Each is entered
// once, with a proxy maker for the client side and a stub for the server side, before
// the first activation or serving; any other interface is E_NOINTERFACE across
// processes. IUnknown always travels.

#include <memory>
#include <string>
#include <string_view>

#include "platform/com/Unknown.h"

// The client end of one remote object's connection.
class RemoteChannel {
 public:
  virtual ~RemoteChannel() = default;

  // Runs `method` of interface `iid` on the remote object: the method's HRESULT, with
  // the stub's answer in `answer`; or the failure of the transport (0x800706BA once the
  // server is gone, RPC_E_DISCONNECTED when the object was disconnected, the bound's
  // error for a request too large), `answer` then empty.
  virtual HRESULT call(REFIID iid, ULONG method, const std::string& request, std::string& answer) = 0;
};

struct RemoteInterface {
  IID iid;
  // Makes a proxy of the interface for the remote object whose identity (IUnknown) is
  // `identity`; the proxy holds a reference to it and answers IUnknown through it.
  HRESULT (*makeProxy)(IUnknown* identity, std::shared_ptr<RemoteChannel> channel, void** out);
  // Runs a call on the server's object (given as the interface `iid`): decodes the
  // request, calls, encodes the answer. A request that cannot be read answers
  // RPC_E_INVALID_DATA.
  HRESULT (*invokeStub)(IUnknown* target, ULONG method, std::string_view request, std::string& answer);
};

// Enters an interface (again: replaced).
void registerRemoteInterface(const RemoteInterface& entry);

// The entered interface, or null.
const RemoteInterface* findRemoteInterface(REFIID iid) noexcept;
