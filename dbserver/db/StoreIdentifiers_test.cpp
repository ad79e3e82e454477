/*
 * Checks the store numbers through the public interface and through the bytes left in the file and
 * the registry. Most tests call locate first to learn where the two copies lie, then plant texts
 * there, build an object with make and compare lookups and stored texts with what they expect. Two
 * tables of cases cover the choice between the copies and the parsing. The later tests cover
 * failed writes, waiting for a reader, conflicting assignments and lookups from a second thread.
 */
#include "dbserver/db/StoreIdentifiers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/shared_array.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config/Registry/RegistrySchema.h"
#include "config/Registry/RegistryValues.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/testing/TestConfiguration.h"
#include "platform/files/Files.h"
#include "platform/hresults.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::TestConfiguration;

// Spelled the way toPlainString writes a GUID, since lookups and file contents are compared with
// these as text.
const std::string kG1 = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string kG2 = "0a1b2c3d-0000-4000-8000-000000000002";
const std::string kG3 = "0a1b2c3d-0000-4000-8000-000000000003";

// The number is passed as text so that malformed ones such as "5abc" or "4294967296" can be
// written too.
std::string entry(const std::string& guid, const std::string& number) { return guid + ":" + number + ";\r\n"; }

// Holds the configuration and the places of the two copies. path_ and key_ are empty until locate
// fills them, so the helpers that read or write a copy must not be used before that; ParseTable
// sets path_ itself because its cases use other configurations.
class StoreIdentifiersTest : public ::testing::Test {
 protected:
  // A profile "Work" of the MAPI profile "Outlook" (whose key exists, so that the
  // section can be made), service 1.
  StoreIdentifiersTest() : config_(L"Work", L"Outlook", 1) {
    seed::createKey(HKEY_CURRENT_USER, VeskRegistryUtils::getProfileKeyPath(L"Outlook"));
  }

  boost::shared_ptr<StoreIdentifiers> make(const TestConfiguration& config) {
    boost::shared_ptr<StoreIdentifiers> made;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. Callers that go on to use the object may therefore check it for null first.
    // The empty logger is allowed.
    EXPECT_EQ(StoreIdentifiers::create(config.get(), made, {}), S_OK);
    return made;
  }
  boost::shared_ptr<StoreIdentifiers> make() { return make(config_); }

  // Where the copies of config_ lie, from an object made before anything was written.
  void locate() {
    // Loading with neither copy present writes nothing, so the probe does not create what it is
    // looking for. A file that is there already is removed below; the registry value is left
    // alone.
    auto probe = make();
    path_ = fs::path(utf::wideToUtf8(probe->filePath()));
    key_ = probe->registryKey();
    fs::remove(path_);
  }

  // Binary mode keeps CR LF exactly as given. The temporary stream is destroyed at the end of the
  // statement, so the file is flushed and closed before the code under test opens it.
  void writeFile(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  std::string fileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  void writeRegistry(const std::string& text) const {
    ASSERT_EQ(seed::value(HKEY_CURRENT_USER, key_, L"StoreIdentifiers", REG_BINARY,
                          std::vector<BYTE>(text.begin(), text.end())),
              ERROR_SUCCESS);
  }
  std::string registryText() const {
    boost::shared_array<BYTE> data;
    DWORD length = 0;
    // A marker that no stored text can equal, so a missing value is told apart from an empty
    // table, which is still stored as a header line.
    if (FAILED(getRegistryBinary(HKEY_CURRENT_USER, key_, L"StoreIdentifiers", data, length))) return "<none>";
    return std::string(reinterpret_cast<const char*>(data.get()), length);
  }

  static std::string lookup(const boost::shared_ptr<StoreIdentifiers>& identifiers, ULONG number) {
    Guid store;
    return identifiers->findStoreByNumber(number, store) == S_OK ? store.toPlainString() : "-";
  }

  TestConfiguration config_;
  fs::path path_;
  std::wstring key_;
};

TEST_F(StoreIdentifiersTest, LocationsFollowTheConfiguration) {
  locate();
  EXPECT_EQ(path_.filename(), "storeids.fld");
  // Service number 1 becomes a folder name of eight digits.
  EXPECT_EQ(path_.parent_path().filename(), "00000001");
  std::wstring section;
  ASSERT_EQ(VeskRegistryUtils::getSectionKeyPath(L"Outlook", 1, false, section), S_OK);
  EXPECT_EQ(key_, section);
  // Without a profile, or without a MAPI profile name: the product key.
  for (const auto& config : {TestConfiguration(L"Work", L"Outlook", 1, 1), TestConfiguration(L"Work", L"", 1)}) {
    // The first configuration does name a MAPI profile, but its profile type of 1 takes
    // precedence; the second has a profile and lacks the MAPI name.
    auto identifiers = make(config);
    ASSERT_TRUE(identifiers);
    EXPECT_EQ(identifiers->registryKey(), RegistrySchema::instance().getProductKey());
  }
  // A MAPI profile whose key does not exist has no registry copy.
  auto unknown = make(TestConfiguration(L"Work", L"Missing", 1));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->registryKey(), L"");

