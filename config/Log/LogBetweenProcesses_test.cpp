// Several writers of one log file: writers that wait for the file while another
// fills or rotates it, processes that append and rotate at a small limit, and
// writers killed in the middle of their work.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Log/CommonLogSupport.h"
#include "platform/files/Files.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace std::chrono_literals;

const std::string kBom = "\xEF\xBB\xBF";

std::filesystem::path logFolder() { return vesk::testing::testDir() / "data" / "Talvo" / "Mailbox Bridge"; }

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Checks that a log file is whole: one byte-order mark and one header at its start,
// and every line either empty, a first line (timestamp), a second line (number or
// blanks) or a later line (blanks) - a line cut short and continued by another
// writer's first line has a timestamp inside it.
void expectWholeLines(const std::string& file) {
  EXPECT_EQ(file.substr(0, 3), kBom);
  EXPECT_EQ(count(file, kBom), 1u);
  EXPECT_EQ(count(file, std::string(26, '*')), 2u);  // the two halves of the header's title
  const std::regex timestamp(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\])");
  std::size_t at = 3;
  while (at < file.size()) {
    const std::size_t end = file.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "the file ends inside a line";
    const std::string line = file.substr(at, end - at);
    at = end + 2;
    const auto stamps =
        std::distance(std::sregex_iterator(line.begin(), line.end(), timestamp), std::sregex_iterator());
    if (line.empty() || line[0] == ' ' || line.rfind("[#", 0) == 0) {
      EXPECT_EQ(stamps, 0) << line;
    } else {
      EXPECT_EQ(line.find(']'), 24u) << line;
      EXPECT_EQ(stamps, 1) << line;
    }
  }
}

// Writes into the log file held by a raw handle, as another process's writer would.
void append(HANDLE file, const std::string& text) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

TEST(LogBetweenProcesses, AWriterThatWaitedForTheFileTakesTheSizeOfTheFileItGets) {
  constexpr std::uint64_t kLimit = 8000;
  const auto current = logFolder() / "debug.log";
  const auto backup = logFolder() / "debug.1.log";
  CommonLogSupport first;
  ASSERT_TRUE(first.open(L"", L""));
  std::size_t firstGeneration = 0;
  for (; first.size() < kLimit; ++firstGeneration) ASSERT_TRUE(first.write("first generation entry\r\n", -1));

  auto clock = std::make_shared<vesk::kernel::ManualClock>();
  vesk::kernel::ClockOverride useClock(clock);
  CommonLogSupport second;
  auto opened = std::async(std::launch::async, [&] { return second.open(L"", L""); });
  // The second writer met the file at the limit, held by the first, and waits.
  ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  // Meanwhile the first rotates and starts the next generation.
  ASSERT_TRUE(first.rotateLog());
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(first.write("second generation entry\r\n", -1));
  first.close();
  const auto rotatedSize = std::filesystem::file_size(current);
  clock->advance(500);
  ASSERT_TRUE(opened.get());

  EXPECT_EQ(second.size(), rotatedSize);
  // What a log object does before its entry: the fresh file (about 3,600 bytes)
  // is under the limit.
  if (second.size() >= kLimit) second.rotateLog();
  ASSERT_TRUE(second.write("from the second writer\r\n", -1));
  second.close();
  EXPECT_EQ(count(contents(backup), "first generation entry"), firstGeneration);
  const std::string file = contents(current);
  EXPECT_EQ(count(file, "second generation entry"), 120u);
  EXPECT_EQ(count(file, kBom), 1u);
  EXPECT_EQ(second.size(), file.size());
}

TEST(LogBetweenProcesses, AWriterThatFoundTheFileEmptyAddsNoSecondHeader) {
  std::filesystem::create_directories(logFolder());
  const auto path = logFolder() / "debug.log";
  // Another process's writer holds the new, still empty file.
  UniqueHandle other(
      CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr));
  ASSERT_TRUE(other);
  auto clock = std::make_shared<vesk::kernel::ManualClock>();
  vesk::kernel::ClockOverride useClock(clock);
  CommonLogSupport writer;
  auto opened = std::async(std::launch::async, [&] { return writer.open(L"", L""); });
  ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  append(other.get(), kBom + "their header\r\n\r\ntheir entry\r\n\r\n");
  other.reset();
  clock->advance(500);
  ASSERT_TRUE(opened.get());
  ASSERT_TRUE(writer.write("our entry\r\n", -1));
  writer.close();
  EXPECT_EQ(contents(path), kBom + "their header\r\n\r\ntheir entry\r\n\r\nour entry\r\n");
}

