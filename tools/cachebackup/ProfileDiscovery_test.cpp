// The databases of MAPI profiles made by ProfileMaker: what discovery finds with its
// result codes, and the shrink command run as a child process on such profiles.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "dbserver/db/DbUtilities.h"
#include "platform/text/Utf.h"
#include "tools/cachebackup/ProfileDatabases.h"
#include "tools/cachebackup/testing/CacheFiles.h"
#include "tools/cachebackup/testing/Profiles.h"
#include "tools/cachebackup/testing/ToolProcesses.h"

namespace {

using namespace vesk::testing;
using CacheBackup::DatabasePair;
namespace fs = std::filesystem;

const std::string kLive1 = "0100000002000300040005060708090A";
const std::string kLive2 = "2100000022002300240025262728292A";
const std::string kGone = "1100000012001300140015161718191A";
// 32 hex digits are 16 zero bytes. The case "Two" records such a row and expects no pair for it.
const std::string kZero(32, '0');

// Indexed by the result code, so the order must follow DiscoveryResult. Entry 0 only fills the
// place of kDatabasesFound, for which no message is looked up.
const std::string kCodeMessages[] = {
    "", "Shrink failed: specified profile does not exist or it does not contain Talvo Mailbox Bridge.\n",
    "Shrink failed: specified profile does not contain any database suitable for shrinking.\n",
    "Shrink failed: Failed to load list of databases.\n"};

// The store database name of a GUID given as its 16 bytes in hex.
std::wstring storeName(const std::string& hex) {
  // Two hex digits make one byte: "2100..." starts with the bytes 0x21 and 0x00, and the 32 digits
  // of each constant give the 16 bytes of a GUID. An odd digit count would turn the last single
  // digit into a byte of its own.
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  Guid guid;
  guid.setData(bytes);
  return guid.toWString();
}

// An empty name stands for the common database, any other for a store database. The two calls
// differ in their first and fourth arguments, which select the database itself and the file it is
// rebuilt into.
DatabasePair pairOf(const std::string& dataKey, ULONG number, const std::wstring& name) {
  const std::wstring key = utf::utf8ToWide(dataKey);
  return {utf::wideToUtf8(DbUtilities::getDatabasePathFromProfileName(0, key, number, true, name)),
          utf::wideToUtf8(DbUtilities::getDatabasePathFromProfileName(1, key, number, false, name))};
}

ToolRun shrink(const std::string& profile) { return runProgram(VESK_CACHEBACKUP_PROGRAM, {"s", profile}); }

class ProfileDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both calls come before any profile or database is made. A derived fixture therefore has to
    // run this SetUp first, as ShrinkProfileTest does.
    useUtf8FileNames();
    useSubstituteMapi();
  }
};

