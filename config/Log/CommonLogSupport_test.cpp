/*
 * Checks the log file writer against real files, both directly and through a CommonLog that owns
 * one. A test opens and writes, in most cases lets the log close, then reads the file back as raw
 * bytes; headerOf takes the header block apart for checks on its title and facts. Tests count on
 * finding no earlier debug.log, since only a new or empty file gets a header. Failed rotations, a
 * second process and a manual clock lead into the paths where the file cannot be had.
 */
#include "config/Log/CommonLogSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "config/Log/CommonLog.h"
#include "config/Log/LogText.h"
#include "config/testing/RegistrySeed.h"
#include "platform/files/Files.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/ManualClock.h"
#include "platform/registry/FileVersion.h"
#include "platform/system/SystemInfo.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace std::chrono_literals;

// Must name the folder that getLocalDataRoot yields in a test, without its trailing slash. Nothing
// is created here, so a test that places files before the first open creates the folder itself.
std::filesystem::path logFolder() { return vesk::testing::testDir() / "data" / "Talvo" / "Mailbox Bridge"; }

// Binary mode keeps the byte-order mark and each CR LF as written. A file that cannot be opened
// reads as an empty string.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

boost::shared_ptr<std::wstring> text(const std::wstring& value) {
  return boost::shared_ptr<std::wstring>(new std::wstring(value));
}

const std::string kTags = "(7){inf}{log}";
const std::string kBom = "\xEF\xBB\xBF";

// The header block of a file: its first line (without the timestamp) and its facts by label.
struct Header {
  std::string title;
  // A vector rather than a map, because the order of the facts in the file is itself checked.
  std::vector<std::pair<std::string, std::string>> facts;
};

// Needs a file whose header block is complete: the loop over the facts ends only at the empty line
// that closes the block. Failed expectations are reported but do not stop the parsing.
Header headerOf(const std::string& file) {
  Header header;
  EXPECT_EQ(file.substr(0, 3), kBom);
  std::size_t at = 3;
  auto next = [&] {
    const std::size_t end = file.find("\r\n", at);
    std::string line = file.substr(at, end - at);
    at = end + 2;
    return line;
  };
  const std::string first = next();
  std::smatch match;
  // The 23 characters between the brackets are the timestamp; the title stands between two runs of
  // 26 asterisks. The line is kept in a named string because the match refers into it.
  EXPECT_TRUE(std::regex_match(first, match, std::regex(R"(\[[^\]]{23}\]  \*{26}  (.*)  \*{26})"))) << first;
  header.title = match.size() > 1 ? match[1].str() : "";
  EXPECT_EQ(next(), "");
  const std::string indent(56, ' ');
  for (std::string line = next(); !line.empty(); line = next()) {
    EXPECT_EQ(line.substr(0, 56), indent);
    // The first ": " after the indent ends the label, so a value may hold colons itself. With
    // "Number of cores: 8" the colon is at 56 + 15 = 71 and the value starts at 73.
    const std::size_t colon = line.find(": ", 56);
    header.facts.emplace_back(line.substr(56, colon - 56), line.substr(colon + 2));
  }
  return header;
}

std::string fact(const Header& header, const std::string& label) {
  for (const auto& [name, value] : header.facts)
    if (name == label) return value;
  return "<absent>";
}