  boost::shared_ptr<StoreIdentifiers> none;
  // The error raised for the null configuration comes back as a result code, not as an exception,
  // and the pointer stays empty.
  EXPECT_EQ(StoreIdentifiers::create(nullptr, none, {}), E_INVALIDARG);
  EXPECT_FALSE(none);
}

TEST_F(StoreIdentifiersTest, TheFirstStoreGetsOneAndBothCopiesAreWritten) {
  locate();
  // An empty file counts as a readable copy with no entries, so numbering starts at 1.
  writeFile("");
  auto identifiers = make();
  ULONG number = 0;
  const Guid store(kG1);
  ASSERT_EQ(identifiers->getStoreNumber(store, number), S_OK);
  EXPECT_EQ(number, 1u);
  const std::string expected = "mail.example.com;\r\n" + entry(kG1, "1");
  EXPECT_EQ(fileText(), expected);
  EXPECT_EQ(registryText(), expected);
  // Asking again for a known store returns its number without using up a new one.
  ASSERT_EQ(identifiers->getStoreNumber(store, number), S_OK);
  EXPECT_EQ(number, 1u);
  ASSERT_EQ(identifiers->getStoreNumber(Guid(kG2), number), S_OK);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(lookup(identifiers, 2), kG2);
  EXPECT_EQ(lookup(identifiers, 3), "-");
  // A new object reads the numbers back.
  EXPECT_EQ(lookup(make(), 1), kG1);
}

