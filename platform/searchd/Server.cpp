/*
 * Serves the MySQL client protocol: one accept thread owns the listening socket, and each admitted
 * connection gets a thread that checks its login and then answers one command at a time. Two
 * eventfds carry control: wakeFd_ makes the accept thread look at stopping_ and refusing_, and
 * stopFd_ ends the session threads' waits. sessionsMutex_ covers the session list and the closing
 * of session sockets, stateMutex_ the hand-over between a fault statement and the accept thread. A
 * query passes the fault plan, the parser and the executor, and its reply is gathered whole before
 * it is sent.
 */
#include "platform/searchd/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/searchd/NativePassword.h"
#include "platform/searchd/PeerOwner.h"
#include "platform/searchd/StatementParser.h"
#include "platform/searchd/Wire.h"

namespace vesk::searchd {
namespace {

constexpr const char* kServerVersion = "5.7.0-vesk-searchd";
constexpr std::uint16_t kErrorAccessDenied = 1045;
constexpr std::uint16_t kErrorHandshake = 1043;
constexpr std::uint16_t kErrorTooManyConnections = 1040;
constexpr std::uint16_t kErrorUnknownCommand = 1047;
constexpr std::uint16_t kErrorPacketTooLarge = 1153;
// How long a stalled statement holds its connection at most.
constexpr int kStallMilliseconds = 120'000;

// Adds one to an eventfd. The result can be ignored: the write fails for a full counter, and then
// the descriptor is readable anyway.
void signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

// The keyword must be given in lower case, since only the text's side is lowered. It must also end
// there: " VESK_FAULT;" matches vesk_fault, "vesk_faults" does not.
bool startsWithKeyword(std::string_view text, std::string_view keyword) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.size() < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != keyword[i]) return false;
  return text.size() == keyword.size() || !std::isalnum(static_cast<unsigned char>(text[keyword.size()]));
}

}  // namespace

// The session's thread holds a reference to this object, so it must be joined before the object is
// destroyed.
struct Server::Session {
  int fd = -1;  // closed by the session's thread under sessionsMutex_
  std::uint32_t id = 0;
  std::atomic<bool> done{false};
  std::atomic<bool> authenticated{false};
  // Ended by the daemon to make room for a newer connection: its slot is free already.
  std::atomic<bool> evicted{false};
  PacketFramer framer;
  std::thread thread;

  // Closes the socket of a connection refused before it got a thread; a session's thread closes
  // its own and leaves -1 here.
  ~Session() {
    if (fd >= 0) ::close(fd);
  }
};

// The digest is made from options_, which is declared before digest_ and so already filled; the
// parameter has been moved from by then.
Server::Server(Catalog& catalog, ServerOptions options)
    : catalog_(catalog), options_(std::move(options)), executor_(catalog), digest_(passwordDigest(options_.secret)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Never read, so once signalled it stays readable and ends the wait of every session, not just
  // of the first to notice.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0 || stopFd_ < 0) throw std::runtime_error("cannot make the daemon's wake-up descriptors");
}

Server::~Server() {
  // Joins the threads first, because they poll the two descriptors closed next.
  stop();
  ::close(wakeFd_);
  ::close(stopFd_);
}

void Server::openListener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw BindError(std::string("cannot make a socket: ") + std::strerror(errno));
  // Lets a reopened listener bind its old port while connections accepted earlier still use it.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // A reopened listener keeps its port: with port 0 configured and 40001 picked by the kernel,
  // port_ holds 40001 and the next call binds that again.
  address.sin_port = htons(port_ != 0 ? port_ : options_.port);
  if (::inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    throw BindError("the listen address is not an IPv4 address");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    // Taken before close, which may change errno.
    const std::string error = std::strerror(errno);
    ::close(fd);
    throw BindError("cannot listen on the configured port: " + error);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Set only after every step has worked, so a throw leaves -1, which acceptLoop reads as no
  // listener.
  listenFd_ = fd;
}

