// vesk-client: the client half of the store provider stand-in. It runs a session
// script against the running backend, one command a line, and prints what the backend
// answers to each.
//
//   vesk-client SCRIPT      (SCRIPT "-": the standard input)
//
// Empty lines and lines starting with '#' are skipped. "onerror stop" (the default)
// ends the session at the first failed command, "onerror continue" goes on. The exit
// code is 0 when every command succeeded (or failures were let through), 1 when the
// session stopped at a failure, 2 when the backend cannot be reached or the script
// cannot be read.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/storeprovider/StoreProviderSocket.h"

namespace {

// A backend started just before the client may not listen yet.
constexpr unsigned kConnectWaitMs = 10000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vesk-client SCRIPT\n");
    return 2;
  }
  std::ifstream file;
  const bool standardInput = std::strcmp(argv[1], "-") == 0;
  if (!standardInput) {
    file.open(argv[1]);
    if (!file) {
      std::fprintf(stderr, "vesk-client: cannot read %s\n", argv[1]);
      return 2;
    }
  }
  std::istream& script = standardInput ? std::cin : file;

  storeProvider::LineSocket backend = storeProvider::connectToBackend(kConnectWaitMs);
  if (!backend) {
    std::fprintf(stderr, "vesk-client: no backend at %s: %s\n", storeProvider::socketPath().c_str(),
                 std::strerror(errno));
    return 2;
  }
  bool stopOnError = true;
  bool failed = false;
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    if (line == "onerror stop" || line == "onerror continue") {
      stopOnError = line == "onerror stop";
      continue;
    }
    std::printf("> %s\n", line.rfind("set password", 0) == 0 ? "set password ***" : line.c_str());
    if (!backend.writeLine(line)) {
      std::fprintf(stderr, "vesk-client: the backend closed the session\n");
      return 2;
    }
    for (;;) {
      const auto answer = backend.readLine();
      if (!answer) {
        std::fprintf(stderr, "vesk-client: the backend closed the session\n");
        return 2;
      }
      std::printf("%s\n", answer->c_str());
      if (answer->rfind(storeProvider::kResultPrefix, 0) != 0) continue;
      failed = answer->rfind(storeProvider::kFailedPrefix, 0) == 0;
      break;
    }
    std::fflush(stdout);
    if (failed && stopOnError) return 1;
  }
  return 0;
}
