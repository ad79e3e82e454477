/*
 * Checks the text a CommonLog produces, and when it opens its file. Most tests give it a
 * MemoryWriter and let it go at the end of a block, because the END and closing banners are
 * written on destruction; then they compare the bytes line by line, with timestamps replaced. The
 * tests of registry notices and profile creation times use real files.
 */
#include "config/Log/CommonLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "config/DataDirs/DataDirectories.h"
#include "platform/hresults.h"
#include "platform/registry/Notices.h"
#include "platform/text/Utf.h"

namespace {

// Keeps what a CommonLog writes, and counts opens and rotations.
class MemoryWriter : public ILogSupport {
 public:
  // Kept outside the writer, which the log owns and destroys, so that a test can read it
  // afterwards. It must be declared before the log, whose destructor still writes into it.
  struct State {
    std::string bytes;
    int opens = 0;
    int rotations = 0;
    bool open = false;
  };
  explicit MemoryWriter(State& state) : state_(state) {}
  bool open(const std::wstring&, const std::wstring&) override {
    ++state_.opens;
    return state_.open = true;
  }
  bool write(const char* data, int length) override {
    // Takes the length as given and does not know -1, so the log has to pass the true length.
    state_.bytes.append(data, static_cast<std::size_t>(length));
    return true;
  }
  bool rotateLog() override {
    ++state_.rotations;
    // Leaves a marker and keeps the earlier bytes, so that one comparison covers the text before
    // and after a rotation.
    state_.bytes += "<rotated>\r\n";
    return true;
  }
  bool close() override {
    state_.open = false;
    return true;
  }
  std::uint64_t size() override { return state_.bytes.size(); }
  bool getFileNames(std::wstring&, std::wstring&, std::wstring&) override { return state_.open; }
  bool flush() override { return true; }

 private:
  State& state_;
};

boost::shared_ptr<std::wstring> text(const std::wstring& value) {
  return boost::shared_ptr<std::wstring>(new std::wstring(value));
}

// The written lines with each timestamp replaced by "T".
std::vector<std::string> lines(const std::string& bytes) {
  // Needs bytes that end in CR LF, since each step looks for the next line end and goes on 2 bytes
  // after it. The pattern is anchored, so only a timestamp at the start of a line is replaced.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", start);
    std::string line = bytes.substr(start, end - start);
    line = std::regex_replace(line, std::regex(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\])"), "T");
    out.push_back(line);
    start = end + 2;
  }
  return out;
}

const std::string kTags = "(12){inf}{log}";

TEST(CommonLog, BannersMarkStartsSwitchesRotationsAndEnds) {
  MemoryWriter::State state;
  {
    CommonLog log(std::make_unique<MemoryWriter>(state));
    // A queue without a name has no service number: the 9 appears in no banner, while the 5 below
    // shows as "No.0005".
    const int common = log.registerQueue(L"", 9);
    const int profile = log.registerQueue(L"Outlook", 5);
    log.write(common, kTags, text(L"one"));
    log.write(common, kTags, text(L"two"));
    log.write(profile, kTags, text(L"three"));
    log.write(common, kTags, text(L"four"));
    // After a rotation the queue banner is repeated although the queue stays the same, so that the
    // new file tells whose entries follow.
    log.rotate();
    log.write(common, kTags, text(L"five"));
    log.unregisterQueue(profile);
    log.unregisterQueue(profile);  // once only
    // The id is no longer known, so this entry leaves no trace in the expected lines.
    log.write(profile, kTags, text(L"lost"));
  }
  const std::string p0 = "T" + kTags + " ";
  const std::vector<std::string> expected = {
      "T   ****** START ******  Common log has just started (ORB.VESK64 10.1.0.11267)",
      "",
      p0 + "one",
      "",
      p0 + "two",
      "",
      "T   ****** START ******  \"Outlook\" profile (service No.0005) log has just started (ORB.VESK64 "
      "10.1.0.11267)(profile created at <unknown>)",
      "",
      p0 + "three",
      "",  // the START banner already switched to this queue
      "T   *******************  Common log",
      "",
      p0 + "four",
      "",
      "<rotated>",
      "T   *******************  Common log",
      "",
      p0 + "five",
      "",
      "T   ******* END *******  \"Outlook\" profile (service No.0005) log has just finished",
      "",
      "T   ******* END *******  Common log has just finished",
      "",
      "T   ***** CLOSING *****  Closing Log",
      "",
  };
  EXPECT_EQ(lines(state.bytes), expected);
  EXPECT_EQ(state.rotations, 1);
}