TEST_F(ProfileDiscoveryTest, ProfilesGiveTheirDatabasesOrTheCodeOfWhatIsMissing) {
  struct Case {
    std::string profile;
    // Called with an editor that has no profile open yet, so each function opens the one it wants
    // to change.
    std::function<void(ProfileEditor&)> make;  // null: no profile at all
    int code;
    std::vector<DatabasePair> databases;
  };
  const std::vector<Case> cases{
      {"Unknown", nullptr, 1, {}},
      {"AddressBookOnly",
       [](ProfileEditor& editor) {
         editor.open("AddressBookOnly", true);
         editor.addService("CONTAB");
       },
       1,
       {}},
      // Store providers of zero and of two UIDs keep no cache.
      {"NoUsable",
       [](ProfileEditor& editor) {
         makeProfile("NoUsable");
         editor.open("NoUsable");
         editor.addService("TALVOMBF");
         // makeProfile already left one product service, so after one addService the indexes 0 and
         // 1 both exist.
         const auto services = editor.storeServices();
         editor.setStoreProviders(services.at(0), {});
         // 32 bytes are two UIDs of 16. Discovery accepts exactly 16, so both this service and the
         // one with 0 bytes are skipped; no number is collected and the outcome is code 2, not a
         // failure.
         editor.setStoreProviders(services.at(1), std::vector<BYTE>(32, 7));
       },
       2,
       {}},
      // Two usable services numbered 0 and 5 and one unusable: the first service's data
      // key serves both, even where the second names a key of its own.
      {"Two",
       [](ProfileEditor& editor) {
         makeProfile("Two");
         editor.open("Two");
         editor.addService("TALVOMBF");
         editor.addService("TALVOMBF");
         const auto services = editor.storeServices();
         editor.setNumber(services.at(1), 5);
         // Must have no effect: the key was already read from service 0, so the expected paths of
         // number 5 are still built below "Two".
         editor.setDataKey(editor.storeProvider(services.at(1)), u"Elsewhere");
         editor.setStoreProviders(services.at(2), {});
         // Three rows but one expected store: the row flagged true and the row with the zero GUID
         // yield no pair. The common database itself still comes first in the list.
         makeCommonDatabase(pairOf("Two", 0, L"").database, {{kLive1}, {kGone, true}, {kZero}});
         makeCommonDatabase(pairOf("Two", 5, L"").database, {{kLive2}});
       },
       0,
       {pairOf("Two", 0, L""), pairOf("Two", 0, storeName(kLive1)), pairOf("Two", 5, L""),
        pairOf("Two", 5, storeName(kLive2))}},
      {"NullGuid",
       [](ProfileEditor&) {
         makeProfile("NullGuid");
         const std::string common = pairOf("NullGuid", 0, L"").database;
         makeCommonDatabase(common, {{kLive1}});
         // The key constraint has to go first, because a primary key column cannot be made
         // nullable. Only then can the update store the NULL that makes reading the list fail,
         // with the profile itself readable: code 3 instead of 1.
         runSql(common, {"alter table stores drop constraint pk_stores",
                         "alter table stores alter namespace_guid drop not null"});
         runSql(common, {"update stores set namespace_guid = null"});
       },
       3,
       {}},
      {"NoCommon", [](ProfileEditor&) { makeProfile("NoCommon"); }, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    if (c.make) {
      // The editor lives only in this block, so it is destroyed before discovery opens the same
      // profile.
      ProfileEditor editor;
      c.make(editor);
    }
    // A marker entry, so that a list left alone can be told from one replaced by an empty list:
    // code 2 must remove it, codes 1 and 3 must keep it.
    std::vector<DatabasePair> databases{{"untouched", "untouched"}};
    const std::vector<DatabasePair> before = databases;
    const int code = CacheBackup::getDatabasesOfProfile(utf::utf8ToWide(c.profile), databases);
    EXPECT_EQ(code, c.code);
    // A list that was built, empty or not, is handed over; a failure leaves the caller's.
    const bool built = c.code == 0 || c.code == 2;
    EXPECT_EQ(databases, built ? c.databases : before);
    // The successful case is not shrunk here, since "Two" makes only common databases and no store
    // files; ShrinkProfileTest covers a successful run.
    if (c.code != 0) {
      const ToolRun run = shrink(c.profile);
      // The exit code is 2 for each of the result codes 1 to 3; only the message on the error
      // stream tells them apart.
      EXPECT_EQ(run.exitCode, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, kCodeMessages[c.code]);
    }
  }
}

class ShrinkProfileTest : public ProfileDiscoveryTest {
 protected:
  void SetUp() override {
    // Sets up the file name locale and the substitute MAPI, which makeProfile below relies on.
    ProfileDiscoveryTest::SetUp();
    makeProfile(kProfile);
    // Listed in the order the tool is expected to work through them: index 0 is the common
    // database and index i appears in the output as "nr. i+1". The rows below are recorded in the
    // same order.
    pairs = {pairOf(kProfile, 0, L""), pairOf(kProfile, 0, storeName(kLive1)), pairOf(kProfile, 0, storeName(kLive2))};
    makeCommonDatabase(pairs[0].database, {{kLive1}, {kLive2}});
    makeStoreDatabase(pairs[1].database, 2);
    makeStoreDatabase(pairs[2].database, 5);
    // Taken before any shrink, so that comparing with rows() afterwards shows whether content was
    // lost or changed.
    expected = rows();
  }

  std::vector<Rows> rows() const {
    return {commonRows(pairs[0].database), storeRows(pairs[1].database), storeRows(pairs[2].database)};
  }

  // Names whatever lies in the database's folder without the extension "fdb", such as a "mig" file
  // a shrink did not move into place. Subfolders are not searched.
  static std::vector<std::string> rebuiltFilesLeft(const std::string& database) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(fs::path(database).parent_path()))
      if (entry.path().extension() != ".fdb") left.push_back(entry.path().filename().string());
    return left;
  }

  // Any profile name that is a folder name serves, outside ASCII too.
  const std::string kProfile =
      "Postf\xC3\xA4"
      "cher";
  std::vector<DatabasePair> pairs;
  std::vector<Rows> expected;
};

TEST_F(ShrinkProfileTest, ACommonAndTwoStoreDatabasesAreShrunkInPlace) {
  const ToolRun run = shrink(kProfile);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "Shrinking database nr. 1 (of 3)...done\n"
            "Shrinking database nr. 2 (of 3)...done\n"
            "Shrinking database nr. 3 (of 3)...done\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(rebuiltFilesLeft(pairs[0].database), std::vector<std::string>{});
  EXPECT_EQ(rows(), expected);
}

TEST_F(ShrinkProfileTest, StopsAtADatabaseAnotherProcessHolds) {
  // Holding the second of three shows both sides of the stop: number 1 is finished, number 2 is
  // announced without "done", and number 3 is never started.
  DatabaseHolder holder(VESK_HOLD_DATABASE_PROGRAM, pairs[1].database);
  ASSERT_TRUE(holder.attached());
  const ToolRun run = shrink(kProfile);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "Shrinking database nr. 1 (of 3)...done\nShrinking database nr. 2 (of 3)...");
  EXPECT_TRUE(run.err.starts_with("Shrink failed: ")) << run.err;
  EXPECT_EQ(rebuiltFilesLeft(pairs[0].database), std::vector<std::string>{});
  // The holder lets go before rows() reads the databases, since one of them is the file it held.
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(rows(), expected);
}

}  // namespace
