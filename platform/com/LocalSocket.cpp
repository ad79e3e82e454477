/*
 * Publishes, finds and locks names in the user's private folder, and moves length-prefixed frames
 * over the sockets reached there. A server binds a socket under a temporary name and renames it to
 * the class's name; a client checks the file of that name, connects, then checks the process at
 * the other end. Publishing, connecting, withdrawing and locking each open the folder themselves
 * and resolve names from that descriptor. A file lock keeps its folder descriptor for as long as
 * it is held, because releasing it has to unlink the name there.
 */
#include "platform/com/LocalSocket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/TempFiles.h"
#include "platform/com/RemoteMessage.h"
#include "platform/text/Utf.h"

namespace localSocket {

namespace {

std::string nameOf(REFCLSID clsid) { return utf::wideToUtf8(clsidText(clsid)); }

// The user's private folder, checked, as a descriptor.
Descriptor openFolder() { return Descriptor(tempfiles::detail::openPrivateFolder()); }

// A socket address reaching `name` inside the folder through the descriptor, so the
// path stays short and no link on the way is followed.
bool addressIn(int folder, const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // With folder descriptor 7 and the name "x.lock" the path is "/proc/self/fd/7/x.lock".
  const int length =
      std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder, name.c_str());
  // snprintf returns the length it needed, so a path that was cut short is rejected instead of
  // naming a different file.
  return length > 0 && static_cast<std::size_t>(length) < sizeof address.sun_path;
}

bool ownSocket(const struct stat& status) { return S_ISSOCK(status.st_mode) && status.st_uid == geteuid(); }

bool sendAll(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by default
    // end the process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Ok, or Closed when the peer closed (or failed) before `size` bytes came.
FrameRead receiveAll(int fd, char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return FrameRead::Closed;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return FrameRead::Ok;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // The source is emptied before the old descriptor is closed, so two objects do not own the same
  // number.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

// Takes ownership of `fd`, which must not be the descriptor already held: that one is closed
// before the new number is stored.
void Descriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::wstring clsidText(REFCLSID clsid) {
  // The text takes 38 characters and a terminator, 39 of the 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1],
                clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  return utf::utf8ToWide(text);
}

Reach connectToServer(REFCLSID clsid, Descriptor& out) {
  const Descriptor folder = openFolder();
  if (!folder) return Reach::Refused;
  const std::string name = nameOf(clsid);
  struct stat status {};
  // The name itself is examined, not a link's target, so a link fails the socket test below and is
  // refused.
  if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return Reach::NoServer;
  if (!ownSocket(status)) return Reach::Refused;
  sockaddr_un address{};
  if (!addressIn(folder.get(), name, address)) return Reach::Refused;
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Reach::Refused;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // ECONNREFUSED is a socket file whose server is gone; ENOENT is a name withdrawn between the
    // check above and the connect. Both let the caller start a server.
    return errno == ECONNREFUSED || errno == ENOENT ? Reach::NoServer : Reach::Refused;
  }
  // The earlier check covered the file's owner; this one covers the process that listens. `out` is
  // left untouched unless both pass.
  if (!peerIsSameUser(socket.get())) return Reach::Refused;
  out = std::move(socket);
  return Reach::Connected;
}

bool Rendezvous::publish(REFCLSID clsid) {
  // The former rendezvous goes first, so a failure further down leaves this object with nothing
  // published.
  withdraw();
  const Descriptor folder = openFolder();
  if (!folder) return false;
  const std::string name = nameOf(clsid);
  // The process id keeps servers publishing the same class apart. A leftover of that name is
  // unlinked before the bind, which would otherwise fail with EADDRINUSE.
  const std::string unique = name + "." + std::to_string(::getpid()) + ".new";
  sockaddr_un address{};
  if (!addressIn(folder.get(), unique, address)) {
    errno = ENAMETOOLONG;
    return false;
  }
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  ::unlinkat(folder.get(), unique.c_str(), 0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  struct stat status {};
  // The rename comes last: once clients can see the name, the socket already has its mode and is
  // listening. Renaming first would let a client connect too early and conclude that there is no
  // server. The inode read here stays the same across the rename and later identifies the file as
  // this object's.
  if (::fchmodat(folder.get(), unique.c_str(), 0600, 0) != 0 ||
      ::fstatat(folder.get(), unique.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(socket.get(), 64) != 0 ||
      ::renameat(folder.get(), unique.c_str(), folder.get(), name.c_str()) != 0) {
    // The unlink may overwrite errno, which the caller reads to learn why publishing failed.
    const int error = errno;
    ::unlinkat(folder.get(), unique.c_str(), 0);
    errno = error;
    return false;
  }
  socket_ = std::move(socket);
  name_ = name;
  inode_ = status.st_ino;
  return true;
}

void Rendezvous::withdraw() noexcept {
  if (!socket_) return;
  const Descriptor folder = openFolder();
  struct stat status {};
  // Another server may have renamed its own socket over the name since; its inode differs, and its
  // file is left in place.
  if (folder && ::fstatat(folder.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_ino == inode_ &&
      ownSocket(status)) {
    ::unlinkat(folder.get(), name_.c_str(), 0);
  }
  socket_.reset();
  name_.clear();
  inode_ = 0;
}

void Rendezvous::shutdown() noexcept {
  // The descriptor stays open, so its number cannot be reused while another thread is still in
  // accept on it; withdraw closes it.
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

bool peerIsSameUser(int fd) noexcept {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == geteuid();
}

bool sendFrame(int fd, const std::string& payload) noexcept {
  // Refused before a byte is sent, so the connection stays in step for the next frame.
  if (payload.size() > kMaxRemoteMessage) return false;
  // Sent in host byte order, as both ends are on one machine. A 5-byte payload travels as 4 + 5 =
  // 9 bytes.
  const auto length = static_cast<std::uint32_t>(payload.size());
  return sendAll(fd, reinterpret_cast<const char*>(&length), sizeof length) &&
         sendAll(fd, payload.data(), payload.size());
}

FrameRead receiveFrame(int fd, std::string& payload) {
  std::uint32_t length = 0;
  if (receiveAll(fd, reinterpret_cast<char*>(&length), sizeof length) != FrameRead::Ok) return FrameRead::Closed;
  // Checked before the buffer grows. The announced bytes stay unread, so no further frame can be
  // read from this connection.
  if (length > kMaxRemoteMessage) return FrameRead::Invalid;
  payload.resize(length);
  return receiveAll(fd, payload.data(), length);
}

// The members are filled only on success, so each early return leaves held() false.
FileLock::FileLock(const std::string& name, unsigned timeoutMs) {
  Descriptor folder = openFolder();
  if (!folder) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // O_CLOEXEC matters for the lock: flock belongs to the open file, and a started program
    // inheriting it would keep the lock alive.
    Descriptor file(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return;
    // Tried once before the deadline is looked at, which is what makes a timeout of 0 a single
    // try.
    bool locked = ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
    while (!locked) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      locked = ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
    }
    // The holder before removes the name as it lets go: the lock counts only on the
    // file that has the name now.
    struct stat lockedFile {};
    struct stat named {};
    if (::fstat(file.get(), &lockedFile) == 0 &&
        ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == lockedFile.st_ino &&
        named.st_dev == lockedFile.st_dev) {
      folder_ = std::move(folder);
      file_ = std::move(file);
      name_ = name;
      return;
    }
    // Leaving this turn closes the outdated file and its lock; the next turn opens or creates the
    // file that has the name now.
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Moving the members alone would close the lock held so far but leave its file behind.
    release();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
  }
  return *this;
}

void FileLock::release() noexcept {
  // Makes a second release, or the destructor of a moved-from lock, do nothing.
  if (!file_) return;
  // Removed while still held, so that no waiter locks a file that is going away.
  ::unlinkat(folder_.get(), name_.c_str(), 0);
  file_.reset();
  folder_.reset();
  name_.clear();
}

// The suffix keeps the lock file apart from the socket, which has the bare CLSID as its name.
StartLock::StartLock(REFCLSID clsid, unsigned timeoutMs) : FileLock(nameOf(clsid) + ".lock", timeoutMs) {}

}  // namespace localSocket
