// vesk-client: the client half of the store provider stand-in. It runs a session
// script against the running backend, one command a line, and prints what the backend
// answers to each.
//
//   vesk-client [--profile NAME] SCRIPT      (SCRIPT "-": the standard input)
//
// With --profile the client first reads the MAPI profile NAME as the store provider
// does (ProfileConfiguration.h) and sends the connection's configuration as "set"
// commands; the password is sent but never printed.
//
// Empty lines and lines starting with '#' are skipped. "onerror stop" (the default)
// ends the session at the first failed command, "onerror continue" goes on. The client
// itself runs "holduntil FILE [SECONDS]": it keeps the session (and all it holds open)
// until FILE exists, at most SECONDS (default 600), failing when the time runs out.
// The exit code is 0 when every command succeeded (or failures were let through), 1
// when the session stopped at a failure, 2 when the backend cannot be reached, the
// script cannot be read or the profile cannot be read.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/storeprovider/programs/ProfileConfiguration.h"

namespace {

// A backend started just before the client may not listen yet.
constexpr unsigned kConnectWaitMs = 10000;
constexpr unsigned kDefaultHoldSeconds = 600;

int usage() {
  std::fprintf(stderr, "usage: vesk-client [--profile NAME] SCRIPT\n");
  return 2;
}

// "holduntil FILE [SECONDS]": true once FILE exists, false when the time ran out or
// the line is malformed.
bool holdUntil(const std::string& line) {
  std::string rest = line.substr(std::strlen("holduntil"));
  rest.erase(0, rest.find_first_not_of(" \t"));
  unsigned seconds = kDefaultHoldSeconds;
  if (const std::size_t blank = rest.find_last_of(" \t"); blank != std::string::npos) {
    const std::string last = rest.substr(blank + 1);
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos && last.size() < 7) {
      seconds = static_cast<unsigned>(std::stoul(last));
      rest.erase(rest.find_last_not_of(" \t", blank) + 1);
    }
  }
  if (rest.empty()) {
    std::printf("usage: holduntil FILE [SECONDS]\n= FAILED 0x80070057 E_INVALIDARG\n");
    return false;
  }
  std::printf("holding until %s exists\n", rest.c_str());
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  struct stat status {};
  while (::stat(rest.c_str(), &status) != 0) {
    if (std::chrono::steady_clock::now() >= end) {
      std::printf("%s did not appear within %u s\n= FAILED 0x800705B4 ERROR_TIMEOUT\n", rest.c_str(), seconds);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("= 0x00000000 S_OK\n");
  return true;
}

// Sends one command and prints the answer; false when the backend is gone. `failed`
// tells whether the command failed.
bool send(storeProvider::LineSocket& backend, const std::string& line, const std::string& shown, bool& failed) {
  std::printf("> %s\n", shown.c_str());
  if (!backend.writeLine(line)) return false;
  for (;;) {
    const auto answer = backend.readLine();
    if (!answer) return false;
    std::printf("%s\n", answer->c_str());
    if (answer->rfind(storeProvider::kResultPrefix, 0) != 0) continue;
    failed = answer->rfind(storeProvider::kFailedPrefix, 0) == 0;
    std::fflush(stdout);
    return true;
  }
}

int backendGone() {
  std::fprintf(stderr, "vesk-client: the backend closed the session\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string profile;
  if (args.size() == 3 && args[0] == "--profile") {
    profile = args[1];
    args.erase(args.begin(), args.begin() + 2);
    if (profile.empty()) return usage();
  }
  if (args.size() != 1) return usage();
  std::ifstream file;
  const bool standardInput = args[0] == "-";
  if (!standardInput) {
    file.open(args[0]);
    if (!file) {
      std::fprintf(stderr, "vesk-client: cannot read %s\n", args[0].c_str());
      return 2;
    }
  }
  std::istream& script = standardInput ? std::cin : file;

  std::vector<storeProvider::ProfileField> configuration;
  if (!profile.empty()) {
    try {
      configuration = storeProvider::readProfileConfiguration(profile);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "vesk-client: cannot read the MAPI profile %s: %s\n", profile.c_str(), error.what());
      return 2;
    }
  }

  storeProvider::LineSocket backend = storeProvider::connectToBackend(kConnectWaitMs);
  if (!backend) {
    std::fprintf(stderr, "vesk-client: no backend at %s: %s\n", storeProvider::socketPath().c_str(),
                 std::strerror(errno));
    return 2;
  }
  bool failed = false;
  for (const storeProvider::ProfileField& field : configuration) {
    // An empty text stays unset.
    if (field.value.empty()) continue;
    const std::string line = "set " + field.name + " " + field.value;
    if (!send(backend, line, field.secret ? "set " + field.name + " ***" : line, failed)) return backendGone();
    if (failed) return 1;
  }

  bool stopOnError = true;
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
    if (line.rfind("holduntil", 0) == 0 && (line.size() == 9 || line[9] == ' ' || line[9] == '\t')) {
      std::printf("> %s\n", line.c_str());
      failed = !holdUntil(line);
      std::fflush(stdout);
    } else {
      const bool secret = line.rfind("set password", 0) == 0;
      if (!send(backend, line, secret ? "set password ***" : line, failed)) return backendGone();
    }
    if (failed && stopOnError) return 1;
  }
  return 0;
}