TEST(CommonLogSupport, ANewLogStartsWithTheFactsOfThisMachine) {
  {
    boost::shared_ptr<CommonLog> log;
    ASSERT_TRUE(createCommonLog(log));
    log->write(log->registerQueue(L"", 0), kTags, text(L"hello"));
  }
  const auto path = logFolder() / "debug.log";
  const std::string file = contents(path);
  const Header header = headerOf(file);
  EXPECT_EQ(header.title, "Creating log file");
  std::vector<std::string> labels;
  for (const auto& [name, value] : header.facts) labels.push_back(name);
  const std::vector<std::string> order = {"Number of cores", "CPU0",      "Process Affinity Mask", "Windows version",
                                          "Windows locale",  "Time zone", "Firebird version",      "File system",
                                          "Free space",      "Version"};
  // Facts may be missing but not swapped, so the index only moves forward. Without CPU0, "Process
  // Affinity Mask" skips from 0 to 2 and passes; a label that comes too late or is unknown runs
  // the index to the end and fails.
  std::size_t next = 0;
  for (const auto& label : labels) {
    while (next < order.size() && order[next] != label) ++next;
    EXPECT_LT(next, order.size()) << label << " is out of order or unknown";
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  EXPECT_EQ(fact(header, "Number of cores"), std::to_string(system.dwNumberOfProcessors));
  // A machine that gives no processor name gets no CPU0 line at all, rather than an empty one.
  EXPECT_EQ(fact(header, "CPU0"), systeminfo::processorName().empty() ? "<absent>" : systeminfo::processorName());
  // CPU 0 first, up to the highest CPU the process may run on.
  EXPECT_TRUE(std::regex_match(fact(header, "Process Affinity Mask"), std::regex(">[01]*1<")));
  EXPECT_EQ(fact(header, "Windows version"), "Unknown operating system");
  EXPECT_EQ(fact(header, "Firebird version"), "<absent>");
  EXPECT_TRUE(std::regex_match(fact(header, "File system"), std::regex(R"(\S+ \((fixed|RAM|remote|removable) disk\))")))
      << fact(header, "File system");
  EXPECT_TRUE(std::regex_match(fact(header, "Free space"), std::regex(R"(\d+ k)")));
  EXPECT_EQ(fact(header, "Version"), "ORB.VESK64 10.1.0.11267");
  EXPECT_NE(file.find("  ****** START ******  Common log has just started"), std::string::npos);
  EXPECT_EQ(count(file, kBom), 1u);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CommonLogSupport, TheHeaderTakesTheFactsThatAreGiven) {
  // Both facts are set before the open, because the header is composed once, when the new file is
  // started.
  ASSERT_EQ(seed::value(HKEY_LOCAL_MACHINE, L"Hardware\\Description\\System\\CentralProcessor\\0",
                        L"ProcessorNameString", REG_SZ, seed::utf16(L"Test CPU @ 1 GHz")),
            ERROR_SUCCESS);
  ASSERT_EQ(fileversion::setFileVersion(L"libfbclient.so.2", fileversion::FileVersion{3, 0, 11, 33703}), ERROR_SUCCESS);
  CommonLogSupport writer;
  ASSERT_TRUE(writer.open(L"", L""));
  writer.close();
  const Header header = headerOf(contents(logFolder() / "debug.log"));
  EXPECT_EQ(fact(header, "CPU0"), "Test CPU @ 1 GHz");
  EXPECT_EQ(fact(header, "Firebird version"), "3.0.11.33703");
}

TEST(CommonLogSupport, AnExistingLogIsContinuedAndAnEmptyOneGetsItsHeader) {
  std::filesystem::create_directories(logFolder());
  // The text ends in CR LF on purpose: after an unfinished line the open would append a line end
  // of its own, and the size would be 11 instead of 9.
  std::ofstream(logFolder() / "kept.log", std::ios::binary) << "earlier\r\n";
  std::ofstream(logFolder() / "empty.log", std::ios::binary);
  CommonLogSupport kept;
  ASSERT_TRUE(kept.open(L"kept.log", L""));
  EXPECT_EQ(kept.size(), 9u);
  ASSERT_TRUE(kept.write("more\r\n", -1));
  // 9 bytes found at the open plus the 6 of "more\r\n"; the length -1 had the writer measure the
  // string.
  EXPECT_EQ(kept.size(), 15u);
  kept.close();
  EXPECT_EQ(contents(logFolder() / "kept.log"), "earlier\r\nmore\r\n");

  CommonLogSupport empty;
  ASSERT_TRUE(empty.open(L"empty.log", L""));
  empty.close();
  EXPECT_EQ(headerOf(contents(logFolder() / "empty.log")).title, "Creating log file");
}

TEST(CommonLogSupport, RotationAtTheLimitKeepsExactlyOneBackup) {
  // Small enough to be reached at least twice: 60 entries of about 115 bytes come to nearly 7,000
  // bytes, even before headers and banners.
  constexpr std::uint64_t kLimit = 2500;
  {
    boost::shared_ptr<CommonLog> log;
    ASSERT_TRUE(createCommonLog(log));
    const int queue = log->registerQueue(L"Outlook", 2);
    for (int i = 0; i < 60; ++i) {
      // What a log object does for each message.
      CLockGuard guard(log->lock());
      // The size is checked before the write, so a file is moved away only after it has reached
      // the limit. That is why the backup is at least kLimit bytes long.
      if (log->getSize() >= kLimit) log->rotate();
      log->write(queue, kTags, text(L"entry " + std::to_wstring(i) + L"\nsecond line of the entry"));
    }
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(logFolder())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"debug.log", "debug.1.log"}));

  const std::string backup = contents(logFolder() / "debug.1.log");
  const std::string current = contents(logFolder() / "debug.log");
  EXPECT_EQ(headerOf(backup).title, "Log file was rotated, backup is debug.1.log");  // the first file is gone
  EXPECT_EQ(headerOf(current).title, "Log file was rotated, backup is debug.1.log");
  EXPECT_GE(backup.size(), kLimit);
  // Entry 0 went into the first file, which became the backup and was then replaced by the second
  // rotation.
  EXPECT_EQ(backup.find("entry 0\r\n"), std::string::npos);
  // After each rotation the first entry is preceded by its queue banner.
  const std::size_t banner = current.find("  *******************  \"Outlook\" profile (service No.0002) log\r\n");
  ASSERT_NE(banner, std::string::npos);
  EXPECT_LT(banner, current.find("{inf}{log} entry "));
  // Numbering runs on across rotations: entries count from 0 but numbers from 1, so entry 59 is
  // #60. The number stands on the second line, which is why the entries have two.
  EXPECT_NE(current.find("{inf}{log} entry 59\r\n[#60] (look)"), std::string::npos);
}

