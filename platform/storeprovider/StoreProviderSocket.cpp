/*
 * Carries lines and counted raw bytes between client and backend over a Unix domain socket in the
 * private folder. The backend opens a Listener and accepts connections; the client connects,
 * optionally retrying while the backend starts. Both ends then use a LineSocket, whose buffer is
 * shared by line and byte reads, so bytes received behind a line are not lost. A raw value is sent
 * as a framed line followed by exactly the announced number of bytes, and readFrame must be
 * applied to the line before those bytes are read. Failed connecting and opening report through
 * errno, which several steps preserve on purpose.
 */
#include "platform/storeprovider/StoreProviderSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/TempFiles.h"
#include "platform/files/UniqueFd.h"

namespace storeProvider {
namespace {

// The socket's address through the folder's descriptor: the folder's own path may be
// longer than an address holds, and no link put in its place later is followed.
bool fillAddress(int folder, sockaddr_un& address) {
  // Clearing the structure first leaves no stray bytes in it, since bind and connect are given its
  // full size and not just the used part.
  address = {};
  address.sun_family = AF_UNIX;
  // With descriptor 7 the path starts "/proc/self/fd/7/". It resolves only in this process and
  // only while the descriptor is open, so the caller must keep the folder open until bind or
  // connect has returned.
  const int length =
      std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder, kSocketName);
  // snprintf returns the length without the terminating zero, so a length equal to the array size
  // is already cut short. With Linux's 108 bytes, 107 characters fit and 108 do not.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

}  // namespace

// Reads a word of the form "{N}": "{12}" gives 12 and "{0}" gives 0, which is a real count and
// differs from no result. "{}" is too short to hold a digit and gives nothing.
std::optional<std::size_t> valueLength(const std::string& word) {
  if (word.size() < 3 || word.front() != '{' || word.back() != '}') return std::nullopt;
  std::size_t count = 0;
  const char* end = word.data() + word.size() - 1;
  const auto [at, error] = std::from_chars(word.data() + 1, end, count);
  // All four ways to fail are needed: "{x}" and a number too big for size_t set the error, "{12x}"
  // stops before the brace, and a readable number may still exceed kValueLimit. from_chars takes
  // neither a sign nor leading blanks, so "{-1}" and "{ 1}" fail too.
  if (error != std::errc() || at != end || count > kValueLimit) return std::nullopt;
  return count;
}

// Splits a received line, already without its line end, into command, raw-read wish and value
// length. Failures are reported in the frame's problem text and not by an exception; lost is set
// in addition when the stream can no longer be followed.
Frame readFrame(const std::string& line) {
  Frame frame;
  // Ordinary commands pass through untouched, leading blanks included, and a "{N}" in them gets no
  // meaning here.
  if (line.empty() || line[0] != '#') {
    frame.command = line;
    return frame;
  }
  // A line without a blank makes find_first_of return npos, which min turns into the end of the
  // line, so the whole line is the word.
  const std::size_t wordEnd = std::min(line.find_first_of(" \t"), line.size());
  const std::string word = line.substr(0, wordEnd);
  const auto after = [&](std::size_t from) {
    const std::size_t start = line.find_first_not_of(" \t", from);
    return start == std::string::npos ? std::string() : line.substr(start);
  };
  if (word == kReadWord) {
    frame.command = after(wordEnd);
    frame.readRaw = true;
    return frame;
  }
  if (word == kValueWord) {
    // Traced for "#value 5 setrtf": wordEnd is 6, rest is "5 setrtf", countEnd is 1, count becomes
    // 5 and the command ends up as "setrtf".
    const std::string rest = after(wordEnd);
    const std::size_t countEnd = std::min(rest.find_first_of(" \t"), rest.size());
    std::size_t count = 0;
    const auto [at, error] = std::from_chars(rest.data(), rest.data() + countEnd, count);
    if (countEnd == 0 || error != std::errc() || at != rest.data() + countEnd || count > kValueLimit) {
      frame.problem = "\"#value N COMMAND\" with N not a count of at most " + std::to_string(kValueLimit) +
                      " bytes: the bytes that follow cannot be told from lines, the session ends";
      // Without a usable count, the value's bytes would be read as commands. That is why this case
      // sets lost and the unknown word at the end of the function does not.
      frame.lost = true;
      return frame;
    }
    frame.valueLength = count;
    frame.command = rest.substr(countEnd);
    // If only blanks remain, the search gives npos and erase removes everything, so a frame
    // without a command yields an empty one.
    frame.command.erase(0, frame.command.find_first_not_of(" \t"));
    return frame;
  }
  frame.problem = "\"" + word + "\" is no line vesk-client sends (#value N COMMAND and #read COMMAND are)";
  return frame;
}

// Gives the line without its line end, which writeLine adds; exactly length bytes must be written
// after it. The command must be a single line and not start with a blank, because readFrame drops
// the blanks after the count.
std::string rawValueLine(const std::string& command, std::size_t length) {
  return std::string(kValueWord) + " " + std::to_string(length) + " " + command;
}

// The counterpart for reading, for example "#read readbody html". No bytes follow such a line, and
// the command is bound by the same rules as in rawValueLine.
std::string rawReadLine(const std::string& command) { return std::string(kReadWord) + " " + command; }

// Gives the socket's ordinary path, or an empty string when there is no private folder. Connecting
// and binding in this file do not use it; they go through fillAddress, so a path too long for a
// socket address can still be returned here.
std::string socketPath() {
  const std::filesystem::path folder = tempfiles::privateFolder();
  if (folder.empty()) return {};
  return (folder / kSocketName).string();
}

// The source is left with -1 so that only one object closes the descriptor. The buffer moves along
// because it may hold bytes already taken from this connection, which cannot be received again.
LineSocket::LineSocket(LineSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

LineSocket& LineSocket::operator=(LineSocket&& other) noexcept {
  // Without this check, assigning an object to itself would close its own connection.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

LineSocket::~LineSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Joining the text and the line end allocates memory and may throw, so the exception becomes false
// here to keep the noexcept promise.
bool LineSocket::writeLine(const std::string& line) noexcept {
  try {
    return writeBytes(line + '\n');
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Sends everything or returns false, but after false a part may already have gone out, so the
// peer's place in the stream is unknown. Empty data succeeds without a send if the socket is open.
bool LineSocket::writeBytes(const std::string& data) noexcept {
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a closed
    // peer into an error; otherwise SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns the next line without its line end, or nothing on a closed connection or an error; an
// unfinished last line is not returned. With overlong given, a line past the limit is discarded up
// to its end and comes back as an empty line with the flag set, so the next call starts at the
// following line. Without it, such a line ends the reading with no result.
std::optional<std::string> LineSocket::readLine(bool* overlong) {
  if (fd_ < 0) return std::nullopt;
  if (overlong != nullptr) *overlong = false;
  bool dropping = false;
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = dropping ? std::string() : buffer_.substr(0, end);
      // What follows the line end stays in the buffer, whether it is the next line or the start of
      // a raw value for readBytes.
      buffer_.erase(0, end + 1);
      return line;
    }
    // The limit is tested only after no line end was found, so it bounds what is held while
    // waiting for one. In dropping mode the buffer is emptied again each time it passes the limit,
    // which keeps memory bounded for an endless line.
    if (buffer_.size() > kLineLimit) {
      if (overlong == nullptr) return std::nullopt;
      // The rest of the line goes as it comes.
      *overlong = dropping = true;
      buffer_.clear();
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads exactly count bytes, taking buffered ones first because readLine may have received them
// already. If "#value 5 setrtf", its line end and "abc" arrived together, the buffer supplies 3
// bytes and recv is asked for at most 2. On failure out keeps the bytes that did arrive.
bool LineSocket::readBytes(std::size_t count, std::string& out) {
  out.clear();
  if (fd_ < 0) return false;
  const std::size_t buffered = std::min(count, buffer_.size());
  out.assign(buffer_, 0, buffered);
  buffer_.erase(0, buffered);
  char chunk[65536];
  while (out.size() < count) {
    // Asking for no more than is missing leaves the next command in the socket; a larger read
    // would append it to the value.
    const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Ends the traffic in both directions but keeps the descriptor, so a thread blocked in recv
// returns and the number cannot be reused while that thread still holds it. The destructor does
// the closing.
void LineSocket::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Makes one attempt and returns an empty socket on failure. The folder's descriptor is needed only
// until connect returns and is closed on leaving.
LineSocket connectToBackend() {
  const vesk::files::UniqueFd folder(tempfiles::detail::openPrivateFolder());
  sockaddr_un address;
  if (!folder || !fillAddress(folder.get(), address)) return {};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may change errno, and the waiting overload decides by the value from connect whether
    // to try again.
    const int error = errno;
    ::close(fd);
    errno = error;
    return {};
  }
  return LineSocket(fd);
}

// Retries only while the socket file is absent (ENOENT) or nobody listens on it (ECONNREFUSED), as
// happens while a backend starts; other errors return at once. The deadline is tested after each
// attempt, so waitMs 0 still tries once. With 120, attempts fall at about 0, 50, 100 and 150 ms,
// so the last one may come after the deadline.
LineSocket connectToBackend(unsigned waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    LineSocket socket = connectToBackend();
    if (socket || (errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
      return socket;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Works in a fixed order: look for a live server, remove a dead socket file, bind, then listen.
// The removal has to come before bind, which fails with EADDRINUSE when the name exists.
bool Listener::open() {
  folder_ = vesk::files::UniqueFd(tempfiles::detail::openPrivateFolder());
  sockaddr_un address;
  if (!folder_ || !fillAddress(folder_.get(), address)) return false;
  // A socket nobody listens on is what a killed run left behind; a live one belongs to
  // a running server.
  if (LineSocket live = connectToBackend()) {
    // The folder is released before errno is set, since closing a descriptor could overwrite the
    // value the caller is to see.
    folder_.reset();
    errno = EADDRINUSE;
    return false;
  }
  struct stat status {};
  // The name itself is examined and a link is not followed, so a link counts as something other
  // than a socket. Anything that is not a socket is left in place and reported as EEXIST.
  if (::fstatat(folder_.get(), kSocketName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      folder_.reset();
      errno = EEXIST;
      return false;
    }
    ::unlinkat(folder_.get(), kSocketName, 0);
  }
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // bind creates the file with permissions cut by the umask, so 0077 leaves group and others
  // without access from the first moment. The umask belongs to the whole process, so it is put
  // back right after bind.
  const mode_t previous = ::umask(0077);
  const bool bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd_, 8) != 0) {
    const int error = errno;
    ::close(std::exchange(fd_, -1));
    // The file is removed only if this call's bind made it; after a failed bind the name may
    // belong to someone else.
    if (bound) ::unlinkat(folder_.get(), kSocketName, 0);
    folder_.reset();
    errno = error;
    return false;
  }
  return true;
}

// Blocks until a client connects. A signal does not end the wait; any other error, including the
// one after wake, gives an empty socket, which an accept loop can take as its end.
LineSocket Listener::accept() {
  if (fd_ < 0) return {};
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return LineSocket(client);
    if (errno != EINTR) return {};
  }
}

// On Linux, shutting down a listening socket makes a blocked accept return with an error. The
// descriptor and the socket file stay until close.
void Listener::wake() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// The file is removed through the folder's descriptor, so the folder goes last. A second call
// finds fd_ at -1 and does nothing.
void Listener::close() noexcept {
  if (fd_ < 0) return;
  ::unlinkat(folder_.get(), kSocketName, 0);
  ::close(std::exchange(fd_, -1));
  folder_.reset();
}

// The kernel recorded these credentials when the connection was made, so on an accepted socket
// they name the process that connected, even if the descriptor was passed on since. 0 means the
// query failed.
unsigned peerProcessId(int fd) noexcept {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
  return static_cast<unsigned>(credentials.pid);
}

}  // namespace storeProvider