TEST(CommonLog, LaysMessagesOutAsPrefixedLines) {
  MemoryWriter::State state;
  {
    CommonLog log(std::make_unique<MemoryWriter>(state));
    const int queue = log.registerQueue(L"Outlook", 0);
    // CR LF, a lone LF and a lone CR each end a line. Empty lines in between are dropped, so
    // "\r\r" yields no blank line before "fourth".
    log.write(queue, kTags, text(L"first\r\nsecond\nthird\r\rfourth"));
    // Neither the empty line in the middle nor the line end at the close leaves a line: only "a"
    // and "b" remain.
    log.write(queue, kTags, text(L"a\r\n\r\nb\n"));
    // An empty text still gives an entry, made of the prefix alone.
    log.write(queue, kTags, text(L""));
    // A control character is written as an escape, the tab stays, and the accented letter becomes
    // two UTF-8 bytes.
    log.write(queue, kTags, text(L"bell\x07\tand tab, caf\u00e9"));
  }
  const std::string p0 = "T" + kTags + " ";
  // 25 for the timestamp with its brackets, 14 for the tags and 1 for the blank make 40. The real
  // timestamp counts, although lines() shortens it to "T".
  const std::size_t width = 25 + kTags.size() + 1;  // of the real first prefix
  // "[#1] (look)" has 11 characters, so 29 blanks follow and the second line starts in the same
  // column as the first.
  auto second = [&](int number) {
    std::string prefix = "[#" + std::to_string(number) + "] (look)";
    return prefix + std::string(width - prefix.size(), ' ');
  };
  const std::string blank(width, ' ');
  const std::vector<std::string> expected = {
      "T   ****** START ******  \"Outlook\" profile log has just started (ORB.VESK64 10.1.0.11267)(profile created "
      "at <unknown>)",
      "",
      p0 + "first",
      second(1) + "second",
      blank + "third",
      blank + "fourth",
      "",
      p0 + "a",
      second(2) + "b",
      "",
      p0,
      "",
      p0 + "bell\\x07\tand tab, caf\xC3\xA9",
      "",
      "T   ******* END *******  \"Outlook\" profile log has just finished",
      "",
      "T   ***** CLOSING *****  Closing Log",
      "",
  };
  EXPECT_EQ(lines(state.bytes), expected);
}

TEST(CommonLog, WritesNothingAndOpensNothingWithoutEntries) {
  MemoryWriter::State state;
  {
    CommonLog log(std::make_unique<MemoryWriter>(state));
    const int queue = log.registerQueue(L"Quiet", 1);
    // A queue that never wrote gets no END banner, and a log in which none wrote gets no closing
    // banner, so the file is never opened.
    log.unregisterQueue(queue);
    log.registerQueue(L"", 0);
    EXPECT_TRUE(log.setFileNames(L"mine.log", L"mine.1.log"));
  }
  EXPECT_EQ(state.bytes, "");
  EXPECT_EQ(state.opens, 0);

  CommonLog log(std::make_unique<MemoryWriter>(state));
  // Zero because this writer adds no header; the real one would count its mark and header block.
  EXPECT_EQ(log.getSize(), 0u);  // asking for the size opens the file
  EXPECT_EQ(state.opens, 1);
  EXPECT_FALSE(log.setFileNames(L"late.log", L""));
}

TEST(CommonLog, TakesTheRegistrysNoticesWhileItLives) {
  boost::shared_ptr<CommonLog> log;
  ASSERT_TRUE(createCommonLog(log));
  testing::internal::CaptureStderr();
  registry::reportNotice(L"The registry journal J is damaged at byte 7.");
  // True only while the file is open, so this also shows that the notice opened it.
  ASSERT_TRUE(log->flush());
  std::wstring directory, name, backup;
  ASSERT_TRUE(log->getFileNames(directory, name, backup));
  // Works while the log still holds the file, because the writer shares it for reading.
  std::ifstream in(std::filesystem::path(utf::wideToUtf8(directory)) / utf::wideToUtf8(name), std::ios::binary);
  const std::string logged((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(logged.find("{err}{bes-config} The registry journal J is damaged at byte 7."), std::string::npos) << logged;
  log.reset();
  registry::reportNotice(L"After the log.");
  // The exact match shows both halves: the first notice went to the log alone, and once the log is
  // gone notices go to the standard error stream.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "After the log.\n");
}

TEST(CommonLog, QueueTagsAndProfileCreationTimes) {
  EXPECT_EQ(queueTagOf(L"Outlook"), "look");
  EXPECT_EQ(queueTagOf(L"ab"), "ab");
  EXPECT_EQ(queueTagOf(L""), "common");
  // One byte for the accented letter, not the two of UTF-8, as the tag is in the ANSI code page.
  EXPECT_EQ(queueTagOf(L"Caf\u00e9"), "Caf\xE9");  // code page 1252

  // No database file exists yet for this profile; the same call gives a time once the file is
  // created below.
  EXPECT_EQ(profileCreationText(L"Work", 3), L"<unknown>");
  std::wstring path;
  ASSERT_EQ(getDatabaseFilePath(path, 0, L"Work", 3, L"", true), S_OK);
  std::ofstream(std::filesystem::path(path)) << "db";
  // Day, month and time parts carry no leading zeros, as in "5.1.2026 7:3:9"; hours, minutes and
  // seconds may be 0.
  const std::wstring created = profileCreationText(L"Work", 3);
  EXPECT_TRUE(std::regex_match(
      created, std::wregex(LR"(\(D\.M\.Y H:M:S\) [1-9]\d?\.[1-9]\d?\.\d{4} [1-9]?\d:[1-9]?\d:[1-9]?\d)")))
      << created;
}

}  // namespace
