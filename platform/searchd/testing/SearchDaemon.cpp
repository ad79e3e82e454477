/*
 * Runs the search daemon as a child process and talks to it through the MySQL client library.
 * start takes the port and secret from the daemon folder, then launch spawns the program and waits
 * for its readiness datagram. pid_ is the state the rest hangs on: it is above zero while there is
 * a child to signal and reap, and -1 once that child is reaped. The fault methods share one
 * control connection, opened at first use and dropped by stop and kill.
 */
#include "platform/searchd/testing/SearchDaemon.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/searchd/DaemonFolder.h"
#include "platform/testing/WaitBound.h"

extern char** environ;

namespace vesk::searchd::testing {
namespace {

constexpr auto kReadyLimit = vesk::testing::kWaitBound;
constexpr auto kStopLimit = vesk::testing::kWaitBound;
// Must equal the exit code vesk-searchd gives on a BindError; launch turns it into the exception
// that start retries on.
constexpr int kBindFailure = 2;

// Binds to port 0 so that the kernel picks a free one, and reads the choice back. The socket is
// closed before the return, so the number is not reserved and another process may take it first.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Puts a backslash before quotes and backslashes, so it's becomes 'it\'s' and a quote in the text
// cannot end the literal early.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// mysql_library_init is not thread-safe, so call_once guards it; both the constructor and connect
// come through here.
void initClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// A datagram socket in the abstract namespace that the child's readiness message reaches.
class NotifySocket {
 public:
  NotifySocket() {
    static std::atomic<unsigned> counter{0};
    name_ = "@vesk-searchd-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // A leading zero byte selects the abstract namespace, while name_ keeps the '@' that
    // NOTIFY_SOCKET uses for that byte. The bind length covers exactly the name, because trailing
    // bytes would count as part of it.
    address.sun_path[0] = '\0';
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) != 0)
      throw std::runtime_error("cannot make the readiness socket");
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }

  // True once "READY=1" arrived within the wait.
  bool ready(std::chrono::milliseconds wait) {
    pollfd fds{fd_, POLLIN, 0};
    if (::poll(&fds, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[256];
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    return count > 0 && std::string_view(buffer, static_cast<std::size_t>(count)).find("READY=1") != std::string::npos;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace

SearchDaemon::SearchDaemon(bool testFaults) : SearchDaemon(daemonFolder(), testFaults) {}

SearchDaemon::SearchDaemon(std::filesystem::path folder, bool testFaults)
    : folder_(std::move(folder)), testFaults_(testFaults) {
  initClientLibrary();
  start();
}

SearchDaemon::~SearchDaemon() {
  control_.reset();
  if (running()) stop();
}

void SearchDaemon::start() {
  // Decided once, before anything is written: a configuration that already exists is kept, so a
  // restart uses the same port, while a port chosen here may be replaced in the loop.
  const bool chosePort = !std::filesystem::exists(configPath(folder_));
  // Attempts 0 to 5 give at most six launches. Only the range_error that launch throws for a taken
  // port can lead to another round; other exceptions leave start at once.
  for (int attempt = 0;; ++attempt) {
    if (chosePort) writeConfiguration(folder_, freePort());
    std::ifstream file(configPath(folder_));
    std::stringstream text;
    text << file.rdbuf();
    const auto listen = parseListenLine(text.str());
    if (!listen) throw std::runtime_error("the daemon configuration has no listen line");
    port_ = listen->port;
    secret_ = readSecret(folder_);
    try {
      launch();
      return;
    } catch (const std::range_error&) {
      // The port was taken between choosing and binding it: choose another.
      if (!chosePort || attempt >= 5) throw std::runtime_error("the daemon cannot bind its port");
    }
  }
}

void SearchDaemon::launch() {
  NotifySocket notify;
  std::vector<std::string> environment;
  // An inherited NOTIFY_SOCKET is left out, so the child sees only the address of the socket made
  // above.
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) environment.emplace_back(*entry);
  environment.push_back("NOTIFY_SOCKET=" + notify.name());
  // The pointers refer into the strings of environment, so they are taken only after the last
  // push_back, which could move those strings.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {VESK_SEARCHD_PROGRAM};
  if (testFaults_) args.emplace_back("--test-faults");
  args.push_back(folder_.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start the search daemon");
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  // Each round waits up to 50 ms for the message and then checks whether the child has ended, so
  // an early exit is noticed soon instead of after the whole limit.
  while (std::chrono::steady_clock::now() < deadline) {
    if (notify.ready(std::chrono::milliseconds(50))) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child and its id may be reused, so it must not be signalled again.
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == kBindFailure) throw std::range_error("port taken");
      throw std::runtime_error("the search daemon ended before it was ready");
    }
  }
  // The child is ended before the throw because, when start runs inside the constructor, no
  // destructor will follow to do it.
  kill();
  throw std::runtime_error("the search daemon did not get ready in time");
}

// Also returns -1 when no daemon was running or when a signal ended it, since only a normal exit
// has a code.
int SearchDaemon::stop() {
  control_.reset();
  if (!running()) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SearchDaemon::kill() {
  control_.reset();
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// A failed login is not thrown: connected stays false and the handle keeps the error for
// mysql_errno. noPassword wins over a given password.
Connection SearchDaemon::connect(const ConnectOptions& options) const {
  initClientLibrary();
  Connection connection;
  connection.handle.reset(mysql_init(nullptr));
  if (!connection.handle) throw std::runtime_error("mysql_init failed");
  MYSQL* handle = connection.handle.get();
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &options.connectTimeoutSeconds);
  mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &options.readTimeoutSeconds);
  mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &options.readTimeoutSeconds);
  const std::string password = options.password.value_or(secret_);
  connection.connected =
      mysql_real_connect(handle, "127.0.0.1", nullptr, options.noPassword ? nullptr : password.c_str(), nullptr, port_,
                         nullptr, 0) != nullptr;
  return connection;
}

MysqlHandle SearchDaemon::open() const {
  Connection connection = connect();
  if (!connection.connected)
    throw std::runtime_error(std::string("cannot connect to the search daemon: ") +
                             mysql_error(connection.handle.get()));
  return std::move(connection.handle);
}

void SearchDaemon::control(const std::string& statement) {
  if (!control_) control_ = open();
  execute(control_.get(), statement);
}

void SearchDaemon::refuseConnections(bool refuse) { control(refuse ? "vesk_fault refuse" : "vesk_fault accept"); }
void SearchDaemon::dropNext(const std::string& prefix) { control("vesk_fault drop " + quoted(prefix)); }
void SearchDaemon::stallNext(const std::string& prefix) { control("vesk_fault stall " + quoted(prefix)); }
void SearchDaemon::failNext(const std::string& prefix, const std::string& message) {
  control("vesk_fault fail " + quoted(prefix) + " " + quoted(message));
}
void SearchDaemon::clearFaults() { control("vesk_fault clear"); }

void execute(MYSQL* handle, const std::string& statement) {
  if (mysql_real_query(handle, statement.data(), statement.size()) != 0)
    throw std::runtime_error(std::string("statement failed: ") + mysql_error(handle));
  // A pending result must be fetched and freed before the handle takes another statement;
  // statements without a result set give null here.
  if (MYSQL_RES* result = mysql_store_result(handle)) mysql_free_result(result);
}

std::vector<std::vector<std::string>> queryRows(MYSQL* handle, const std::string& statement) {
  if (mysql_real_query(handle, statement.data(), statement.size()) != 0)
    throw std::runtime_error(std::string("query failed: ") + mysql_error(handle));
  MYSQL_RES* result = mysql_store_result(handle);
  if (result == nullptr) throw std::runtime_error("the query gave no result set");
  std::vector<std::vector<std::string>> rows;
  const unsigned fields = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    std::vector<std::string> values;
    for (unsigned i = 0; i < fields; ++i) values.emplace_back(row[i] != nullptr ? row[i] : "NULL");
    rows.push_back(std::move(values));
  }
  mysql_free_result(result);
  return rows;
}

}  // namespace vesk::searchd::testing
