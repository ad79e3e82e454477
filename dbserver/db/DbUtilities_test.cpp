/*
 * Tests the database helpers: time, GUID and property conversions, temporary files, the engine's
 * folder and configuration, and databases made from a backup image held as a resource. The image
 * tests share a fixture that builds a one-row database, backs it up through the engine's service
 * and registers the bytes as TESTIMAGE. A test then loads that image into a new file and reads the
 * row back to learn whether the content arrived. Replacing the image with bytes that are no backup
 * shows whether a load used the engine or a saved template. Several tests change environment
 * variables of the whole process and put them back before they end.
 */
#include "dbserver/db/DbUtilities.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <boost/make_shared.hpp>
#include <vector>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/HResultException.h"
#include "common/TextHelpers.h"
#include "dbserver/db/DbFiles.h"
#include "platform/TempFiles.h"
#include "platform/files/FileOperations.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/resources/Resources.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/SqlClient.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk::testing;

// Turns the outcome into a code that can be compared: S_OK when nothing is thrown. Exceptions
// other than HResultException pass through and fail the test.
HRESULT hresultOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

// Runs the action anew, so a caller that wants both code and message carries it out twice. An
// action that succeeds gives an empty text.
std::wstring messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return error.message();
  }
  return L"";
}

TEST(DbUtilitiesTest, TimestampsAndFiletimesKeepTheMillisecond) {
  const SqlClient::Timestamp stamp(2024, 2, 29, 23, 59, 58, 1239);
  const FILETIME fileTime = DbUtilities::timestampToFiletime(stamp);
  // The last field counts tenths of a millisecond: 1239 is 123.9 ms, cut to 123 ms. A FILETIME
  // counts 100 ns steps, so the fraction becomes the final 1230000.
  EXPECT_EQ(fileTimeToInt64(fileTime), 133537247981230000LL);
  const SqlClient::Timestamp back = DbUtilities::filetimeToTimestamp(fileTime);
  EXPECT_EQ(back.GetDate(), stamp.GetDate());
  EXPECT_EQ(back.GetTime(), stamp.GetTime() - 9);  // below the millisecond is dropped

  // One day before 1601-01-01, where FILETIME starts counting, so the value would be negative.
  EXPECT_EQ(hresultOf([] { DbUtilities::timestampToFiletime(SqlClient::Timestamp(1600, 12, 31, 0, 0, 0, 0)); }),
            MAPI_E_INVALID_ACCESS_TIME);
  EXPECT_EQ(hresultOf([] { DbUtilities::filetimeToTimestamp(int64ToFileTime(-1)); }), MAPI_E_INVALID_ACCESS_TIME);
  // A FILETIME after the year 9999 is valid but no timestamp holds it.
  EXPECT_THROW(DbUtilities::filetimeToTimestamp(int64ToFileTime(0x7FFF35F4F06C58F0LL)), SqlClient::LogicException);
}

TEST(DbUtilitiesTest, SmallConversions) {
  EXPECT_EQ(DbUtilities::makePlaceholders(0), "");
  EXPECT_EQ(DbUtilities::makePlaceholders(1), "?");
  EXPECT_EQ(DbUtilities::makePlaceholders(3), "?, ?, ?");
  EXPECT_EQ(DbUtilities::intToString(-42), "-42");
  // The number fills the first 32-bit field of the GUID and the rest stays zero, which is how
  // numberFromGuid can read it back.
  const Guid seven = DbUtilities::guidFromNumber(7);
  EXPECT_EQ(DbUtilities::numberFromGuid(seven), 7u);
  EXPECT_EQ(seven.toWString(), L"{00000007-0000-0000-0000-000000000000}");
  // The top bit is set here, so a conversion through a signed type would show up as a different
  // number.
  EXPECT_EQ(DbUtilities::numberFromGuid(DbUtilities::guidFromNumber(0xA1B2C3D4)), 0xA1B2C3D4u);
  SPropValue value{};
  // Only the property id 0x3007 is kept from the tag passed in. The type PT_LONG gives way to
  // PT_ERROR, which tells readers to look at the err member.
  DbUtilities::setErrorProp(PROP_TAG(PT_LONG, 0x3007), value, MAPI_E_NOT_FOUND);
  EXPECT_EQ(value.ulPropTag, PROP_TAG(PT_ERROR, 0x3007));
  EXPECT_EQ(value.Value.err, MAPI_E_NOT_FOUND);
}