TEST(LogBetweenProcesses, ProcessesAppendingWithASmallLimitLoseNoEntry) {
  constexpr int kProcesses = 8;
  constexpr int kEntries = 30;
  // About 230 bytes an entry: the limit is reached once, after more than half of
  // the 240 entries, so the two generations kept hold every entry.
  constexpr int kLimit = 32000;
  std::vector<std::unique_ptr<vesk::testing::ChildProcess>> writers;
  for (int p = 0; p < kProcesses; ++p)
    writers.push_back(std::make_unique<vesk::testing::ChildProcess>(std::vector<std::string>{
        VESK_LOG_TOOL, "-s", std::to_string(kLimit), "-n", std::to_string(kEntries), "Profile" + std::to_string(p), "0",
        "first line of an entry\n" + std::string(60, '-') + "\nend of p" + std::to_string(p)}));
  for (auto& writer : writers) ASSERT_EQ(writer->wait(vesk::testing::kWaitBound), 0);

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(logFolder())) names.insert(entry.path().filename());
  ASSERT_EQ(names, (std::set<std::string>{"debug.log", "debug.1.log"}));
  const std::string backup = contents(logFolder() / "debug.1.log");
  const std::string current = contents(logFolder() / "debug.log");
  EXPECT_GE(backup.size(), static_cast<std::size_t>(kLimit));
  EXPECT_LT(current.size(), static_cast<std::size_t>(kLimit));
  expectWholeLines(backup);
  expectWholeLines(current);
  for (int p = 0; p < kProcesses; ++p) {
    for (int n = 1; n <= kEntries; ++n) {
      const std::string last = "end of p" + std::to_string(p) + " #" + std::to_string(n) + "\r\n";
      EXPECT_EQ(count(backup, last) + count(current, last), 1u) << last;
    }
  }
}

TEST(LogBetweenProcesses, AWriterKilledInTheMiddleLeavesNoTornLine) {
  const auto path = logFolder() / "debug.log";
  std::string text;
  for (int line = 0; line < 12; ++line) text += "line " + std::to_string(line) + " of a long entry\n";
  for (int kill = 0; kill < 5; ++kill) {
    const auto before = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    vesk::testing::ChildProcess writer({VESK_LOG_TOOL, "-n", "1000000", "Killed", "0", text});
    // Killed once it has written a good part.
    const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    while (std::chrono::steady_clock::now() < deadline &&
           (!std::filesystem::exists(path) || std::filesystem::file_size(path) < before + 20000 + 7919 * kill))
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(vesk::testing::runChild({VESK_LOG_TOOL, "After", "0", "the writer after the kills"}), 0);
  const std::string file = contents(path);
  expectWholeLines(file);
  EXPECT_NE(file.find("{inf}{log} the writer after the kills\r\n"), std::string::npos);
  EXPECT_EQ(count(file, "\"Killed\" profile log has just started"), 5u);
}

// What a writer killed inside a large append left (part of its entry, cut inside a
// line) ends there: the next writer starts a line of its own.
TEST(LogBetweenProcesses, TheNextWriterEndsALineThatAKilledWriterCutShort) {
  const auto path = logFolder() / "debug.log";
  ASSERT_EQ(vesk::testing::runChild({VESK_LOG_TOOL, "Before", "0", "a whole entry"}), 0);
  std::ofstream(path, std::ios::binary | std::ios::app) << "[27/12/2026 17:13:08.752] {inf}{log} an entry cut sho";
  ASSERT_EQ(vesk::testing::runChild({VESK_LOG_TOOL, "After", "0", "the writer after the cut"}), 0);
  const std::string file = contents(path);
  expectWholeLines(file);
  EXPECT_NE(file.find("{inf}{log} an entry cut sho\r\n"), std::string::npos);
  EXPECT_NE(file.find("{inf}{log} the writer after the cut\r\n"), std::string::npos);
}

}  // namespace
