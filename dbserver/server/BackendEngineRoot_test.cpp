// The engine root of the backend: the folder "firebird" beside the program.

#include "dbserver/server/BackendEngineRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dbserver/db/DbUtilities.h"
#include "platform/module/Module.h"
#include "platform/text/Utf.h"

namespace {

// An unset variable reads as "<unset>", so it can't be mistaken for one set to an empty string.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string("<unset>") : std::string(value);
}

std::wstring dllDirectory() {
  wchar_t buffer[4096] = {};
  GetDllDirectoryW(4096, buffer);
  return buffer;
}

class BackendEngineRootTest : public ::testing::Test {
 protected:
  // The test program's own engine root comes back for the tests that follow.
  void TearDown() override { DbUtilities::registerFirebirdPath(); }
};

TEST_F(BackendEngineRootTest, TheRootIsTheFolderFirebirdBesideTheProgram) {
  // The third path is cut at its last backslash but joined with '/', hence the mixed separators.
  // In "/VeskBackend" the separator is at 0, so the folder part is empty, yet the root is
  // "/firebird" and not the empty failure result.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/vesk/bin/VeskBackend", "/opt/vesk/bin/firebird"},
      {"/home/\xc3\xa9mile/Mes programmes/VeskBackend", "/home/\xc3\xa9mile/Mes programmes/firebird"},
      {"C:\\Program Files\\Vesk\\VeskBackend.exe", "C:\\Program Files\\Vesk/firebird"},
      {"/VeskBackend", "/firebird"},
  };
  for (const auto& [program, root] : cases) {
    EXPECT_EQ(backendEngineRoot::engineRootBeside(program), root) << program;
    // Each pass overwrites the settings of the one before, so the checks below also show that an
    // earlier root is replaced.
    EXPECT_EQ(backendEngineRoot::prepareEngineRoot(std::string(program)), root);
    EXPECT_EQ(environment("FIREBIRD"), root);
    EXPECT_EQ(dllDirectory(), utf::utf8ToWide(root));
  }
}

TEST_F(BackendEngineRootTest, NothingIsSetWithoutAProgramPath) {
  ::setenv("FIREBIRD", "/kept", 1);
  SetDllDirectoryW(L"/kept");
  // The missing path returns at the first check; "" and "VeskBackend" get as far as
  // engineRootBeside, which finds no separator and returns an empty root.
  for (const std::optional<std::string>& program :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("VeskBackend")}) {
    EXPECT_EQ(backendEngineRoot::prepareEngineRoot(program), "");
    EXPECT_EQ(environment("FIREBIRD"), "/kept");
    EXPECT_EQ(dllDirectory(), L"/kept");
  }
}

TEST_F(BackendEngineRootTest, TheProgramPathIsTheProcesssOwnFile) {
  const std::optional<std::string> program = backendEngineRoot::programFilePath();
  // The assertion ends the test here when there is no path, before the optional is dereferenced.
  ASSERT_TRUE(program);
  EXPECT_EQ(std::filesystem::path(*program), std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
