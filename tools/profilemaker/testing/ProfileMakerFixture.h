/*
 * Runs ProfileMaker as a child process and collects its exit status and output. The fixture
 * registers the substitute mail client before each test; runProfileMaker then sends the child's
 * output to files, polls until it ends or the time limit passes, and reads the files into an
 * Outcome.
 */
#pragma once
// ProfileMaker's tests: the substitute registered as the mail client's library in the
// test's own registry, the program run as a child with its output caught, and reads
// of what it wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mapiloader/MailClientRegistration.h"
#include "platform/hresults.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

extern char** environ;

namespace vesk::testing {

struct Outcome {
  // Stays -1 when the child could not be started, ran past the limit or was ended by a signal.
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs ProfileMaker with the arguments; its exit status and what it wrote.
inline Outcome runProfileMaker(const std::vector<std::string>& arguments) {
  const std::string out = (testSubdir("child") / "out").string();
  const std::string err = (testSubdir("child") / "err").string();
  std::vector<std::string> all{VESK_PROFILEMAKER};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of all, so that vector must not change before the spawn.
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With files the child cannot block on a full pipe while the parent only polls; O_TRUNC drops an
  // earlier run's output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, VESK_PROFILEMAKER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) return outcome;
  const auto limit = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie remains; out and err stay empty on this path.
      waitpid(pid, &status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  outcome.out = readFile(out);
  outcome.err = readFile(err);
  return outcome;
}

class ProfileMakerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion here keeps the test body from running without the registration.
    ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
  }
};

}  // namespace vesk::testing
