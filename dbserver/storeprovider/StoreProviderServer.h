#pragma once
// The server half of the store provider stand-in inside the backend: listens on the
// stand-in's socket (platform/storeprovider/StoreProviderSocket.h) and serves each
// client that runs as the same user on a thread of its own (not a program thread),
// with a StoreProviderSession. A client that goes away, also when killed, has its
// objects released at once.
//
// Each session holds a module lock (platform/com/ComModule.h) from the moment it is taken
// until it ends, whatever it did, and is greeted (storeProvider::kGreeting) once it holds
// it. The backend's suspend on its way out stops taking sessions: the socket's name goes
// and a connection not taken by then is closed without the greeting, so its client
// reaches the next backend.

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
  // Stops taking sessions (the sessions taken go on); after it, no session takes a lock.
  void suspend() noexcept;
  // Takes sessions again after a suspend: S_OK or the failure of listening again.
  HRESULT resume();

 private:
  struct Client {
    storeProvider::LineSocket socket;
    std::thread thread;
    std::atomic<bool> done{false};  // set by the session's thread as it ends
  };

  void acceptClients();
  static void serve(Client& client);
  HRESULT listen();
  void stopAccepting() noexcept;

  storeProvider::Listener listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Client> clients_;  // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  bool suspended_ = false;     // guarded by mutex_
  std::mutex stateMutex_;      // orders start, suspend, resume and stop
  bool started_ = false;       // guarded by stateMutex_
};