TEST(CommonLogSupport, ARotationThatCannotRenameKeepsWritingTheOldFile) {
  CommonLogSupport writer;
  ASSERT_TRUE(writer.open(L"", L""));
  // Shaped like the first line of a log header, so that it passes as a former log file and the
  // rotation gets as far as the rename.
  const std::string oldBackup = kBom + "[2026-01-02 03:04:05.678]  " + std::string(26, '*') + "  old backup";
  std::ofstream(logFolder() / "debug.1.log") << oldBackup;
  {
    // Another reader that does not let the backup be deleted.
    UniqueHandle held(CreateFileW((logFolder() / "debug.1.log").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    // The writer has closed its file by the time the rename fails, and opens the old one again
    // before it returns false.
    EXPECT_FALSE(writer.rotateLog());
  }
  ASSERT_TRUE(writer.write("still here\r\n", -1));
  writer.close();
  EXPECT_NE(contents(logFolder() / "debug.log").find("still here"), std::string::npos);
  EXPECT_EQ(contents(logFolder() / "debug.1.log"), oldBackup);
  std::wstring directory, name, backup;
  // The names outlast the close, but the return value tells whether the file is open and would be
  // false here. The backup's name is given because that file exists.
  writer.getFileNames(directory, name, backup);
  EXPECT_EQ(directory, logFolder().wstring() + L"/");
  EXPECT_EQ(name, L"debug.log");
  EXPECT_EQ(backup, L"debug.1.log");
}

// When the rotation can neither rename the file nor open it again, what is written is kept
// and reaches the file once it opens again.
TEST(CommonLogSupport, ARotationThatCannotReopenKeepsWhatIsWritten) {
  CommonLogSupport writer;
  ASSERT_TRUE(writer.open(L"", L""));
  ASSERT_TRUE(writer.write("first\r\n", -1));
  std::ofstream(logFolder() / "debug.1.log") << "not a log file";  // no backup rotation may replace
  // The name is freed for the directory below; the first line goes along into moved.log.
  std::filesystem::rename(logFolder() / "debug.log", logFolder() / "moved.log");
  std::filesystem::create_directory(logFolder() / "debug.log");  // and no file to open again
  EXPECT_FALSE(writer.rotateLog());
  // The write first tries to open the file again, fails on the directory, and then keeps the text.
  // True means accepted here, not on disk.
  EXPECT_TRUE(writer.write("kept while closed\r\n", -1));

  std::filesystem::remove(logFolder() / "debug.log");
  // This write finds the name free and opens a new file, which gets its header, then the kept
  // text, then the new line, in that order.
  ASSERT_TRUE(writer.write("written after\r\n", -1));
  writer.close();
  const std::string file = contents(logFolder() / "debug.log");
  EXPECT_EQ(headerOf(file).title, "Creating log file");
  const std::size_t kept = file.find("kept while closed\r\n");
  ASSERT_NE(kept, std::string::npos);
  EXPECT_LT(kept, file.find("written after\r\n"));
  EXPECT_EQ(contents(logFolder() / "debug.1.log"), "not a log file");
}

// Rotation moves the log onto its backup name, replacing what is there: names that would
// make it fail for good, or replace a file that is not a former log, are refused.
TEST(CommonLogSupport, BackupNamesThatRotationCannotUseAreRefused) {
  std::filesystem::create_directories(logFolder() / "folder.log");
  std::ofstream(logFolder() / "notes.txt") << "a client's own file";
  const std::string formerLog = kBom + "[2026-01-02 03:04:05.678]  " + std::string(26, '*') + "  Creating log file";
  std::ofstream(logFolder() / "former.log") << formerLog;
  // An empty name stands for the default, so the second and third cases also give the log and its
  // backup one name.
  struct Case {
    const wchar_t* name;
    const wchar_t* backup;
    bool accepted;
  } cases[] = {
      {L"same.log", L"same.log", false}, {L"", L"debug.log", false},      {L"debug.1.log", L"", false},
      {L"x.log", L"folder.log", false},  {L"x.log", L"notes.txt", false}, {L"x.log", L"former.log", true},
      {L"x.log", L"new.log", true},
  };
  for (const Case& c : cases) {
    boost::shared_ptr<CommonLog> log;
    ASSERT_TRUE(createCommonLog(log));
    EXPECT_EQ(log->setFileNames(c.name, c.backup), c.accepted) << c.name << " " << c.backup;
    // Closes at the end of each round, so that the next case can open x.log again without waiting
    // for it.
    CommonLogSupport direct;
    EXPECT_EQ(direct.open(c.name, c.backup), c.accepted) << c.name << " " << c.backup;
  }
  EXPECT_EQ(contents(logFolder() / "notes.txt"), "a client's own file");
}

TEST(CommonLogSupport, ClientNamesAreUsedOnlyBeforeTheFirstOpenAndOnlyInTheLogFolder) {
  boost::shared_ptr<CommonLog> log;
  ASSERT_TRUE(createCommonLog(log));
  for (const wchar_t* bad : {L"../escape.log", L"sub/x.log", L"/tmp/x.log", L".."})
    EXPECT_FALSE(log->setFileNames(bad, L"")) << bad;
  // Refused names do not use up the chance to set names; only opening the file does.
  EXPECT_TRUE(log->setFileNames(L"client.log", L"client.old.log"));
  std::wstring directory, name, backup;
  // Asking for the names opens the file, which makes the later setFileNames fail.
  EXPECT_TRUE(log->getFileNames(directory, name, backup));
  EXPECT_EQ(name, L"client.log");
  EXPECT_EQ(backup, L"");  // no backup yet
  EXPECT_FALSE(log->setFileNames(L"late.log", L""));
  EXPECT_TRUE(std::filesystem::exists(logFolder() / "client.log"));
  CommonLogSupport direct;
  EXPECT_FALSE(direct.open(L"../../x.log", L""));
}

TEST(CommonLogSupport, ASecondProcessWaitsForTheFileAndAppends) {
  auto log = std::make_unique<boost::shared_ptr<CommonLog>>();
  ASSERT_TRUE(createCommonLog(*log));
  (*log)->write((*log)->registerQueue(L"", 0), kTags, text(L"from the first process"));
  vesk::testing::ChildProcess child({VESK_LOG_TOOL, "Outlook", "0", "from the second process"});
  // Longer than two of the 500 ms pauses between attempts, and far below the 10 s after which the
  // child would give up.
  std::this_thread::sleep_for(1200ms);  // the child meets the open file and waits
  log.reset();                          // closes the file
  ASSERT_EQ(child.wait(vesk::testing::kWaitBound), 0);

  const std::string file = contents(logFolder() / "debug.log");
  // The child finds a file that is not empty, so it adds neither a mark nor a header.
  EXPECT_EQ(count(file, kBom), 1u);
  EXPECT_EQ(count(file, "Creating log file"), 1u);
  const std::size_t first = file.find("from the first process");
  const std::size_t closing = file.find("Closing Log");
  const std::size_t start = file.find("\"Outlook\" profile log has just started");
  const std::size_t second = file.find("from the second process");
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, closing);
  EXPECT_LT(closing, start);
  EXPECT_LT(start, second);
  // One closing banner from each process. The first stands before the child's START banner, which
  // shows that the child wrote only after the file was released.
  EXPECT_EQ(count(file, "Closing Log"), 2u);
}

TEST(CommonLogSupport, AfterAFailedOpenLaterMessagesDoNotWaitForTheFile) {
  std::filesystem::create_directories(logFolder());
  const std::wstring path = (logFolder() / "debug.log").wstring();
  // Shares reading only, so the log's open for writing meets a sharing violation, the one error it
  // waits on.
  UniqueHandle other(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr));
  ASSERT_TRUE(other);

  // The pauses between attempts run on this clock, so 10 seconds pass without a real wait.
  auto clock = std::make_shared<vesk::kernel::ManualClock>();
  vesk::kernel::ClockOverride useClock(clock);
  CommonLog log(std::make_unique<CommonLogSupport>());
  const int queue = log.registerQueue(L"", 0);
  // The first open waits for the other writer: 20 attempts, 500 ms apart.
  auto first = std::async(std::launch::async, [&] { log.write(queue, kTags, text(L"one")); });
  const auto started = clock->now();
  // Measured in real time, so that a writer that never finishes fails the test instead of hanging
  // this loop.
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (first.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    // The clock moves only while the writer is in a timed wait, one 500 ms pause at a step.
    if (clock->awaitTimedWaiters(1, 100ms)) clock->advance(500);
  }
  ASSERT_EQ(first.wait_for(0ms), std::future_status::ready);
  // The writer also pauses after its last attempt, before it gives up: 20 x 500 ms = 10000 ms.
  EXPECT_GE(clock->now() - started, 10000u);  // it waited the full 10 s (the clock may run ahead)

  // Later messages try once and go on, without holding the log for another 10 s.
  auto second = std::async(std::launch::async, [&] { log.write(queue, kTags, text(L"two")); });
  // The clock stands still here, so a writer that paused would not return in time. In that case
  // the loop below moves the clock until the task ends, as the future's destructor would otherwise
  // block.
  const bool returned = second.wait_for(vesk::testing::kWaitBound) == std::future_status::ready;
  while (!returned && second.wait_for(10ms) != std::future_status::ready) clock->advance(500);
  EXPECT_TRUE(returned);

  // The next message can open the file. The two before it are not made up for: text is kept only
  // after a failed rotation, not after a failed first open.
  other.reset();
  log.write(queue, kTags, text(L"three"));
  const std::string file = contents(logFolder() / "debug.log");
  EXPECT_EQ(file.find("one"), std::string::npos);
  EXPECT_EQ(file.find("two"), std::string::npos);
  EXPECT_NE(file.find("{inf}{log} three"), std::string::npos);
}

}  // namespace