void Server::closeListener() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void Server::start() {
  // Opened on the caller's thread, so that BindError reaches the caller and port() is valid once
  // start returns.
  openListener();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Server::stop() {
  // Only the first call does the shutdown, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) {
    if (acceptThread_.joinable()) acceptThread_.join();
    return;
  }
  signal(stopFd_);
  signal(wakeFd_);
  // Joined before the rest: the accept thread owns listenFd_ and could otherwise still add a
  // session after the list was emptied.
  if (acceptThread_.joinable()) acceptThread_.join();
  closeListener();
  reapSessions(true);
}

// Runs on a session's thread. The flags are reset under the lock before the wake-up, so the accept
// thread can report only after this wait has released the lock.
bool Server::setRefusing(bool refusing) {
  std::unique_lock lock(stateMutex_);
  refusing_ = refusing;
  refusingApplied_ = false;
  listenerFailed_ = false;
  signal(wakeFd_);
  // The limit matters on shutdown: the accept thread leaves its loop without applying the change,
  // and an endless wait here would block the join in stop().
  stateChanged_.wait_for(lock, std::chrono::seconds(5), [this] { return refusingApplied_; });
  return refusingApplied_ && !listenerFailed_;
}

void Server::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    // Without a listener only the wake-up descriptor is polled; fds[1].revents then stays 0.
    const int count = ::poll(fds, listenFd_ >= 0 ? 2 : 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t value = 0;
      // Resets the counter, or poll would return at once for ever. Several signals may merge into
      // one wake-up, so the flags, not the count, say what to do.
      [[maybe_unused]] const auto read = ::read(wakeFd_, &value, sizeof value);
      if (stopping_) break;
      const std::lock_guard guard(stateMutex_);
      if (refusing_) {
        closeListener();
      } else if (listenFd_ < 0) {
        try {
          openListener();
        } catch (const BindError&) {
          listenerFailed_ = true;
        }
      }
      // Set after a failed reopening too, so the waiting session gets its answer at once;
      // listenerFailed_ tells it the outcome.
      refusingApplied_ = true;
      stateChanged_.notify_all();
      // The listener may just have been closed or replaced, so fds[1] no longer describes it.
      continue;
    }
    if (listenFd_ < 0 || !(fds[1].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reapSessions(false);
    // A send does not watch stopFd_, so a client that stops reading would otherwise hold its
    // thread, and with it stop(), without end.
    const timeval sendLimit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    // Owns the socket from here on: the refusals below just continue, and ~Session closes it.
    auto session = std::make_unique<Session>();
    session->fd = fd;
    session->id = nextConnectionId_++;
    if (!isOwnersConnection(fd)) {
      // Another user's connection holds no slot at all, so it can never keep the owner out.
      const std::string refusal =
          framePacket(0, errPayload(kErrorAccessDenied, "access denied: the connection is another user's", "28000"));
      [[maybe_unused]] const auto sent = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      continue;
    }
    // Held to the end of the pass, so that counting the slots and adding the session are one step,
    // and the thread handle is stored before the new thread can mark itself done.
    const std::lock_guard guard(sessionsMutex_);
    if (!makeRoom()) {
      const std::string refusal = framePacket(0, errPayload(kErrorTooManyConnections, "too many connections", "08004"));
      [[maybe_unused]] const auto sent = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      continue;
    }
    // Taken before the move; the list holds pointers, so the session's address stays the same.
    Session& slot = *session;
    sessions_.push_back(std::move(session));
    slot.thread = std::thread([this, &slot] {
      serve(slot);
      // The slot is free before the client sees the end: a client that connects again at
      // once finds it free. The session is reaped only after its thread is joined. The
      // client sees the end at once, also when it ends in the middle of a statement. The
      // lock keeps the descriptor open while the accept thread may end the session.
      const std::lock_guard closing(sessionsMutex_);
      slot.done = true;
      ::shutdown(slot.fd, SHUT_RDWR);
      ::close(slot.fd);
      // Keeps ~Session from closing a number the kernel may have given to another connection by
      // then.
      slot.fd = -1;
    });
  }
}

bool Server::isOwnersConnection(int fd) const {
  const PeerOwner owner = loopbackPeerOwner(fd, options_.procNet);
  // Tables that cannot be read tell nothing: the slots' own bounds still hold.
  if (owner.kind == PeerOwner::Kind::Unreadable) return true;
  // A peer missing from readable tables is refused just like one listed under another user.
  return owner.kind == PeerOwner::Kind::Found && owner.uid == ::geteuid();
}

