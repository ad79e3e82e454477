#pragma once
// The connection between the store provider stand-in's client program and its server
// half inside the backend: a stream socket "vesk-backend" in the user's private runtime
// folder (platform/TempFiles.h: 0700, owned by the user). The client sends one command
// a line; the server answers each with the lines it prints, the last of them starting
// with "= " and naming the command's result: "= 0x00000000 S_OK" (or another success
// code), or "= FAILED 0x80004005 E_FAIL".
//
// Lines are at most kLineLimit bytes. Longer values go raw, announced by a line of the
// client's own: its first word starts with '#', which no command a script gives does (a
// script's '#' lines are comments the client skips), so no text of a script is ever
// taken for one:
//   "#value N COMMAND..."   the N bytes after the line (at most kValueLimit) are COMMAND's
//                           value, in place of its text
//   "#read COMMAND..."      COMMAND's value is asked for raw: the answer holds the line
//                           "data {N}" and right after it the N bytes, then goes on with
//                           lines
// Every other line is a command as the script gave it, "{N}" or "{}" in it included.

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

inline constexpr const char* kValueWord = "#value";
inline constexpr const char* kReadWord = "#read";

// The count N of a word "{N}" (nothing for another word, or N over kValueLimit): the
// answer's "data {N}".
std::optional<std::size_t> valueLength(const std::string& word);

// One line the client sent, read.
struct Frame {
  // The command as it runs.
  std::string command;
  // With "#value": the count of the bytes that follow.
  std::optional<std::size_t> valueLength;
  // With "#read": the value is asked for raw.
  bool readRaw = false;
  // Set when the line starts with '#' and is none of the forms: why it cannot be read.
  std::string problem;
  // With a problem: bytes of an unknown count may follow, so nothing after the line can
  // be read as lines.
  bool lost = false;
};
Frame readFrame(const std::string& line);
// The line that sends `command` with a raw value of `length` bytes, and the line that
// asks for its value raw.
std::string rawValueLine(const std::string& command, std::size_t length);
std::string rawReadLine(const std::string& command);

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
