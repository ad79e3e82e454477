/*
 * Gives each test an emptied directory under one root per process and aims environment variables
 * at folders inside it. enterTestDir sets the current directory that testDir and testSubdir hand
 * out; leaveTestDir deletes or keeps it, then clears it. One kept directory makes finishRun spare
 * the whole root.
 */
#include "platform/testing/TestDirs.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vesk::testing {
namespace {

std::filesystem::path& runRoot() {
  static std::filesystem::path root = [] {
    const char* base = std::getenv("VESK_TEST_ROOT");
    std::filesystem::path parent = base != nullptr ? base : std::filesystem::temp_directory_path();
    std::string pattern = (parent / ("vesk-tests-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp fills in the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create the test root");
    return std::filesystem::path(pattern);
  }();
  return root;
}

std::filesystem::path gCurrent;

void point(const char* variable, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  ::setenv(variable, dir.c_str(), 1);
}

}  // namespace

const std::filesystem::path& testDir() {
  // Outside a test this creates "global.setup" and repoints the environment too.
  if (gCurrent.empty()) enterTestDir("global", "setup");
  return gCurrent;
}

std::filesystem::path testSubdir(const char* name) {
  auto dir = testDir() / name;
  std::filesystem::create_directories(dir);
  return dir;
}

void enterTestDir(const char* suite, const char* test) {
  std::string name = std::string(suite) + "." + test;
  // Keeps the name one path component: "Suite/0" and "Works/1" give "Suite_0.Works_1".
  for (char& c : name)
    if (c == '/') c = '_';
  gCurrent = runRoot() / name;
  // A test entered again under the same name starts empty, even if its earlier directory was kept.
  std::filesystem::remove_all(gCurrent);
  std::filesystem::create_directories(gCurrent);
  std::filesystem::permissions(gCurrent, std::filesystem::perms::owner_all);
  point("VESK_REGISTRY", gCurrent / "registry");
  point("XDG_DATA_HOME", gCurrent / "data");
  point("XDG_CONFIG_HOME", gCurrent / "config");
  point("XDG_CACHE_HOME", gCurrent / "cache");
  // runRoot() is already fixed by now, so changing TMPDIR cannot move it.
  point("TMPDIR", gCurrent / "tmp");
  // The search daemon's folder, which programs otherwise find beside themselves.
  point("VESK_SEARCHD_HOME", gCurrent / "manticore");
  // One lock folder for the whole run: every attachment of one database file
  // must share it, and helper processes started by a test inherit it.
  point("FIREBIRD_LOCK", runRoot() / "firebird-lock");
}

namespace {
bool gKeptAny = false;
}  // namespace

void leaveTestDir(bool keep) {
  if (gCurrent.empty()) return;
  if (keep) {
    gKeptAny = true;
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(gCurrent, ignored);
  }
  gCurrent.clear();
}

void finishRun() {
  if (gKeptAny) return;
  std::error_code ignored;
  // If no test ran, runRoot() creates the root here just to remove it.
  std::filesystem::remove_all(runRoot(), ignored);
}

}  // namespace vesk::testing
