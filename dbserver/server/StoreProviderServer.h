#pragma once
// The server half of the store provider stand-in inside the backend: listens on the
// stand-in's socket (platform/storeprovider/StoreProviderSocket.h) and serves each
// client that runs as the same user on a thread of its own (not a program thread),
// with a StoreProviderSession. A client that goes away, also when killed, has its
// objects released at once.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/wintypes.h"

class StoreProviderServer {
 public:
  StoreProviderServer() = default;
  ~StoreProviderServer() { stop(); }
  StoreProviderServer(const StoreProviderServer&) = delete;
  StoreProviderServer& operator=(const StoreProviderServer&) = delete;

  // Starts listening: S_OK, or HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) while another
  // backend listens, or the failure of making the socket.
  HRESULT start();
  // Ends every session (their objects released) and stops listening.
  void stop() noexcept;

 private:
  struct Client {
    storeProvider::LineSocket socket;
    std::thread thread;
    std::atomic<bool> done{false};  // set by the session's thread as it ends
  };

  void acceptClients();
  static void serve(Client& client);

  storeProvider::Listener listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Client> clients_;  // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
};