// With bounds of 8 waiting and 128 in all, a ninth waiting connection ends the oldest waiting one,
// as does a 129th connection while any is waiting; 128 logged-in sessions leave nothing to end,
// and the new one is refused.
bool Server::makeRoom() {
  std::size_t open = 0;
  std::size_t waiting = 0;
  Session* oldestWaiting = nullptr;
  for (const auto& session : sessions_) {
    // Ended sessions stay listed until they are reaped, but take no slot.
    if (session->done || session->evicted) continue;
    ++open;
    if (session->authenticated) continue;
    ++waiting;
    // New sessions go to the back of the list, so the first one waiting is the oldest.
    if (oldestWaiting == nullptr) oldestWaiting = session.get();
  }
  if (waiting < options_.maxUnauthenticated && open < options_.maxSessions) return true;
  if (oldestWaiting == nullptr) return false;
  // The oldest connection still waiting for its login had its chance: it goes, so that a
  // new connection (the owner's own, perhaps) always gets its turn. Its thread sees the
  // end of its socket and finishes; its slot counts as free from here on.
  oldestWaiting->evicted = true;
  ::shutdown(oldestWaiting->fd, SHUT_RDWR);
  return true;
}

// With all set, sessions still running are joined too, so stopFd_ must have been signalled before.
void Server::reapSessions(bool all) {
  std::list<std::unique_ptr<Session>> finished;
  {
    const std::lock_guard guard(sessionsMutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock, because a session's thread takes sessionsMutex_ as its last step and
  // would deadlock with a join under it.
  for (auto& session : finished)
    if (session->thread.joinable()) session->thread.join();
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads the next packet of a session; false when the client went, the daemon stops, the
// deadline (if any) passed or the client sent an oversized packet (which is answered
// first).
bool readPacket(int fd, int stopFd, PacketFramer& framer, PacketFramer::Packet& packet,
                std::optional<Clock::time_point> deadline = std::nullopt) {
  for (;;) {
    // Buffered packets come first: one recv may have brought several, and poll would not report
    // those again.
    if (auto next = framer.next()) {
      packet = std::move(*next);
      return true;
    }
    if (framer.oversize()) {
      const std::string refusal = framePacket(1, errPayload(kErrorPacketTooLarge, "packet too large", "08S01"));
      [[maybe_unused]] const auto sent = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      return false;
    }
    int waitMs = -1;
    if (deadline) {
      // The deadline is a fixed point, so bytes trickling in do not extend it. Rounding up turns
      // 0.3 ms left into 1, not into a time-out that comes too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      waitMs = static_cast<int>(std::min<long long>(left, INT32_MAX));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return false;
    // Stopping wins over bytes that arrive at the same moment.
    if (fds[1].revents & POLLIN) return false;
    char buffer[65536];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the client closed, or makeRoom shut the socket down.
    if (count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      return false;
    }
    framer.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // Also reached when the send limit set in acceptLoop runs out.
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Numbers and gathers the packets of one answer; nothing goes out before send(), so query() can
// still swap a half-built result for an error.
class Reply {
 public:
  Reply(int fd, std::uint8_t sequence) : fd_(fd), sequence_(sequence) {}
  void add(std::string_view payload) { out_ += framePacket(sequence_++, payload); }
  bool send() { return sendAll(fd_, out_); }

 private:
  int fd_;
  std::uint8_t sequence_;
  std::string out_;
};

}  // namespace

bool Server::login(Session& session) {
  const auto deadline = Clock::now() + options_.loginTimeout;
  const std::string scramble = makeScramble();
  if (!sendAll(session.fd, framePacket(0, handshakePayload(kServerVersion, session.id, scramble)))) return false;
  PacketFramer::Packet packet;
  if (!readPacket(session.fd, stopFd_, session.framer, packet, deadline)) return false;
  // Continues the client's numbering: a response numbered 1 is answered with 2, and 255 wraps to
  // 0.
  Reply reply(session.fd, static_cast<std::uint8_t>(packet.sequence + 1));
  const auto response = parseHandshakeResponse(packet.payload);
  if (!response) {
    reply.add(errPayload(kErrorHandshake, "bad handshake", "08S01"));
    reply.send();
    return false;
  }
  // A client that names no plugin is taken to use the native one; another plugin is refused, not
  // negotiated. The user name plays no part.
  const bool native = response->plugin.empty() || response->plugin == "mysql_native_password";
  if (!native || !checkNativePassword(scramble, response->authResponse, digest_)) {
    reply.add(errPayload(kErrorAccessDenied, "access denied: the login does not carry this daemon's secret", "28000"));
    reply.send();
    return false;
  }
  // Counted as logged in before the client can see it: a client's next connection,
  // made at once, finds this one out of the slots of connections waiting to log in.
  session.authenticated = true;
  reply.add(okPayload(0));
  return reply.send();
}

void Server::serve(Session& session) {
  if (!login(session)) return;
  executor_.countConnection();
  PacketFramer::Packet packet;
  while (readPacket(session.fd, stopFd_, session.framer, packet)) {
    // Also guards the read of the first byte below.
    if (packet.payload.empty()) return;
    const auto command = static_cast<std::uint8_t>(packet.payload[0]);
    if (command == kComQuit) return;
    if (command == kComPing) {
      if (!sendAll(session.fd, framePacket(1, okPayload(0)))) return;
      continue;
    }
    if (command != kComQuery) {
      if (!sendAll(session.fd, framePacket(1, errPayload(kErrorUnknownCommand, "unknown command")))) return;
      continue;
    }
    // Drops the command byte. The view points into packet, which stays unchanged until the next
    // read.
    if (!query(session, std::string_view(packet.payload).substr(1))) return;
  }
}

// False ends the connection: after a failed send, and on purpose for the Drop and Stall faults.
bool Server::query(Session& session, std::string_view text) {
  Reply reply(session.fd, 1);
  // Control statements skip the fault plan, so a test can still change it while a planned fault
  // would hit every statement.
  const bool control = options_.faultControl && startsWithKeyword(text, "vesk_fault");
  if (!control) {
    const auto fault = faults_.take(text);
    if (fault.action == FaultPlan::Action::Drop) return false;
    if (fault.action == FaultPlan::Action::Stall) {
      // Holds the statement unanswered until the client gives up (or the daemon stops).
      pollfd fds[2] = {{session.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      ::poll(fds, 2, kStallMilliseconds);
      return false;
    }
    if (fault.action == FaultPlan::Action::Fail) {
      reply.add(errPayload(kErrorParse, fault.message));
      return reply.send();
    }
  }
  try {
    const Statement statement = parseStatement(text, ParseOptions{options_.faultControl});
    if (const auto* fault = std::get_if<FaultControl>(&statement)) {
      bool applied = true;
      // Refusing closes only the listener. Sessions already open live on, and one of them can send
      // the statement that opens it again.
      if (fault->kind == FaultControl::Kind::Refuse || fault->kind == FaultControl::Kind::Accept)
        applied = setRefusing(fault->kind == FaultControl::Kind::Refuse);
      else
        faults_.apply(*fault);
      reply.add(applied ? okPayload(0) : errPayload(kErrorParse, "the listener could not be changed"));
      return reply.send();
    }
    const Result result = executor_.run(statement);
    if (!result.isResultSet) {
      reply.add(okPayload(result.affectedRows, result.lastInsertId));
    } else {
      // The order is fixed: column count, columns, EOF, rows, EOF. Two columns and three rows make
      // eight packets, numbered 1 to 8.
      PacketWriter count;
      count.lenencInt(result.columns.size());
      reply.add(count.payload());
      for (const auto& column : result.columns) reply.add(columnPayload(column.name, column.type));
      reply.add(eofPayload());
      for (const auto& row : result.rows) reply.add(rowPayload(row));
      reply.add(eofPayload());
    }
  } catch (const StatementError& error) {
    // Drops the packets gathered so far and numbers from 1 again, so the client sees the error
    // alone.
    reply = Reply(session.fd, 1);
    reply.add(errPayload(error.code(), error.what()));
  } catch (const std::exception& error) {
    reply = Reply(session.fd, 1);
    reply.add(errPayload(kErrorParse, std::string("internal failure: ") + error.what()));
  }
  return reply.send();
}

}  // namespace vesk::searchd
