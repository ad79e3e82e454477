// vesk-client: the client half of the store provider stand-in. It runs a session
// script against the running backend, one command a line, and prints what the backend
// answers to each.
//
//   vesk-client [--profile NAME] [--wait SECONDS] SCRIPT   (SCRIPT "-": the standard input)
//   vesk-client --help
//
// With --profile the client first reads the MAPI profile NAME as the store provider
// does (ProfileConfiguration.h) and sends the connection's configuration as "set"
// commands; the password is sent but never printed ("set password ***", whatever the
// blanks around its words).
//
// The lines the client runs itself (onerror, holduntil, fromfile, tofile, a last word
// "{}") and the session's commands are StoreProviderCommands.h's texts, which --help
// prints. Every other line goes to the backend as it is.
//
// The exit code is 0 when every command succeeded (or failures were let through), 1
// when the session stopped at a failure, 2 when the backend cannot be reached, the
// script, a file or the profile cannot be read, or the command line is not one of the
// above (with the usage).

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/TempFiles.h"
#include "platform/registry/Hive.h"
#include "platform/storeprovider/BackendActivation.h"
#include "platform/storeprovider/StoreProviderCommands.h"
#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/storeprovider/programs/ProfileConfiguration.h"
#include "platform/winerror.h"

namespace {

// A backend started just before the client may not listen yet; --wait gives a backend
// that starts on a busy machine longer.
constexpr unsigned kDefaultConnectWaitSeconds = 10;
constexpr unsigned kMostConnectWaitSeconds = 3600;
constexpr unsigned kDefaultHoldSeconds = 600;
constexpr const char* kUsage =
    "usage: vesk-client [--profile NAME] [--wait SECONDS] SCRIPT   (SCRIPT - reads the standard input;\n"
    "       --wait: how long to wait for the backend to listen, default 10)\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The line's words, separated by blanks and tabs.
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The line after its first `count` words.
std::string afterWords(const std::string& line, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) return {};
    at = line.find_first_of(" \t", at);
    if (at == std::string::npos) return {};
  }
  const std::size_t start = line.find_first_not_of(" \t", at);
  return start == std::string::npos ? std::string() : line.substr(start);
}

void printFailure(const std::string& text, const char* result) {
  std::printf("%s\n= FAILED %s\n", text.c_str(), result);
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
    printFailure("usage: holduntil FILE [SECONDS]", "0x80070057 E_INVALIDARG");
    return false;
  }
  std::printf("holding until %s exists\n", rest.c_str());
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  struct stat status {};
  while (::stat(rest.c_str(), &status) != 0) {
    if (std::chrono::steady_clock::now() >= end) {
      printFailure(rest + " did not appear within " + std::to_string(seconds) + " s", "0x800705B4 ERROR_TIMEOUT");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("= 0x00000000 S_OK\n");
  return true;
}

// One command as the backend gets it: the line, the raw value sent after it, and where
// a raw value of the answer goes.
struct Command {
  std::string line;
  std::string shown;
  std::string value{};
  bool hasValue = false;
  // The value the command reads is asked for raw: written to answerFile, or printed
  // when that is empty.
  bool rawAnswer = false;
  std::string answerFile{};
};

enum class Sent { answered, gone, fileFailed };

// Prints a raw value whole after "data N bytes", with a line end of its own when it has
// none, so that the next line starts a line.
void printValue(const std::string& bytes) {
  std::printf("data %zu bytes\n", bytes.size());
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (!bytes.empty() && bytes.back() != '\n') std::fputc('\n', stdout);
}

// Sends one command and prints the answer. `failed` tells whether the command failed.
Sent send(storeProvider::LineSocket& backend, const Command& command, bool& failed) {
  std::printf("> %s\n", command.shown.c_str());
  if (!backend.writeLine(command.line)) return Sent::gone;
  if (command.hasValue && !backend.writeBytes(command.value)) return Sent::gone;
  for (;;) {
    const auto answer = backend.readLine();
    if (!answer) return Sent::gone;
    // Only an answer to a raw request holds raw bytes.
    if (const auto length = command.rawAnswer && answer->rfind(storeProvider::kDataPrefix, 0) == 0
                                ? storeProvider::valueLength(answer->substr(std::strlen("data ")))
                                : std::nullopt) {
      std::string bytes;
      if (!backend.readBytes(*length, bytes)) return Sent::gone;
      if (command.answerFile.empty()) {
        printValue(bytes);
        continue;
      }
      std::ofstream file(command.answerFile, std::ios::binary | std::ios::trunc);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!file) {
        std::fprintf(stderr, "vesk-client: cannot write %s\n", command.answerFile.c_str());
        return Sent::fileFailed;
      }
      std::printf("data %zu bytes to %s\n", bytes.size(), command.answerFile.c_str());
      continue;
    }
    std::printf("%s\n", answer->c_str());
    if (answer->rfind(storeProvider::kResultPrefix, 0) != 0) continue;
    failed = answer->rfind(storeProvider::kFailedPrefix, 0) == 0;
    std::fflush(stdout);
    return Sent::answered;
  }
}