TEST_F(StoreIdentifiersTest, LoadTableOverFileAndRegistryCopy) {
  locate();
  // The header "h" differs from the configured name on purpose. It is accepted because this
  // configuration has a profile, and it shows whether a copy was rewritten: saved texts start with
  // "mail.example.com" instead.
  const std::string fileCopy = "h;\r\n" + entry(kG1, "1");
  const std::string registryCopy = "h;\r\n" + entry(kG2, "7");
  const std::string bad = "h;\r\nnot-a-guid:1;\r\n";
  const std::string header = "mail.example.com;\r\n";
  // A null file or registry pointer means that this copy is absent before loading. The number
  // fields hold the GUID expected under 1 and 7, or "-" for none.
  struct Case {
    const char* name;
    const std::string* file;
    const std::string* registry;
    std::string number1, number7;  // stores found afterwards
    std::string fileAfter, registryAfter;
  };
  const Case cases[] = {
      {"both equal", &fileCopy, &fileCopy, kG1, "-", fileCopy, fileCopy},
      {"both differ: the registry wins", &fileCopy, &registryCopy, "-", kG2, header + entry(kG2, "7"),
       header + entry(kG2, "7")},
      {"registry unparsable: the file", &fileCopy, &bad, kG1, "-", header + entry(kG1, "1"), header + entry(kG1, "1")},
      {"file only", &fileCopy, nullptr, kG1, "-", header + entry(kG1, "1"), header + entry(kG1, "1")},
      {"registry only", nullptr, &registryCopy, "-", kG2, header + entry(kG2, "7"), header + entry(kG2, "7")},
      {"none", nullptr, nullptr, "-", "-", "<none>", "<none>"},
      {"neither parses", &bad, &bad, "-", "-", header, header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both copies outlive the object that wrote them, so each case starts by removing what the
    // previous one left.
    fs::remove(path_);
    deleteRegistryValue(HKEY_CURRENT_USER, key_, L"StoreIdentifiers");
    if (c.file) writeFile(*c.file);
    if (c.registry) writeRegistry(*c.registry);
    auto identifiers = make();
    ASSERT_TRUE(identifiers);
    EXPECT_EQ(lookup(identifiers, 1), c.number1);
    EXPECT_EQ(lookup(identifiers, 7), c.number7);
    EXPECT_EQ(fs::exists(path_) ? fileText() : "<none>", c.fileAfter);
    EXPECT_EQ(registryText(), c.registryAfter);
  }
}

// Feeds one text per case and looks for the store numbered 5. The cases show two kinds of failure:
// a malformed entry keeps the pairs read before it, so kG1 is still found, while a duplicate GUID
// or number empties the table, so nothing is.
TEST_F(StoreIdentifiersTest, ParseTable) {
  struct Case {
    const char* name;
    LONG profileType;
    std::string header;
    std::string text;
    bool parses;
    std::string found;  // the store with number 5, or "-"
  };
  const Case cases[] = {
      {"header in other case, no profile", 1, "Mail.Example.COM", entry(kG1, "5"), true, kG1},
      {"other header, no profile", 1, "other", entry(kG1, "5"), false, "-"},
      {"other header, profile", 0, "other", entry(kG1, "5"), true, kG1},
      {"digits then letters", 0, "h", entry(kG1, "5abc"), true, kG1},
      {"no digits", 0, "h", entry(kG1, "abc"), false, "-"},
      {"zero", 0, "h", entry(kG1, "0"), false, "-"},
      {"largest number", 0, "h", entry(kG1, "4294967295") + entry(kG2, "5"), true, kG2},
      {"above 32 bits", 0, "h", entry(kG1, "5") + entry(kG2, "4294967296"), false, kG1},
      {"duplicate number", 0, "h", entry(kG1, "5") + entry(kG2, "5"), false, "-"},
      {"duplicate GUID", 0, "h", entry(kG1, "5") + entry(kG1, "6"), false, "-"},
      {"short GUID", 0, "h", entry(kG1, "5") + entry(kG2.substr(1), "6"), false, kG1},
      {"entry without GUID", 0, "h", entry(kG1, "5") + ":6;\r\n", false, kG1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file alone; with no registry copy the file is rewritten only when it fails.
    const TestConfiguration config(L"Work", L"Missing", 1, c.profileType);
    {
      // The folder depends on the profile type, so the path is found anew for each case.
      auto probe = make(config);
      path_ = fs::path(utf::wideToUtf8(probe->filePath()));
    }
    const std::string text = c.header + ";\r\n" + c.text;
    writeFile(text);
    auto identifiers = make(config);
    ASSERT_TRUE(identifiers);
    EXPECT_EQ(lookup(identifiers, 5), c.found);
    // Without a profile the product key holds the registry copy, so both are written.
    if (c.profileType == 0) {
      // A rejected text is replaced by one with the configured header, which differs from the "h"
      // or "other" written here. An unchanged file therefore means that the text was accepted.
      EXPECT_EQ(fileText() == text, c.parses);
    }
  }
  // A header name with a blank falls apart into two tokens and never matches.
  const TestConfiguration blank(L"Blank", L"", 1, 1, L"mail host");
  path_ = fs::path(utf::wideToUtf8(make(blank)->filePath()));
  writeFile("mail host;\r\n" + entry(kG1, "5"));
  EXPECT_EQ(lookup(make(blank), 5), "-");
}

TEST_F(StoreIdentifiersTest, NewNumbersFollowTheHighestLoaded) {
  locate();
  // The highest number stands first, so taking the last one read would wrongly give 5; the
  // expected answer is 10.
  writeFile("h;\r\n" + entry(kG1, "9") + entry(kG2, "4"));
  auto identifiers = make();
  ULONG number = 0;
  ASSERT_EQ(identifiers->getStoreNumber(Guid(kG3), number), S_OK);
  EXPECT_EQ(number, 10u);
}

TEST_F(StoreIdentifiersTest, AFailedFileWriteFailsAndTheNumberIsNotHandedOutAgain) {
  locate();
  auto identifiers = make();
  ULONG number = 0;
  ASSERT_EQ(identifiers->getStoreNumber(Guid(kG1), number), S_OK);
  // The registry text after number 1, kept to show that the failed attempt below changes nothing
  // there.
  const std::string saved = registryText();
  // A folder where the file should be: it cannot be written.
  fs::remove(path_);
  // The new text can still be written beside it, but the rename cannot replace a folder, so the
  // save fails at its last step.
  fs::create_directory(path_);
  number = 0;
  EXPECT_EQ(identifiers->getStoreNumber(Guid(kG2), number), E_FAIL);
  EXPECT_EQ(registryText(), saved);  // the registry is not written either
  EXPECT_EQ(lookup(identifiers, 2), "-");
  fs::remove(path_);
  ASSERT_EQ(identifiers->getStoreNumber(Guid(kG2), number), S_OK);
  // Number 2 was used up by the failed attempt, so the store gets 3.
  EXPECT_EQ(number, 3u);
}

TEST_F(StoreIdentifiersTest, AWriteOnAFullDiskLeavesTheFileAsItWas) {
  locate();
  ASSERT_TRUE(fs::is_empty(path_.parent_path()));
  // One page: room for the first file and nothing beside it.
  const vesk::testing::SmallFileSystem disk(path_.parent_path(), 4096, 8);
  // Mounting may not be possible where the tests run; the test is then skipped, not failed.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.failure();
  auto identifiers = make();
  ULONG number = 0;
  ASSERT_EQ(identifiers->getStoreNumber(Guid(kG1), number), S_OK);
  const std::string before = fileText();
  ASSERT_NE(before.find(entry(kG1, "1")), std::string::npos);
  // The second save needs space for a new file while the old one still takes up the page, so the
  // write fails before any rename.
  EXPECT_EQ(identifiers->getStoreNumber(Guid(kG2), number), E_FAIL);
  EXPECT_EQ(fileText(), before);
  // One entry left in the folder shows that the unfinished ".new" file was removed as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StoreIdentifiersTest, TheWriterWaitsForAReaderOfTheFile) {
  locate();
  auto identifiers = make();
  // Written after the object was made, so that there is a file for the reader to hold; the object
  // does not read it again.
  writeFile("mail.example.com;\r\n");
  // Another open for reading that shares reading only, as a reader elsewhere holds it.
  UniqueHandle reader(CreateFileW(path_.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(reader.get(), INVALID_HANDLE_VALUE);
  auto clock = std::make_shared<vesk::kernel::ManualClock>();
  // Must be in place before the writer starts, so that its pauses run on the manual clock and the
  // test need not wait in real time.
  const vesk::kernel::ClockOverride override(clock);
  ULONG number = 0;
  auto writer = std::async(std::launch::async, [&] { return identifiers->getStoreNumber(Guid(kG1), number); });
  // Each pause is passed only once the writer sleeps in it.
  const std::uint64_t start = clock->now();
  for (int pause = 0; pause < 3; ++pause) ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound)) << pause;
  // Three pauses of 500 ms, well below the 19 the writer is ready to make. The reader does not
  // share deletion, so it is the rename that keeps failing.
  EXPECT_EQ(clock->now() - start, 1500u);
  // Assigning an empty handle closes the reader's file and lets the next attempt succeed.
  reader = UniqueHandle(nullptr);
  // The writer may still be asleep in a pause, so the clock is moved on until it finishes. The
  // bound stops the test from hanging if it never does.
  for (int pause = 0; writer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++pause) {
    ASSERT_LT(pause, 200);
    clock->advanceToNextDeadline(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(writer.get(), S_OK);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(fileText(), "mail.example.com;\r\n" + entry(kG1, "1"));
}

TEST_F(StoreIdentifiersTest, AssignedNumbersAndConflicts) {
  locate();
  auto identifiers = make();
  const Guid g1(kG1), g2(kG2);
  EXPECT_EQ(identifiers->assignStoreNumber(g1, 4), S_OK);
  // Repeating the same pair is no conflict.
  EXPECT_EQ(identifiers->assignStoreNumber(g1, 4), S_OK);
  EXPECT_FALSE(fs::exists(path_));  // not saved until the next save
  EXPECT_EQ(lookup(identifiers, 4), kG1);
  ULONG number = 0;
  ASSERT_EQ(identifiers->getStoreNumber(Guid(kG3), number), S_OK);
  // Assigning 4 raised the highest number, so the next new store gets 5, not 1.
  EXPECT_EQ(number, 5u);

  // Another store with a number already held: the table starts again.
  EXPECT_EQ(identifiers->assignStoreNumber(g2, 4), MAPI_E_COLLISION);
  EXPECT_EQ(lookup(identifiers, 4), "-");
  EXPECT_EQ(lookup(identifiers, 5), "-");
  EXPECT_EQ(fileText(), "mail.example.com;\r\n");
  EXPECT_EQ(registryText(), "mail.example.com;\r\n");
  ASSERT_EQ(identifiers->getStoreNumber(g1, number), S_OK);
  EXPECT_EQ(number, 1u);
  // The same store with another number.
  EXPECT_EQ(identifiers->assignStoreNumber(g1, 2), MAPI_E_COLLISION);
  EXPECT_EQ(lookup(identifiers, 1), "-");
}

// Lookups by number run beside pool initialisation, outside its lock: the table guards
// itself while it is changed and emptied.
TEST_F(StoreIdentifiersTest, LookupsByNumberRunBesideChanges) {
  locate();
  auto identifiers = make();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Guid store;
    while (!done) {
      // The results are ignored, since what is found depends on timing. The loop just keeps
      // lookups running against inserts and clearing.
      for (ULONG number = 1; number <= 40; ++number) identifiers->findStoreByNumber(number, store);
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (unsigned char n = 1; n <= 40; ++n) {
      GUID value{};
      // Each round uses other GUIDs with the same numbers 1 to 40. That works only because the
      // collision at the end of the previous round emptied the table.
      value.Data1 = 0x600u + static_cast<unsigned>(round);
      value.Data4[7] = n;
      EXPECT_EQ(identifiers->assignStoreNumber(Guid(value), n), S_OK);
    }
    // Number 1 again for another store: the table is emptied.
    EXPECT_EQ(identifiers->assignStoreNumber(Guid(kG1), 1), MAPI_E_COLLISION);
  }
  // Set before the join, as the reader loops until it sees it.
  done = true;
  reader.join();
  // The last round also ends in a collision, so the saved table has no entries, just the header.
  EXPECT_EQ(fileText(), "mail.example.com;\r\n");
}

}  // namespace
