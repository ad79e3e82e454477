// vesk-searchd: the local full-text search daemon.
//   vesk-searchd [--test-faults] [<daemon folder>]
//       serves the folder's tables on the address of its configuration's "listen" line
//       (127.0.0.1 only) until SIGTERM or SIGINT, then flushes every table and exits 0.
//       --test-faults makes the fault injection statements known (tests only).
//       What it reports goes to standard error and to <daemon folder>/log/searchd.log.
//   vesk-searchd --write-config <daemon folder> <port>
//       writes the configuration for that port and, when there is none, the secret.
// Exit codes: 0 stopped cleanly, 1 bad use or configuration, 2 the port cannot be bound.

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/searchd/Catalog.h"
#include "platform/searchd/DaemonFolder.h"
#include "platform/searchd/DaemonLog.h"
#include "platform/searchd/Readiness.h"
#include "platform/searchd/Server.h"

namespace {

using namespace vesk::searchd;

constexpr const char* kUsage =
    "usage: vesk-searchd [--test-faults] [<daemon folder>]\n"
    "       vesk-searchd --write-config <daemon folder> <port>\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

int writeConfig(const std::string& folder, const std::string& portText) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) return usage();
  writeConfiguration(folder, static_cast<std::uint16_t>(port));
  return 0;
}

int serve(const std::filesystem::path& folder, bool testFaults) {
  // What the daemon reports goes to its log file as well: under the service standard
  // error reaches no one.
  try {
    openDaemonLog(logPath(folder));
  } catch (const std::exception& error) {
    report(error.what());
  }
  std::ifstream file(configPath(folder));
  if (!file) {
    report("no configuration at " + configPath(folder).string());
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  const auto listen = parseListenLine(text.str());
  if (!listen || listen->port == 0) {
    report("the configuration has no listen line of the form host:port:mysql");
    return 1;
  }
  std::string host = listen->host == "localhost" ? "127.0.0.1" : listen->host;
  if (host != "127.0.0.1") {
    report("refusing to listen on a non-loopback address");
    return 1;
  }
  if (listen->protocol != "mysql") {
    report("the listen line must name the mysql protocol");
    return 1;
  }
  ServerOptions options;
  options.host = host;
  options.port = listen->port;
  options.secret = readSecret(folder);
  options.faultControl = testFaults;

  // The stop signals are taken by sigwait below; every thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Catalog catalog(storePath(folder));
  Server server(catalog, options);
  try {
    server.start();
  } catch (const BindError& error) {
    report(error.what());
    return 2;
  }
  note("serving on " + host + ":" + std::to_string(server.port()));
  if (!notifyReady()) report("the readiness notification could not be sent");
  int received = 0;
  sigwait(&stopSignals, &received);
  server.stop();
  catalog.closeAll();
  note("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The tables' storage (folders, database files and their journals, made by the storage
  // library with the caller's umask) is the user's alone.
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    if (!args.empty() && args[0] == "--write-config") {
      if (args.size() != 3) return usage();
      return writeConfig(args[1], args[2]);
    }
    bool testFaults = false;
    if (!args.empty() && args[0] == "--test-faults") {
      testFaults = true;
      args.erase(args.begin());
    }
    if (args.size() > 1 || (!args.empty() && args[0].rfind("--", 0) == 0)) return usage();
    return serve(args.empty() ? daemonFolder() : std::filesystem::path(args[0]), testFaults);
  } catch (const std::exception& error) {
    report(error.what());
    return 1;
  }
}