TEST(DbUtilitiesTest, TemporaryFilesAreNewAndPrivate) {
  const std::string first = DbUtilities::getTempFileName();
  const std::string second = DbUtilities::getTempFileName();
  EXPECT_NE(first, second);
  // The file is created along with its name, which keeps a later call from being given the same
  // one.
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(fs::path(first).filename().string().substr(0, 3), "TAL");
  struct stat info {};
  ASSERT_EQ(::stat(fs::path(first).parent_path().c_str(), &info), 0);
  // The mask leaves the permission bits alone: the owner has full access to the folder, group and
  // others have none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::string path;
  const auto file = DbUtilities::getTempFile(path);
  EXPECT_TRUE(file);
  EXPECT_TRUE(fs::exists(path));
}

// On a file system without a free inode no temporary file can be made: the name alone
// fails as a creation, the open file as an opening.
TEST(DbUtilitiesTest, TemporaryFilesOnAFullFileSystemFailWithTheirStepsText) {
  // The root folder and the private temporary folder take both inodes.
  vesk::testing::SmallFileSystem full("full", 64 * 1024, 2);
  // Mounting can be refused by the environment, which says nothing about the code under test, so
  // the test is skipped rather than failed.
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << full.failure();
  // Copied because the variable is about to point at the full file system, and it must be put back
  // for whatever runs later in this process.
  const std::string temporary = std::getenv("TMPDIR");
  ::setenv("TMPDIR", full.root().c_str(), 1);
  struct Case {
    const char* step;
    std::function<void()> make;
    std::wstring text;
  };
  const Case cases[] = {
      {"name", [] { DbUtilities::getTempFileName(); }, L"Can't create temporary file."},
      {"open file",
       [] {
         std::string path;
         DbUtilities::getTempFile(path);
       },
       L"Can't open temporary file."},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.step << ": no failure";
    } catch (const HResultException& error) {
      // Running out of inodes is reported with the same code as running out of bytes, although
      // most of the 64 KiB may still be free.
      EXPECT_EQ(error.getHResult(), HRESULT_FROM_WIN32(ERROR_DISK_FULL)) << c.step;
      // Just the end of the message is compared, since other text precedes the step's own.
      EXPECT_TRUE(std::wstring(error.message()).ends_with(L": " + c.text))
          << c.step << ": " << utf::wideToUtf8(error.message());
    }
  }
  ::setenv("TMPDIR", temporary.c_str(), 1);
}

// Records what is logged; every severity and facility is enabled.
class RecordingLogger : public ILogger {
 public:
  bool isEnabled(int, unsigned) override { return true; }
  // Exceptions are accepted but not recorded, so lines holds plain log calls alone.
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring&,
                       const std::exception&) override {
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char*, int, const char*, const std::wstring& text,
              HRESULT) override {
    lines.push_back({severity, facility, text});
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    // The conversion to std::wstring selects the overload above, which does the recording. Passing
    // the pointer on as it is would call this same method without end.
    return log(severity, facility, file, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  struct Line {
    int severity;
    unsigned facility;
    std::wstring text;
  };
  std::vector<Line> lines;
};

TEST(DbUtilitiesTest, TheEngineFolderIsLoggedAtInfo) {
  const auto logger = boost::make_shared<RecordingLogger>();
  DbUtilities::registerFirebirdPath(logger);
  // Stops the test when the count is wrong, because the checks below index the first line.
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0].severity, logSeverity::info);
  EXPECT_EQ(logger->lines[0].facility, logFacility::database);
  EXPECT_EQ(logger->lines[0].text, L"ClientLibSearchPaths set to: " + toWString((programDir() / "firebird").string()));
}

