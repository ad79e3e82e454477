#pragma once
// Local sockets between a COM local server and its clients: the rendezvous where a
// running server of a class is found, framed messages over a connection, and the check
// that the peer runs as the same user.
//
// The rendezvous is a socket named by the CLSID ("{...}") in the user's private folder
// (platform/TempFiles.h: 0700, owned by the user, never reached through a link). The
// folder is opened once per use and every name is resolved from its descriptor, so a
// link put in its place later is not followed.

#include <string>
#include <utility>

#include "platform/wintypes.h"

namespace localSocket {

// An owned descriptor.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::wstring clsidText(REFCLSID clsid);

// The outcome of reaching a class's rendezvous.
enum class Reach { Connected, NoServer, Refused };

// Connects to the running server of the class. NoServer: no rendezvous, or one nobody
// listens on any more; Refused: the rendezvous or its peer does not belong to the user
// (or the folder cannot be used).
Reach connectToServer(REFCLSID clsid, Descriptor& out);

// A published rendezvous: made under a unique name and renamed into place, so that a
// stale one left by a server that died is replaced whole.
class Rendezvous {
 public:
  Rendezvous() noexcept = default;
  Rendezvous(Rendezvous&&) noexcept = default;
  Rendezvous& operator=(Rendezvous&&) noexcept = default;
  ~Rendezvous() { withdraw(); }

  // False with errno set when the socket cannot be made or named.
  bool publish(REFCLSID clsid);
  // Removes the name (when it is still this socket's) and closes the socket.
  void withdraw() noexcept;
  // Wakes a thread blocked in accept on it.
  void shutdown() noexcept;
  int listener() const noexcept { return socket_.get(); }

 private:
  Descriptor socket_;
  std::string name_;
  unsigned long long inode_ = 0;
};

// True when the connected peer runs with the caller's effective user id.
bool peerIsSameUser(int fd) noexcept;

// A frame is a 32-bit length and that many bytes (at most the remote message bound).
bool sendFrame(int fd, const std::string& payload) noexcept;
enum class FrameRead { Ok, Closed, Invalid };
FrameRead receiveFrame(int fd, std::string& payload);

// A cross-process lock on the file NAME of the user's private folder (flock). The
// holder removes the file as it lets go; a waiter that took the lock of a file removed
// meanwhile tries again on the file of that name now, so one process at most holds it
// and no file stays behind.
class FileLock {
 public:
  FileLock() noexcept = default;
  // Waits at most `timeoutMs` (real time; 0: one try); held() tells whether it was taken.
  FileLock(const std::string& name, unsigned timeoutMs);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { release(); }
  bool held() const noexcept { return static_cast<bool>(file_); }
  // Removes the file and lets the lock go.
  void release() noexcept;

 private:
  Descriptor folder_;
  Descriptor file_;
  std::string name_;
};

// A cross-process lock on the class's rendezvous, held while a client checks for a
// server and starts one, so that clients starting together get one server.
class StartLock : public FileLock {
 public:
  // Waits at most `timeoutMs` (real time); held() tells whether it was taken.
  StartLock(REFCLSID clsid, unsigned timeoutMs);
};

}  // namespace localSocket
