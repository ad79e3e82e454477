#pragma once
// A test fixture that runs vesk-searchd as a child process in a daemon folder of the
// test's own (the one VESK_SEARCHD_HOME names, which the shared test main points into
// the test's directory), on a free port of 127.0.0.1. It waits until the daemon says it
// is ready, gives its port and secret, opens client connections, arms its faults and
// stops it (or kills it) at the end.

#include <mysql.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::searchd::testing {

struct MysqlCloser {
  void operator()(MYSQL* handle) const { mysql_close(handle); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;

struct ConnectOptions {
  std::optional<std::string> password;  // the daemon's secret when not given
  bool noPassword = false;              // log in without any password
  unsigned connectTimeoutSeconds = 5;
  unsigned readTimeoutSeconds = 10;
};

// A client handle after mysql_real_connect: connected, or holding why not (mysql_errno).
struct Connection {
  MysqlHandle handle;
  bool connected = false;
};

class SearchDaemon {
 public:
  // The daemon in the folder that VESK_SEARCHD_HOME names.
  explicit SearchDaemon(bool testFaults = true);
  SearchDaemon(std::filesystem::path folder, bool testFaults);
  ~SearchDaemon();
  SearchDaemon(const SearchDaemon&) = delete;
  SearchDaemon& operator=(const SearchDaemon&) = delete;

  // Starts the daemon (again) and waits until it listens. The first start writes the
  // folder's configuration for a free port when there is none.
  void start();
  // SIGTERM, then waits; returns the exit code (-1 when it had to be killed).
  int stop();
  // SIGKILL.
  void kill();
  bool running() const { return pid_ > 0; }

  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  const std::filesystem::path& folder() const { return folder_; }
  pid_t pid() const { return pid_; }

  Connection connect(const ConnectOptions& options = {}) const;
  // A connected handle, or std::runtime_error.
  MysqlHandle open() const;

  // Fault injection (the daemon must run with testFaults). Each fires once, at the next
  // statement starting with prefix ("" for any).
  void refuseConnections(bool refuse);
  void dropNext(const std::string& prefix);
  void stallNext(const std::string& prefix);
  void failNext(const std::string& prefix, const std::string& message);
  void clearFaults();

 private:
  void control(const std::string& statement);
  void launch();

  std::filesystem::path folder_;
  bool testFaults_;
  std::uint16_t port_ = 0;
  std::string secret_;
  pid_t pid_ = -1;
  MysqlHandle control_;
};

// Runs a statement; raises std::runtime_error with the client's error text on failure.
void execute(MYSQL* handle, const std::string& statement);
// Runs a query and returns its rows as texts (NULL as "NULL").
std::vector<std::vector<std::string>> queryRows(MYSQL* handle, const std::string& statement);

}  // namespace vesk::searchd::testing