// The command of a script line (fromfile and tofile resolved, a last word "{}" read as
// the raw request); false with the line and the failure printed when the line's file
// cannot be used. Any other text goes as it is, "{N}" in it too.
bool commandOf(const std::string& line, Command& command) {
  const std::vector<std::string> words = wordsOf(line);
  command = Command{.line = line, .shown = line};
  // The password's value is never printed, whatever the blanks between the words.
  if (words.size() >= 2 && words[0] == "set" && words[1] == "password") {
    command.shown = "set password ***";
    return true;
  }
  if (words[0] != "fromfile" && words[0] != "tofile") {
    if (words.back() == "{}") {
      std::string rest = line.substr(0, line.find_last_not_of(" \t") + 1);
      rest.erase(rest.size() - 2);
      command.line = storeProvider::rawReadLine(rest.substr(0, rest.find_last_not_of(" \t") + 1));
      command.rawAnswer = true;
    }
    return true;
  }
  const auto fail = [&](const std::string& text, const char* result) {
    std::printf("> %s\n", line.c_str());
    printFailure(text, result);
    return false;
  };
  if (words.size() < 3) return fail("usage: " + words[0] + " FILE COMMAND...", "0x80070057 E_INVALIDARG");
  const std::string rest = afterWords(line, 2);
  if (words[0] == "tofile") {
    command.line = storeProvider::rawReadLine(rest);
    command.rawAnswer = true;
    command.answerFile = words[1];
    return true;
  }
  std::ifstream file(words[1], std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (!file) return fail("cannot read " + words[1] + ": " + std::strerror(errno), "0x80070002 ERROR_FILE_NOT_FOUND");
  command.value = bytes.str();
  if (command.value.size() > storeProvider::kValueLimit)
    return fail(words[1] + " is longer than " + std::to_string(storeProvider::kValueLimit) + " bytes",
                "0x80070057 E_INVALIDARG");
  command.line = storeProvider::rawValueLine(rest, command.value.size());
  command.hasValue = true;
  return true;
}

// The user's registry hive file when it is damaged, so that a profile that cannot be
// read is not taken for one that is not there; empty otherwise.
std::string damagedHive() {
  const auto hive = registry::hiveFor(registry::registryFolder(), registry::Root::CurrentUser);
  if (hive->read([](const registry::Tree&) { return LONG{ERROR_SUCCESS}; }) != ERROR_BADDB) return {};
  return hive->file().string();
}

int backendGone() {
  std::fprintf(stderr, "vesk-client: the backend closed the session\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") {
    std::printf("%s\n%s\nSession commands (the backend runs them):\n\n%s", kUsage, storeProvider::clientCommandText(),
                storeProvider::sessionCommandText());
    return 0;
  }
  std::string profile;
  bool profileGiven = false;
  unsigned connectWaitSeconds = kDefaultConnectWaitSeconds;
  bool waitGiven = false;
  while (args.size() >= 3 && (args[0] == "--profile" || args[0] == "--wait")) {
    if (args[0] == "--profile") {
      if (profileGiven || args[1].empty()) return usage();
      profile = args[1];
      profileGiven = true;
    } else {
      unsigned seconds = 0;
      const char* const end = args[1].data() + args[1].size();
      const auto [stop, error] = std::from_chars(args[1].data(), end, seconds);
      if (waitGiven || error != std::errc() || stop != end || seconds > kMostConnectWaitSeconds) return usage();
      connectWaitSeconds = seconds;
      waitGiven = true;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  // A switch is none of the script's names (a script named "-x" goes as "./-x").
  if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) return usage();
  std::ifstream file;
  const bool standardInput = args[0] == "-";
  if (!standardInput) {
    file.open(args[0]);
    if (!file) {
      std::fprintf(stderr, "vesk-client: cannot read %s: %s\n", args[0].c_str(), std::strerror(errno));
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
      if (const std::string damaged = damagedHive(); !damaged.empty())
        std::fprintf(stderr,
                     "vesk-client: the registry file %s cannot be read (damaged): restore it from a copy, or move it "
                     "away and make the profile again with ProfileMaker\n",
                     damaged.c_str());
      return 2;
    }
  }

  storeProvider::LineSocket backend = storeProvider::activateBackend(connectWaitSeconds * 1000);
  if (!backend) {
    const int error = errno;
    if (const std::string problem = tempfiles::privateFolderProblem(); !problem.empty()) {
      std::fprintf(stderr, "vesk-client: cannot reach a backend: %s\n", problem.c_str());
    } else {
      std::fprintf(stderr, "vesk-client: no backend at %s: %s\n", storeProvider::socketPath().c_str(),
                   std::strerror(error));
    }
    return 2;
  }
  bool failed = false;
  for (const storeProvider::ProfileField& field : configuration) {
    // An empty text stays unset.
    if (field.value.empty()) continue;
    const std::string line = "set " + field.name + " " + field.value;
    const Command command{.line = line, .shown = field.secret ? "set " + field.name + " ***" : line};
    if (send(backend, command, failed) != Sent::answered) return backendGone();
    if (failed) return 1;
  }

  bool stopOnError = true;
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    const std::vector<std::string> words = wordsOf(line);
    if (words.size() == 2 && words[0] == "onerror" && (words[1] == "stop" || words[1] == "continue")) {
      stopOnError = words[1] == "stop";
      continue;
    }
    if (words[0] == "holduntil") {
      std::printf("> %s\n", line.c_str());
      failed = !holdUntil(line);
      std::fflush(stdout);
    } else {
      Command command;
      if (commandOf(line, command)) {
        const Sent sent = send(backend, command, failed);
        if (sent == Sent::gone) return backendGone();
        if (sent == Sent::fileFailed) return 2;
      } else {
        failed = true;
      }
      std::fflush(stdout);
    }
    if (failed && stopOnError) return 1;
  }
  return 0;
}