// A copy of the programs' folder must use its own engine folders, not those of the build
// that made it: every folder the engine's configuration names is relative to the file.
TEST(DbUtilitiesTest, TheEngineConfigurationNamesItsFoldersRelativeToItself) {
  std::ifstream conf(programDir() / "firebird" / "firebird.conf");
  ASSERT_TRUE(conf.is_open());
  std::map<std::string, std::string> settings;
  for (std::string line; std::getline(conf, line);) {
    // Blank lines and lines with # in the first column carry no setting. A line without an equals
    // sign is passed over too.
    if (line.empty() || line[0] == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Trims the spaces around the equals sign. In "TempDirectories = $(this)/tmp" the sign is at
    // 16, the last non-space before it at 14, so the key is the first 15 characters and the value
    // starts at the dollar sign.
    settings[line.substr(0, line.find_last_not_of(' ', equals - 1) + 1)] =
        line.substr(line.find_first_not_of(' ', equals + 1));
  }
  EXPECT_EQ(settings["UdfAccess"], "Restrict $(this)/udf");
  EXPECT_EQ(settings["TempDirectories"], "$(this)/tmp");
  // Goes through the whole map, so a setting added later with an absolute path into the build is
  // caught as well.
  for (const auto& [name, value] : settings)
    EXPECT_EQ(value.find(programDir().string()), std::string::npos) << name << " names the build's own folder";
}

TEST(DbUtilitiesTest, TheEngineFolderIsRegisteredBesideTheProgram) {
  const std::string lock = std::getenv("FIREBIRD_LOCK");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is set. After that the pointer serves only to tell unset from set.
  const std::string savedRuntime = runtime != nullptr ? runtime : "";
  const fs::path runtimeDir = testSubdir("runtime");
  ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
  ::unsetenv("FIREBIRD_LOCK");
  DbUtilities::registerFirebirdPath();
  EXPECT_EQ(std::string(std::getenv("FIREBIRD")), (programDir() / "firebird").string());
  ASSERT_NE(std::getenv("FIREBIRD_LOCK"), nullptr);
  // With FIREBIRD_LOCK unset, the lock folder is chosen below XDG_RUNTIME_DIR, created, and named
  // in the variable.
  EXPECT_EQ(fs::path(std::getenv("FIREBIRD_LOCK")), runtimeDir / "vesk-firebird");
  EXPECT_TRUE(fs::is_directory(runtimeDir / "vesk-firebird"));
  ::setenv("FIREBIRD_LOCK", lock.c_str(), 1);
  DbUtilities::registerFirebirdPath();
  EXPECT_EQ(std::string(std::getenv("FIREBIRD_LOCK")), lock);  // a folder already named is kept
  // A variable that was unset at the start is unset again, not left as an empty string.
  if (runtime != nullptr)
    ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

// Databases made from an image carried among the resources: the test makes its own.
class DatabaseImageTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each begins with a restorable TESTIMAGE even if the
  // one before registered a broken image.
  void SetUp() override {
    DbUtilities::registerFirebirdPath();
    const std::string source = testDatabasePath("image-source.fdb");
    auto database = createDatabase(source);
    auto transaction =
        SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                      SqlClient::LockResolution::Wait, 0);
    transaction->Start();
    SqlClient::StatementFactory(database, transaction)->ExecuteImmediate("CREATE TABLE MARK (TEXT VARCHAR(10))");
    // The table must be committed before the insert can use it. Retaining keeps the transaction
    // open, so the insert needs no new Start.
    transaction->CommitRetain();
    SqlClient::StatementFactory(database, transaction)->ExecuteImmediate("INSERT INTO MARK VALUES ('image')");
    transaction->Commit();
    database.reset();
    const DbUtilities::CacheLogin login = DbUtilities::cacheLogin();
    EXPECT_EQ(login.user, "QXVJ");
    auto service = SqlClient::ServiceFactory("", login.user, login.password);
    service->Connect();
    const std::string backup = testDatabasePath("image.fbk");
    service->Backup(source, backup, 0);
    // Backup only starts the job. Reading the file before Wait returns could pick up a part of the
    // image.
    service->Wait();
    std::ifstream in(backup, std::ios::binary);
    setImage(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // The resource TESTIMAGE; its bytes stay valid for the rest of the process.
  static void setImage(std::string bytes) {
    // Each call stores its bytes under the next key, 0, then 1, and so on, and erases nothing. Map
    // nodes do not move as the map grows, so pointers registered earlier stay good, even for short
    // strings that keep their characters inside the object.
    static std::map<int, std::string> kept;
    const int key = static_cast<int>(kept.size());
    kept[key] = std::move(bytes);
    vesk::resources::add(RT_RCDATA, u"TESTIMAGE", kept[key].data(), kept[key].size());
  }
  // Reads the row that SetUp inserted. An empty text means the table has no row, while a file that
  // is not such a database raises.
  static std::string mark(const std::string& path) {
    auto database = attachDatabase(path);
    auto transaction =
        SqlClient::TransactionFactory(database, SqlClient::AccessMode::Read, SqlClient::IsolationLevel::Concurrency,
                                      SqlClient::LockResolution::Wait, 0);
    transaction->Start();
    auto select = SqlClient::StatementFactory(database, transaction, "SELECT TEXT FROM MARK");
    select->Execute();
    std::string text;
    if (select->Fetch()) select->Get(1, text);
    return text;
  }
  // Counts files by the TAL prefix that getTempFileName gives its names, so zero means that no
  // backup image was left behind.
  static std::size_t temporaryFiles() {
    return vesk::files::findFiles(utf::utf8ToWide((tempfiles::privateFolder() / "TAL*").string())).size();
  }
};

TEST_F(DatabaseImageTest, MadeFromTheImageThenFromTheCachedTemplate) {
  std::wstring templates;
  ASSERT_EQ(getDbTemplatesFolder(templates), S_OK);
  std::ofstream(fs::path(utf::wideToUtf8(templates + L"TESTIMAGE.t2p9"))) << "an older version";
  // What a copy of a template cut short left behind.
  std::ofstream(fs::path(utf::wideToUtf8(templates + L".TESTIMAGE.t2p9.Xy12Zw"))) << "part of a copy";
  const std::string first = testDatabasePath("first.fdb");
  // The versions 3 and 4 go into the template's name, TESTIMAGE.t3p4, so another pair of versions
  // never matches this template.
  DbUtilities::loadDatabaseFromResource(L"TESTIMAGE", 3, 4, utf::utf8ToWide(first), false, true);
  EXPECT_EQ(mark(first), "image");
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The full list is compared, so the older files planted above must not be found, and the new
  // template must have its .sum file beside it.
  EXPECT_EQ(vesk::files::findFiles(templates + L"*.*"),
            (std::vector<std::wstring>{L"TESTIMAGE.t3p4", L"TESTIMAGE.t3p4.sum"}));
  EXPECT_EQ(temporaryFiles(), 0u);

  // The image can no longer be restored: a database of the same version still comes
  // from the template, without the engine.
  setImage("not a backup");
  const std::string second = testDatabasePath("second.fdb");
  DbUtilities::loadDatabaseFromResource(L"TESTIMAGE", 3, 4, utf::utf8ToWide(second), false, true);
  EXPECT_EQ(mark(second), "image");
  // The template never overwrites: an existing target is restored over, and versions 0
  // use no template at all.
  EXPECT_THROW(DbUtilities::loadDatabaseFromResource(L"TESTIMAGE", 3, 4, utf::utf8ToWide(second), false, true),
               SqlClient::SQLException);
  // This target does not exist yet, so the failure comes from the broken image and not from a file
  // in the way.
  EXPECT_THROW(
      DbUtilities::loadDatabaseFromResource(L"TESTIMAGE", utf::utf8ToWide(testDatabasePath("third.fdb")), false),
      SqlClient::SQLException);
  // The loads that failed must have removed their temporary backup too.
  EXPECT_EQ(temporaryFiles(), 0u);
}

// A template damaged after it was saved is never copied: it is dropped, the image is
// restored and a sound template saved in its place.
TEST_F(DatabaseImageTest, ADamagedTemplateIsReplacedFromTheImage) {
  std::wstring templates;
  ASSERT_EQ(getDbTemplatesFolder(templates), S_OK);
  const std::string templatePath = utf::wideToUtf8(templates + L"TESTIMAGE.t5p6");
  // This load is made for its side effect, the saved template. The database seed.fdb itself is not
  // looked at.
  DbUtilities::loadDatabaseFromResource(L"TESTIMAGE", 5, 6, utf::utf8ToWide(testDatabasePath("seed.fdb")), false, true);
  const auto savedSize = fs::file_size(templatePath);
  // Three kinds of damage: cut to half, the first 1024 bytes zeroed, and 8192 bytes added. The
  // second leaves the size as it was, so comparing sizes alone would not notice it.
  const std::function<void()> damages[] = {
      [&] { fs::resize_file(templatePath, savedSize / 2); },
      [&] {
        // Opening for both reading and writing keeps the existing content; output alone would
        // empty the file and change its size.
        std::fstream file(templatePath, std::ios::binary | std::ios::in | std::ios::out);
        file.write(std::string(1024, '\0').data(), 1024);
      },
      [&] { fs::resize_file(templatePath, savedSize + 8192); },
  };
  int round = 0;
  for (const auto& damage : damages) {
    SCOPED_TRACE(round);
    damage();
    // Each round needs a fresh name, made0 to made2, because an existing target is not filled from
    // the template.
    const std::string target = testDatabasePath(("made" + std::to_string(round++) + ".fdb").c_str());
    DbUtilities::loadDatabaseFromResource(L"TESTIMAGE", 5, 6, utf::utf8ToWide(target), false, true);
    EXPECT_EQ(mark(target), "image");
    // Proves the re-save for the two rounds that changed the size. In the zeroed round the size
    // never differed, and the check of the row carries the proof.
    EXPECT_EQ(fs::file_size(templatePath), savedSize);
  }
  // The template saved anew serves without the engine.
  setImage("not a backup");
  const std::string last = testDatabasePath("last.fdb");
  DbUtilities::loadDatabaseFromResource(L"TESTIMAGE", 5, 6, utf::utf8ToWide(last), false, true);
  EXPECT_EQ(mark(last), "image");
  EXPECT_EQ(temporaryFiles(), 0u);
}

// The half of RestoresCutShortLeaveNoTemporaryBackup that runs in child processes
// (disabled, so that only that test runs it): restores the image again and again,
// with the temporary folder VESK_TEST_RESTORE_TMPDIR names, until it is killed; once
// only when VESK_TEST_RESTORE_ONCE is set.
TEST_F(DatabaseImageTest, DISABLED_RestoresForAParentTest) {
  const char* temporary = std::getenv("VESK_TEST_RESTORE_TMPDIR");
  ASSERT_NE(temporary, nullptr);
  ::setenv("TMPDIR", temporary, 1);
  const bool once = std::getenv("VESK_TEST_RESTORE_ONCE") != nullptr;
  // Has no end of its own without the once flag. Numbered targets make each pass a restore into a
  // new file.
  for (int i = 0;; ++i) {
    const std::string target = testDatabasePath(("restored" + std::to_string(i) + ".fdb").c_str());
    DbUtilities::loadDatabaseFromResource(L"TESTIMAGE", utf::utf8ToWide(target), false);
    if (once) break;
  }
}

TEST_F(DatabaseImageTest, RestoresCutShortLeaveNoTemporaryBackup) {
  // Gives the names rather than a count, so that the loop below can tell a new file from one left
  // by an earlier kill.
  const auto names = [] {
    std::set<std::wstring> found;
    for (const auto& name : vesk::files::findFiles(utf::utf8ToWide((tempfiles::privateFolder() / "TAL*").string())))
      found.insert(name);
    return found;
  };
  ::setenv("VESK_TEST_RESTORE_TMPDIR", std::getenv("TMPDIR"), 1);
  ::setenv("VESK_TEST_ROOT", testSubdir("children").c_str(), 1);
  // The child's own output is not wanted here; exec lets the kill reach it.
  const std::vector<std::string> child{
      "/bin/sh", "-c",
      "exec '" + fs::read_symlink("/proc/self/exe").string() +
          "' --gtest_also_run_disabled_tests --gtest_filter=DatabaseImageTest.DISABLED_RestoresForAParentTest "
          ">/dev/null 2>&1"};
  for (int kill = 0; kill < 4; ++kill) {
    // Taken before the child starts, so any name outside this set belongs to the restore now
    // running.
    const std::set<std::wstring> before = names();
    // The child lives until the end of this round, when leaving the scope ends it, right after its
    // file was seen.
    ChildProcess restoring(child);
    // Killed while its backup image waits in the temporary folder for the engine.
    const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    for (;;) {
      const std::set<std::wstring> now = names();
      if (std::any_of(now.begin(), now.end(), [&](const std::wstring& name) { return before.count(name) == 0; })) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      // The backup exists only for the short time of a restore, so the folder is polled at
      // half-millisecond steps to catch it.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  // A process that restores next clears what the killed ones left.
  ::setenv("VESK_TEST_RESTORE_ONCE", "1", 1);
  // With the once flag set the same command restores one image and exits by itself, so its result
  // can be awaited.
  const int result = runChild(child);
  ::unsetenv("VESK_TEST_RESTORE_ONCE");
  ::unsetenv("VESK_TEST_RESTORE_TMPDIR");
  ::unsetenv("VESK_TEST_ROOT");
  EXPECT_EQ(result, 0);
  // An empty folder shows both that the killed children's files were cleared and that the last
  // child removed its own.
  EXPECT_EQ(names(), std::set<std::wstring>{});
}

TEST_F(DatabaseImageTest, AMissingResourceFailsBeforeAnyFileIsMade) {
  const std::wstring target = utf::utf8ToWide(testDatabasePath("none.fdb"));
  // Runs twice below, for the code and for the message, and neither attempt may leave a target or
  // a temporary file.
  const auto load = [&] { DbUtilities::loadDatabaseFromResource(L"MISSING", target, true); };
  EXPECT_EQ(hresultOf(load), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_NE(messageOf(load).find(L"Can't find resource MISSING"), std::wstring::npos);
  EXPECT_FALSE(fs::exists(utf::wideToUtf8(target)));
  EXPECT_EQ(temporaryFiles(), 0u);
}

}  // namespace
