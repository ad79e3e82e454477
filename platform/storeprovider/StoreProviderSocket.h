#pragma once
// The connection between the store provider stand-in's client program and its server
// half inside the backend: a stream socket "vesk-backend" in the user's private runtime
// folder (platform/TempFiles.h: 0700, owned by the user). The client sends one command
// a line; the server answers each with the lines it prints, the last of them starting
// with "= " and naming the command's result: "= 0x00000000 S_OK" (or another success
// code), or "= FAILED 0x80004005 E_FAIL".
//
// Lines are at most kLineLimit bytes. Longer values go raw: a command line whose last
// word is "{N}" is followed by the N bytes of its value (at most kValueLimit), and a
// command line whose last word is "{}" asks for its value raw: the answer holds the
// line "data {N}" and right after it the N bytes, then goes on with lines.
//
// The server takes its socket over from a run that was killed (nobody listens on it)
// and refuses to start while another server listens there.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/UniqueFd.h"

namespace storeProvider {

inline constexpr const char* kSocketName = "vesk-backend";
// The prefix of the line that ends an answer.
inline constexpr const char* kResultPrefix = "= ";
// The prefix of the line that ends the answer to a failed command.
inline constexpr const char* kFailedPrefix = "= FAILED ";
// The prefix of the line that announces a raw value in an answer.
inline constexpr const char* kDataPrefix = "data {";
inline constexpr std::size_t kLineLimit = std::size_t{1} << 20;
// The largest raw value: more than any property value, body or attachment the store
// keeps (their lengths are 32-bit and streams seek in signed 32-bit steps).
inline constexpr std::size_t kValueLimit = 0x7FFFFFFF;

// The count N of a word "{N}" (nothing for another word, or N over kValueLimit).
std::optional<std::size_t> valueLength(const std::string& word);

// The socket's path; empty when the private folder cannot be used.
std::string socketPath();

// An owned socket with buffered line reads.
class LineSocket {
 public:
  LineSocket() noexcept = default;
  explicit LineSocket(int fd) noexcept : fd_(fd) {}
  LineSocket(LineSocket&& other) noexcept;
  LineSocket& operator=(LineSocket&& other) noexcept;
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;
  ~LineSocket();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Writes the line and its '\n'; false when the peer is gone.
  bool writeLine(const std::string& line) noexcept;
  // Writes the bytes as they are; false when the peer is gone.
  bool writeBytes(const std::string& bytes) noexcept;
  // The next line without its '\n'; nothing at the end of the stream or on an error.
  // A line longer than kLineLimit ends the stream, or with `overlong` given is read
  // through its end and dropped: the answer is an empty line and *overlong is true.
  std::optional<std::string> readLine(bool* overlong = nullptr);
  // The next `count` bytes; false at the end of the stream or on an error.
  bool readBytes(std::size_t count, std::string& out);
  // Ends both directions, waking a thread blocked in a read on it.
  void shutdown() noexcept;

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Connects to the server; an empty socket (errno set) when none listens.
LineSocket connectToBackend();
// Connects, trying again every 50 ms for at most `waitMs` (real time) while the server
// is not there yet.
LineSocket connectToBackend(unsigned waitMs);

// The server's listening socket.
class Listener {
 public:
  // Listens at socketPath(): false with errno set when it cannot (EADDRINUSE while
  // another server listens there).
  bool open();
  // The next client; an empty socket once woken or on an error.
  LineSocket accept();
  // Wakes a thread blocked in accept (which then answers an empty socket).
  void wake() noexcept;
  // Removes the socket's name and closes it; the accepting thread has ended.
  void close() noexcept;
  ~Listener() { close(); }

 private:
  int fd_ = -1;
  vesk::files::UniqueFd folder_;  // the private folder the socket is named in
};

// The process id of the connected peer (from the socket's credentials), 0 when unknown.
unsigned peerProcessId(int fd) noexcept;

}  // namespace storeProvider
