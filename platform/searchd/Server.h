#pragma once
// The daemon's listener and its client sessions: one thread per connection, each
// speaking the client protocol (handshake with the native password login, then
// COM_QUERY, COM_PING and COM_QUIT). A login must prove the daemon's secret.
//
// Only the daemon's own user is served: a connection whose peer socket belongs to another
// user is refused at once (PeerOwner.h). A connection that has not logged in yet holds
// one of a few slots of its own and must log in within the login time-out, so that
// connections that never log in cannot take the slots of logged-in sessions; when those
// slots are full, the oldest of them is ended to make room for the new connection, so
// that a new connection always gets its turn to log in.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/searchd/Catalog.h"
#include "platform/searchd/Executor.h"
#include "platform/searchd/FaultPlan.h"

namespace vesk::searchd {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string secret;
  bool faultControl = false;  // the test switch: fault injection statements are known
  std::size_t maxSessions = 128;
  // Of those, how many may be waiting for their login at once; a further connection
  // ends the oldest of them.
  std::size_t maxUnauthenticated = 8;
  // How long a connection has for its login before the daemon ends it.
  std::chrono::milliseconds loginTimeout{10'000};
  // The folder of the kernel's socket tables (tests name tables of their own).
  std::filesystem::path procNet = "/proc/net";
};

// Raised by Server::start when the address cannot be bound.
class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  Server(Catalog& catalog, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the accept thread runs from here on.
  void start();
  // Stops listening, ends every session (a running statement finishes first) and joins.
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  struct Session;

  void acceptLoop();
  void openListener();
  void closeListener();
  // Asks the accept thread to close (refuse) or reopen the listener, and waits for it.
  bool setRefusing(bool refusing);
  void reapSessions(bool all);
  void serve(Session& session);
  bool login(Session& session);
  // Whether the peer's socket belongs to the daemon's user.
  bool isOwnersConnection(int fd) const;
  // Under sessionsMutex_: true when a new connection may take a slot, after ending the
  // oldest connection waiting for its login when the slots are full.
  bool makeRoom();
  bool query(Session& session, std::string_view text);

  Catalog& catalog_;
  const ServerOptions options_;
  Executor executor_;
  FaultPlan faults_;
  std::uint16_t port_ = 0;
  std::string digest_;

  int listenFd_ = -1;  // owned by the accept thread once it runs
  int wakeFd_ = -1;    // eventfd: wakes the accept thread
  int stopFd_ = -1;    // eventfd: readable once stopping
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> nextConnectionId_{1};
  std::thread acceptThread_;

  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  bool refusing_ = false;         // guarded by stateMutex_
  bool refusingApplied_ = false;  // guarded by stateMutex_
  bool listenerFailed_ = false;   // guarded by stateMutex_

  std::mutex sessionsMutex_;
  std::list<std::unique_ptr<Session>> sessions_;  // guarded by sessionsMutex_
};

}  // namespace vesk::searchd
