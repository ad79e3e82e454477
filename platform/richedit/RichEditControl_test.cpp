/*
 * Drives the rich edit control from outside, mainly through LoadLibraryW, CreateWindowExW and
 * SendMessageW. Source and Sink stand at the two ends of a stream: their address travels as the
 * EDITSTREAM cookie, and their static callbacks cast it back. The fixture loads the library before
 * it creates a window, because the window classes exist only while the library is loaded, and it
 * destroys the windows before releasing it. Most checks put text in through one message and read
 * it back through EM_STREAMOUT, so they test both directions together.
 */
#include "platform/richedit/RichEditControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/module/BuiltinLibraries.h"
#include "platform/module/Module.h"
#include "platform/richedit/RichEdit.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

// The code page is widened to WPARAM before the shift: 65001 << 16 is 4,259,905,536, which does
// not fit a 32-bit int.
constexpr WPARAM kUtf8Text = SF_TEXT | SF_USECODEPAGE | (WPARAM{65001} << 16);
constexpr WPARAM kUnicodeText = SF_TEXT | SF_UNICODE;

// Copies the units in the machine's byte order, which is the UTF-16LE the control expects on a
// little-endian machine.
std::string utf16Bytes(std::u16string_view text) {
  std::string bytes(text.size() * 2, '\0');
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// The inverse of utf16Bytes; an odd last byte would be dropped by the division.
std::u16string fromUtf16Bytes(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

// Gives its bytes `chunk` at a time; fails with `error` on call number `failingCall`.
struct Source {
  std::string bytes;
  std::size_t chunk = 4096;
  // Calls count from 1, so the initial 0 means that no call fails.
  int failingCall = 0;
  DWORD error = 0;
  std::size_t at = 0;
  int calls = 0;

  static DWORD callback(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done) {
    auto& self = *reinterpret_cast<Source*>(cookie);
    // The failing call returns before it writes the count or moves the position, so it hands over
    // nothing.
    if (++self.calls == self.failingCall) return self.error;
    // The smallest of what the control asks for, the chunk size and what is left. Once all bytes
    // are given this is 0, and a count of 0 with a result of 0 is how the callback tells the end
    // of the stream.
    const std::size_t n = std::min({static_cast<std::size_t>(size), self.chunk, self.bytes.size() - self.at});
    std::memcpy(buffer, self.bytes.data() + self.at, n);
    self.at += n;
    *done = static_cast<LONG>(n);
    return 0;
  }
};

// Keeps every chunk; fails with `error` on call number `failingCall`.
struct Sink {
  std::vector<std::string> chunks;
  int failingCall = 0;
  DWORD error = 0;

  static DWORD callback(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done) {
    auto& self = *reinterpret_cast<Sink*>(cookie);
    // The chunks kept so far plus one is the number of this call; the chunk of the failing call is
    // not kept.
    if (static_cast<int>(self.chunks.size()) + 1 == self.failingCall) return self.error;
    self.chunks.emplace_back(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
    *done = size;
    return 0;
  }

  std::string all() const {
    std::string result;
    for (const std::string& chunk : chunks) result += chunk;
    return result;
  }
};

class RichEditControlTest : public testing::Test {
 protected:
  // The library has to come first: without it the window class is not registered and create gives
  // null.
  void SetUp() override {
    library_ = LoadLibraryW(L"MSFTEDIT.DLL");
    ASSERT_NE(library_, nullptr);
    window_ = create(MSFTEDIT_CLASS);
    ASSERT_NE(window_, nullptr);
  }

  // A test may already have destroyed one of these windows itself, so the result of DestroyWindow
  // is not checked here. The library reference goes last, after the controls made from it.
  void TearDown() override {
    for (const HWND window : windows_) DestroyWindow(window);
    FreeLibrary(library_);
  }

  HWND create(const char16_t* className) {
    const HWND window =
        CreateWindowExW(0, className, u"", ES_MULTILINE, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (window != nullptr) windows_.push_back(window);
    return window;
  }

  static LRESULT streamIn(HWND window, WPARAM format, Source& source, DWORD* error = nullptr) {
    // dwError starts at 12345, a value no test expects, so a check for 0 passes only if the
    // control has written the field itself.
    EDITSTREAM stream{reinterpret_cast<DWORD_PTR>(&source), 12345, Source::callback};
    const LRESULT read = SendMessageW(window, EM_STREAMIN, format, reinterpret_cast<LPARAM>(&stream));
    if (error != nullptr) *error = stream.dwError;
    return read;
  }

  // For streams that must succeed: it owns the source, expects dwError to be 0 and returns the
  // count the control reports.
  static LRESULT streamIn(HWND window, WPARAM format, std::string bytes, std::size_t chunk = 4096) {
    Source source{std::move(bytes), chunk};
    DWORD error = 0;
    const LRESULT read = streamIn(window, format, source, &error);
    EXPECT_EQ(error, 0u);
    return read;
  }

  static std::string streamOut(HWND window, WPARAM format, Sink& sink, DWORD* error = nullptr) {
    EDITSTREAM stream{reinterpret_cast<DWORD_PTR>(&sink), 12345, Sink::callback};
    SendMessageW(window, EM_STREAMOUT, format, reinterpret_cast<LPARAM>(&stream));
    if (error != nullptr) *error = stream.dwError;
    return sink.all();
  }

  static std::string streamOut(HWND window, WPARAM format) {
    Sink sink;
    DWORD error = 1;
    std::string bytes = streamOut(window, format, sink, &error);
    EXPECT_EQ(error, 0u);
    return bytes;
  }

  // Reads through EM_STREAMOUT as UTF-16, so every paragraph break appears as CR LF, whichever
  // form it had on the way in.
  static std::u16string textOf(HWND window) { return fromUtf16Bytes(streamOut(window, kUnicodeText)); }

  // Goes through EM_STREAMIN and is therefore subject to the text limit: without a raised limit,
  // anything past 32,767 characters is cut off.
  static void setText(HWND window, std::u16string_view text) { streamIn(window, kUnicodeText, utf16Bytes(text)); }

  HMODULE library_ = nullptr;
  HWND window_ = nullptr;
  std::vector<HWND> windows_;
};

TEST(RichEditLibrary, LoadsUnderItsNamesAndKeepsTheClassesWhileReferenced) {
  // Covers any letter case, a missing extension, both path separators and two Office version
  // numbers. Each load is released at once, so no reference is left for the checks below.
  for (const wchar_t* name : {L"MSFTEDIT.DLL", L"msftedit.dll", L"RichEd20.dll", L"riched20",
                              L"C:\\Program Files\\Common Files\\microsoft shared\\Office16\\Riched20.dll",
                              L"/opt/common/Microsoft Shared/OFFICE15/RICHED20.DLL"}) {
    const HMODULE module = LoadLibraryW(name);
    EXPECT_NE(module, nullptr) << testing::PrintToString(std::wstring(name));
    EXPECT_TRUE(FreeLibrary(module));
  }
  // Each name breaks one rule: another library, MSFTEDIT with a folder in front, RichEd20 in an
  // unrelated folder, an Office folder without a version number, and an Office folder that is not
  // under "microsoft shared".
  for (const char16_t* name : {u"riched32.dll", u"C:\\Windows\\msftedit.dll", u"C:\\other\\Riched20.dll",
                               u"C:\\microsoft shared\\Office\\Riched20.dll", u"C:\\Office16\\Riched20.dll"}) {
    EXPECT_EQ(vesk::module::loadBuiltinLibrary(name), nullptr) << testing::PrintToString(std::u16string(name));
  }

  // Tells whether the class is registered; the window is destroyed at once because only its
  // creation matters.
  const auto creates = [](const char16_t* className) {
    const HWND window =
        CreateWindowExW(0, className, u"", ES_MULTILINE, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (window != nullptr) DestroyWindow(window);
    return window != nullptr;
  };
  // All loads above have been released, so the classes must be gone again. Clearing the last error
  // first shows that the failed creation set it.
  SetLastError(0);
  EXPECT_FALSE(creates(MSFTEDIT_CLASS));
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  const HMODULE first = LoadLibraryW(L"MSFTEDIT.DLL");
  const HMODULE second = LoadLibraryW(L"RichEd20.dll");
  // Both names lead to one module, but each load adds a reference: after the first FreeLibrary the
  // classes still work, after the second they are gone.
  EXPECT_EQ(first, second);
  EXPECT_EQ(GetProcAddress(first, "CreateTextServices"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(creates(u"RICHEDIT50W"));
  EXPECT_TRUE(creates(u"richedit20w"));
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(creates(RICHEDIT_CLASSW));
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_FALSE(creates(RICHEDIT_CLASSW));
  // The count is already zero, so one more release has to fail.
  EXPECT_FALSE(vesk::module::freeBuiltinLibrary(second));
}

TEST_F(RichEditControlTest, WindowsAreMessageOnlyAndEndWithDestroyWindow) {
  const auto failure = [](HWND parent, const char16_t* className) {
    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, className, u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr), nullptr);
    return GetLastError();
  };
  // HWND_MESSAGE is the one parent the control accepts. No parent and a real window are both
  // refused as unsupported, while a handle that names no window gets an error of its own.
  EXPECT_EQ(failure(nullptr, MSFTEDIT_CLASS), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(failure(window_, MSFTEDIT_CLASS), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(failure(reinterpret_cast<HWND>(0x1234), MSFTEDIT_CLASS), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(failure(HWND_MESSAGE, u"EDIT"), ERROR_CANNOT_FIND_WND_CLASS);
  // A class name value below 0x10000 is an atom and not a pointer, so it must be turned down
  // without being read as text.
  EXPECT_EQ(failure(HWND_MESSAGE, reinterpret_cast<LPCWSTR>(0xC001)), ERROR_CANNOT_FIND_WND_CLASS);

  const HWND other = create(RICHEDIT_CLASSW);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, window_);
  setText(other, u"x");
  EXPECT_EQ(textOf(window_), u"");  // controls share nothing
  EXPECT_TRUE(DestroyWindow(other));
  EXPECT_FALSE(IsWindow(other));
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(other));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // A result of 0 is also what a handled message may give; the last error shows that the window no
  // longer exists.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(other, EM_EXLIMITTEXT, 0, 10), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(RichEditControlTest, TextStreamsInAndOutInEachFormat) {
  // CR LF, CR and LF each break a paragraph, also with CR and LF in different chunks.
  for (const std::size_t chunk : {1, 4096}) {
    // A paragraph break counts as one character and a surrogate pair as two: a, b, c, d make 4,
    // the five breaks 9, the accented letter 10 and the emoji 12. With a chunk of 1 even the two
    // bytes of one UTF-16 unit arrive in separate calls.
    EXPECT_EQ(streamIn(window_, kUnicodeText, utf16Bytes(u"a\r\nb\rc\nd\r\n\r\u00e9\U0001F600"), chunk), 12);
    EXPECT_EQ(textOf(window_), u"a\r\nb\r\nc\r\nd\r\n\r\n\u00e9\U0001F600") << chunk;
  }
  EXPECT_EQ(streamOut(window_, kUtf8Text), "a\r\nb\r\nc\r\nd\r\n\r\n\xc3\xa9\xf0\x9f\x98\x80");  // no byte-order mark

  // In code page 1251 the bytes E0 and E1 are the first two small Cyrillic letters, so a reader
  // that ignored the high word would give accented Latin letters instead.
  streamIn(window_, SF_TEXT | SF_USECODEPAGE | (WPARAM{1251} << 16), "\xe0\xe1\r\n");
  EXPECT_EQ(textOf(window_), u"\u0430\u0431\r\n");
  streamIn(window_, SF_TEXT, "caf\xe9");  // the ANSI code page
  EXPECT_EQ(textOf(window_), u"caf\u00e9");
  EXPECT_EQ(streamOut(window_, SF_TEXT), "caf\xe9");
  // The last C3 is a lead byte whose second byte does not come; at the end of the stream it turns
  // into U+FFFD and is not silently lost.
  streamIn(window_, SF_TEXT | SF_USECODEPAGE | (WPARAM{65001} << 16), "\xc3\xa9t\xc3");
  EXPECT_EQ(textOf(window_), u"\u00e9t\ufffd");

  Source source{"x"};
  DWORD error = 0;
  EXPECT_EQ(streamIn(window_, SF_TEXT | SFF_SELECTION, source, &error), 0);
  EXPECT_EQ(error, static_cast<DWORD>(E_INVALIDARG));
  // A code page the control does not know is refused in the same way as an unsupported flag.
  EXPECT_EQ(streamIn(window_, SF_TEXT | SF_USECODEPAGE | (WPARAM{12345} << 16), source, &error), 0);
  EXPECT_EQ(error, static_cast<DWORD>(E_INVALIDARG));
}

TEST_F(RichEditControlTest, CallbacksGetTheCookieAndTheirErrorStopsTheStream) {
  // Four bytes a call are two UTF-16 units, so calls 1 and 2 bring "ab" and "cd", and call 3
  // fails. The result counts those 4 characters, and the callback's error reaches dwError
  // unchanged.
  Source source{utf16Bytes(u"abcdef"), 4, 3, 0x80030005};
  DWORD error = 0;
  EXPECT_EQ(streamIn(window_, kUnicodeText, source, &error), 4);
  EXPECT_EQ(error, 0x80030005);
  EXPECT_EQ(source.calls, 3);
  EXPECT_EQ(textOf(window_), u"abcd");  // what came before the error stays

  // A callback that reports more than it was asked for counts as filling the buffer.
  struct Liar {
    static DWORD callback(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done) {
      auto& calls = *reinterpret_cast<int*>(cookie);
      // Later calls return without writing the count, so the stream ends only if the control takes
      // an unwritten count as no bytes.
      if (calls++ > 0) return 0;
      std::memset(buffer, 'x', static_cast<std::size_t>(size));
      *done = size * 2;
      return 0;
    }
  };
  int calls = 0;
  EDITSTREAM lying{reinterpret_cast<DWORD_PTR>(&calls), 0, Liar::callback};
  // The first call claims 8192 bytes for a buffer of 4096; just the 4096 that fit are read.
  EXPECT_EQ(SendMessageW(window_, EM_STREAMIN, SF_TEXT, reinterpret_cast<LPARAM>(&lying)), 4096);

  setText(window_, std::u16string(10000, u'y'));
  Sink sink;
  sink.failingCall = 2;
  sink.error = 7;
  // The text is 20,000 bytes long. The first chunk of 4096 is kept, the second call fails with 7,
  // and no more calls follow, or further chunks would be added to the sink.
  EXPECT_EQ(streamOut(window_, kUnicodeText, sink, &error).size(), 4096u);
  EXPECT_EQ(error, 7u);
}

TEST_F(RichEditControlTest, RtfStreamedInChunksGivesTheTextOfOneChunk) {
  // 37 bytes a unit, so that the 4 KB chunks end inside control words, \'hh and \u.
  const std::string unit = "\\'e9\\u1078?{\\b x}\\par caf\\'e9\\tab \\u-10179?";
  std::string rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}";
  while (rtf.size() < 1024 * 1024) rtf += unit;
  rtf += "}";
  // The text is far longer than the first limit; without raising it both runs would be cut to the
  // same short start. A character takes at least one byte of this RTF, so twice its size is ample.
  SendMessageW(window_, EM_EXLIMITTEXT, 0, static_cast<LPARAM>(2 * rtf.size()));
  const LRESULT whole = streamIn(window_, SF_RTF, rtf, rtf.size());
  // Guards the comparison below: two empty or cut-off texts would be equal as well.
  ASSERT_GT(whole, 200000);
  const std::u16string expected = textOf(window_);
  EXPECT_EQ(streamIn(window_, SF_RTF, rtf, 4096), whole);
  EXPECT_EQ(textOf(window_), expected);
}

TEST_F(RichEditControlTest, RtfStreamsOutInChunksWithTheHeaderInTheFirst) {
  setText(window_, std::u16string(20000, u'z'));
  Sink sink;
  const std::string rtf = streamOut(window_, SF_RTF, sink);
  // The 20,000 letters alone need five chunks of 4096 bytes, since four hold 16,384.
  ASSERT_GT(sink.chunks.size(), 4u);
  EXPECT_EQ(sink.chunks[0].size(), 4096u);
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(sink.chunks[0].rfind("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl", 0), 0u);
  EXPECT_EQ(rtf.substr(rtf.size() - 3), "}\r\n");
}

TEST_F(RichEditControlTest, WrittenRtfReadsBackToTheSameText) {
  const std::u16string texts[] = {
      u"",
      u"plain",
      u"caf\u00e9 na\u00efve",                               // in the code page
      u"\u041f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c",  // outside it
      u"\U0001F600 and \U00010348",                          // surrogate pairs
      u"{braces} \\back\\slashes\\ {\\b not bold}",
      u"a\tb\t\tc",
      u"line\r\nbreaks\r\n\r\nend\r\n",
      u"\x01 control \x1f",
  };
  // The RTF is read by a second control, of the other window class, so nothing the writer still
  // holds can make the comparison succeed.
  const HWND reader = create(RICHEDIT_CLASSW);
  for (const std::u16string& text : texts) {
    setText(window_, text);
    const std::string rtf = streamOut(window_, SF_RTF);
    streamIn(reader, SF_RTF, rtf);
    EXPECT_EQ(textOf(reader), text) << rtf;
  }
}

TEST_F(RichEditControlTest, CharFormatOfAllTextShowsInTheWrittenRtf) {
  streamIn(window_, SF_RTF, "{\\rtf1{\\fonttbl{\\f0 Courier;}}\\f0 a{\\b b}}");
  // Makes sure bold is written before the format changes; otherwise its absence further down would
  // prove nothing.
  EXPECT_NE(streamOut(window_, SF_RTF).find("\\b "), std::string::npos);

  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  // The mask names bold while the effects stay zero from the initialisation, which together mean
  // that bold is switched off.
  format.dwMask = CFM_FACE | CFM_BOLD;
  // The size of the literal includes its terminating null.
  std::memcpy(format.szFaceName, u"Arial", sizeof u"Arial");
  EXPECT_EQ(SendMessageW(window_, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&format)), 1);
  const std::string rtf = streamOut(window_, SF_RTF);
  EXPECT_NE(rtf.find("{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}}"), std::string::npos) << rtf;
  EXPECT_EQ(rtf.find("\\b "), std::string::npos) << rtf;
  // The font table must be written from the fonts still in use, so a face that was replaced
  // everywhere no longer appears.
  EXPECT_EQ(rtf.find("Courier"), std::string::npos) << rtf;
  EXPECT_EQ(textOf(window_), u"ab");

  // A size that belongs to neither CHARFORMATW nor CHARFORMAT2W is refused with 0.
  format.cbSize = 100;
  EXPECT_EQ(SendMessageW(window_, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&format)), 0);
}

TEST_F(RichEditControlTest, TextPastTheLimitIsNotTaken) {
  const std::u16string text(40000, u'q');
  EXPECT_EQ(streamIn(window_, kUnicodeText, utf16Bytes(text)), 32767);
  EXPECT_EQ(textOf(window_).size(), 32767u);
  std::string rtf = "{\\rtf1 " + std::string(40000, 'r') + "}";
  // The limit applies to the text and not to the RTF bytes: the header does not use up any of the
  // 32,767 characters.
  EXPECT_EQ(streamIn(window_, SF_RTF, rtf), 32767);

  SendMessageW(window_, EM_EXLIMITTEXT, 0, 80000);
  EXPECT_EQ(streamIn(window_, kUnicodeText, utf16Bytes(text)), 40000);
  EXPECT_EQ(textOf(window_), text);

  // The text holds 40,000 characters, so a limit of 40,001 leaves room for one: of "123" just the
  // "1" goes in, and the existing text is kept whole.
  SendMessageW(window_, EM_EXLIMITTEXT, 0, 40001);
  const SETTEXTEX selection{ST_SELECTION, 1200};
  SendMessageW(window_, EM_SETSEL, 0, 0);
  EXPECT_EQ(SendMessageW(window_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&selection), reinterpret_cast<LPARAM>(u"123")),
            1);
  EXPECT_EQ(textOf(window_), u"1" + text);
}

TEST_F(RichEditControlTest, BlanksInsertedFromTheLastPositionEndAtTheirOffsets) {
  const std::vector<ULONG> positions = {0, 5};
  setText(window_, u"abcdefgh");
  const SETTEXTEX blank{ST_SELECTION, 1200};
  for (std::size_t k = positions.size(); k-- > 0;) {
    // The positions are offsets in the finished text, and working from the last one, the k blanks
    // before this one are not there yet. Offset 5 with k = 1 therefore becomes caret 4, which
    // gives "abcd efgh"; offset 0 then puts a blank in front, and the first blank moves to 5.
    const auto caret = static_cast<WPARAM>(positions[k] - k);
    SendMessageW(window_, EM_SETSEL, caret, static_cast<LPARAM>(caret));
    EXPECT_EQ(SendMessageW(window_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&blank), reinterpret_cast<LPARAM>(u" ")), 1);
  }
  EXPECT_EQ(textOf(window_), u" abcd efgh");

  // A selection is replaced; a start of -1 leaves a caret; text in a code page.
  SendMessageW(window_, EM_SETSEL, 1, 5);
  SendMessageW(window_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&blank), reinterpret_cast<LPARAM>(u"X\r\nY"));
  EXPECT_EQ(textOf(window_), u" X\r\nY efgh");
  SendMessageW(window_, EM_SETSEL, 0, -1);
  // With everything selected, a start of -1 drops the selection and leaves the caret at its end,
  // so the next text is appended and replaces nothing.
  SendMessageW(window_, EM_SETSEL, static_cast<WPARAM>(-1), 0);
  const SETTEXTEX ansi{ST_SELECTION, 1252};
  SendMessageW(window_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&ansi), reinterpret_cast<LPARAM>("!\xe9"));
  EXPECT_EQ(textOf(window_), u" X\r\nY efgh!\u00e9");
  const SETTEXTEX all{ST_DEFAULT, 1200};
  // Three characters go in and the result is 1, so for the whole text it is not a character count.
  EXPECT_EQ(SendMessageW(window_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&all), reinterpret_cast<LPARAM>(u"new")), 1);
  EXPECT_EQ(textOf(window_), u"new");
}

TEST_F(RichEditControlTest, ThreadsConvertOnControlsOfTheirOwn) {
  std::vector<std::u16string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // Every thread writes just its own element of a vector that is not resized, so the results
    // need no lock. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&results, t] {
      for (int round = 0; round < 50; ++round) {
        const HWND window =
            CreateWindowExW(0, MSFTEDIT_CLASS, u"", ES_MULTILINE, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (window == nullptr) return;
        // The blank after \'e9 is text, because the escape ends after two hex digits; the one
        // after \rtf1 only ends the control word.
        streamIn(window, SF_RTF, "{\\rtf1 thread\\'e9 " + std::to_string(t) + "}");
        results[t] = textOf(window);
        DestroyWindow(window);
      }
    });
  }
  // The results may be read only after all threads have ended.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t], u"thread\u00e9 " + utf::utf8ToUtf16(std::to_string(t)));
  }
}

}  // namespace
