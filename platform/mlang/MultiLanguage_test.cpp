/*
 * Tests the multi-language service as a client gets it, through CoCreateInstance, with memory
 * streams as source and target. Most tests go through the fixture's convert, which checks the
 * HRESULT and returns the target's bytes; those concerned with positions, arguments or stream
 * failures call the interface directly. The fixture sets up an apartment and one service object
 * for each test. The last test does without the fixture, because it needs a thread with no
 * apartment.
 */
#include "platform/mlang/MultiLanguage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComModule.h"
#include "platform/com/ComObject.h"
#include "platform/hresults.h"

namespace {

// A memory stream that can be told to fail its reads or writes.
class MemoryStream : public ComObjectRoot, public IStream {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<MemoryStream, IStream>()}; }

  std::string data;
  std::size_t position = 0;
  HRESULT readResult = S_OK;
  HRESULT writeResult = S_OK;

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (FAILED(readResult)) return readResult;
    // At or past the end this gives 0 bytes with S_OK, which the conversion takes as the end of
    // the text.
    const std::size_t take = position >= data.size() ? 0 : std::min<std::size_t>(cb, data.size() - position);
    std::memcpy(pv, data.data() + position, take);
    position += take;
    *pcbRead = static_cast<ULONG>(take);
    return S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (FAILED(writeResult)) return writeResult;
    // The data grows only when a write passes its end, so bytes beyond a shorter write are kept,
    // as the position test expects.
    if (position + cb > data.size()) data.resize(position + cb);
    std::memcpy(data.data() + position, pv, cb);
    position += cb;
    *pcbWritten = cb;
    return S_OK;
  }
  // The conversion uses only Read and Write, so the other methods need no behaviour.
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

ComPtr<ComObject<MemoryStream>> makeStream(std::string data = {}, std::size_t position = 0) {
  ComPtr<ComObject<MemoryStream>> stream;
  EXPECT_EQ(ComObject<MemoryStream>::create(stream), S_OK);
  stream->data = std::move(data);
  stream->position = position;
  return stream;
}

// Gives the units in the machine's own byte order, which matches code page 1200 on a little-endian
// machine.
std::string utf16Bytes(std::u16string_view text) {
  return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)};
}

class MultiLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_CMultiLanguage, nullptr, CLSCTX_ALL, IID_IMultiLanguage2, mlang_.putVoid()), S_OK);
  }
  void TearDown() override {
    // The object has to be released while the apartment still exists, so this comes before
    // CoUninitialize.
    mlang_.reset();
    CoUninitialize();
  }

  // Converts the whole of `input` into a new stream and returns what it holds.
  std::string convert(DWORD from, DWORD to, const std::string& input, HRESULT expected = S_OK,
                      DWORD flags = MLCONVCHARF_USEDEFCHAR, const WCHAR* fallback = u"?") {
    // The target's bytes are returned on failure too, so a caller that expects an error can ignore
    // them.
    const auto source = makeStream(input);
    const auto target = makeStream();
    DWORD mode = 0;
    EXPECT_EQ(mlang_->ConvertStringInIStream(&mode, flags, fallback, from, to, source.get(), target.get()), expected)
        << from << " to " << to;
    return target->data;
  }

  ComPtr<IMultiLanguage2> mlang_;
};

TEST_F(MultiLanguage, ConvertsBetweenCodePages) {
  // In the 1252 row, the euro sign is the single byte 80, U+4E2D becomes the fallback and "!"
  // stays, so seven bytes shrink to three. In the other direction byte 81 comes out as U+0081,
  // which is C2 81 in UTF-8, not as U+FFFD. The 50220 output switches to the two-byte Japanese set
  // with ESC $ B, writes two bytes per character and returns to ASCII with ESC ( B.
  struct Case {
    DWORD from;
    DWORD to;
    std::string input;
    std::string output;
  } cases[] = {
      {1200, 65001, utf16Bytes(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80"},
      {65001, 1200, "a\xC3\xA9\xF0\x9F\x98\x80", utf16Bytes(u"a\u00E9\U0001F600")},
      {65001, 1252, "\xE2\x82\xAC\xE4\xB8\xAD!", "\x80?!"},  // the ANSI code page lacks U+4E2D
      {1252, 65001, "caf\xE9\x81", "caf\xC3\xA9\xC2\x81"},
      {65001, 65001, "a\xFF", "a\xEF\xBF\xBD"},                         // an undefined byte becomes U+FFFD
      {1200, 50220, utf16Bytes(u"\u65E5\u672C"), "\x1B$BF|K\\\x1B(B"},  // ends in the initial state
      {50220, 1200, "\x1B$BF|K\\\x1B(B", utf16Bytes(u"\u65E5\u672C")},
      {0, 1200, "\xE9", utf16Bytes(u"\u00E9")},  // 0 is the ANSI code page
      {1200, 1200, utf16Bytes(u"\U0001F600"), utf16Bytes(u"\U0001F600")},
      {1200, 65001, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.from, c.to, c.input), c.output) << c.from << " to " << c.to;
}

TEST_F(MultiLanguage, ReadsFromTheSourcePositionAndWritesAtTheTargetPosition) {
  // Reading starts after "skip", so only C3 A9 is converted. It gives E9 00, which replaces the
  // first two X at positions 4 and 5 of the target and leaves both streams at 6.
  const auto source = makeStream("skip\xC3\xA9", 4);
  const auto target = makeStream("keepXXXXtail", 4);
  DWORD mode = 0x1234;
  ASSERT_EQ(mlang_->ConvertStringInIStream(&mode, 0, nullptr, 65001, 1200, source.get(), target.get()), S_OK);
  EXPECT_EQ(mode, 0u) << "no context is left over";
  EXPECT_EQ(source->position, 6u);
  // The length is given because the expected text contains a zero byte, which would otherwise end
  // it.
  EXPECT_EQ(target->data, std::string("keep\xE9\0XXtail", 12));
  EXPECT_EQ(target->position, 6u);
  // The source is now at its end, so this call converts an empty text.
  EXPECT_EQ(mlang_->ConvertStringInIStream(nullptr, 0, nullptr, 65001, 1200, source.get(), target.get()), S_OK)
      << "a null mode is allowed";
}

TEST_F(MultiLanguage, FallbackTextStandsForWhatTheTargetLacks) {
  EXPECT_EQ(convert(1200, 1252, utf16Bytes(u"a\u4E2Db"), S_OK, MLCONVCHARF_USEDEFCHAR, u"<->"), "a<->b");
  EXPECT_EQ(convert(1200, 1252, utf16Bytes(u"a\u4E2Db"), S_OK, 0, u"<->"), "a?b") << "the flag is not set";
  EXPECT_EQ(convert(1200, 1252, utf16Bytes(u"a\u4E2Db"), S_OK, MLCONVCHARF_USEDEFCHAR, nullptr), "a?b");
}

TEST_F(MultiLanguage, IllFormedUtf16FailsTheConversion) {
  // A low surrogate alone, a high one before a plain letter, a high one before another high one,
  // and a high one at the very end, which only the finish step can notice. The literals are split
  // because "b" is a hexadecimal digit and would be read as part of the escape.
  const std::u16string cases[] = {
      u"a\xDC00"
      u"b",
      u"a\xD800"
      u"b",
      u"\xD800\xD801\xDC00", u"ab\xD800"};
  for (const auto& text : cases) {
    // Two targets are tried because the fault lies in the source and must be found whatever the
    // output is.
    convert(1200, 65001, utf16Bytes(text), E_FAIL);
    convert(1200, 1252, utf16Bytes(text), E_FAIL);
  }
  // Five bytes make two whole units, and the byte left over is found only at the end of the input.
  convert(1200, 65001, utf16Bytes(u"ab") + "c", E_FAIL);  // a trailing odd byte
}

TEST_F(MultiLanguage, TextSpanningPiecesConvertsWhole) {
  // A surrogate pair and multi-byte sequences across the boundaries of the pieces read.
  std::u16string text(32767, u'a');
  // The 32767 letters take 65534 bytes, so the high surrogate fills the last two bytes of the
  // first 64 KB piece and the low one opens the second.
  text += u"\U0001F600";
  for (int i = 0; i < 30000; ++i) text += u"\u00E9\u4E2D\U0001F600";
  const std::string utf8 = convert(1200, 65001, utf16Bytes(text));
  // Each repeat takes 2 + 3 + 4 = 9 bytes in UTF-8. On the way back, the boundary at byte 131072
  // falls after the first byte of a three-byte character, so the decoder has to carry it over.
  EXPECT_EQ(utf8.size(), 32767u + 4 + 30000u * 9);
  EXPECT_EQ(convert(65001, 1200, utf8), utf16Bytes(text));
  // In code page 54936 (GB18030) a repeat takes 2 + 2 + 4 = 8 bytes.
  EXPECT_EQ(convert(1200, 54936, utf16Bytes(text)).size(), 32767u + 4 + 30000u * 8);
}

TEST_F(MultiLanguage, RefusesBadArgumentsAndPassesStreamFailuresOn) {
  const auto source = makeStream("abc");
  const auto target = makeStream();
  DWORD mode = 0;
  EXPECT_EQ(mlang_->ConvertStringInIStream(&mode, 0, nullptr, 65001, 1200, nullptr, target.get()), E_INVALIDARG);
  EXPECT_EQ(mlang_->ConvertStringInIStream(&mode, 0, nullptr, 65001, 1200, source.get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(mlang_->ConvertStringInIStream(&mode, 0x2, nullptr, 65001, 1200, source.get(), target.get()), E_INVALIDARG);
  // Each code page is tried on both sides, since the reader and the writer are checked separately.
  for (const DWORD codePage : {1201u, 12345u}) {
    EXPECT_EQ(mlang_->ConvertStringInIStream(&mode, 0, nullptr, codePage, 1200, source.get(), target.get()),
              E_INVALIDARG);
    EXPECT_EQ(mlang_->ConvertStringInIStream(&mode, 0, nullptr, 1200, codePage, source.get(), target.get()),
              E_INVALIDARG);
  }
  // None of the refused calls has read from the source.
  EXPECT_EQ(source->position, 0u);

  target->writeResult = STG_E_ACCESSDENIED;
  EXPECT_EQ(mlang_->ConvertStringInIStream(&mode, 0, nullptr, 65001, 1200, source.get(), target.get()),
            STG_E_ACCESSDENIED);
  // The target still refuses writes, but the read comes first and its failure ends the call, so
  // the read's HRESULT is the one returned.
  source->readResult = STG_E_READFAULT;
  EXPECT_EQ(mlang_->ConvertStringInIStream(&mode, 0, nullptr, 65001, 1200, source.get(), target.get()),
            STG_E_READFAULT);
}

TEST_F(MultiLanguage, ServedInProcessWithoutAModuleLock) {
  // The count is compared while the new object is alive, when a module lock held by it would show.
  const LONG locks = ComModule::lockCount();
  ComPtr<IMultiLanguage2> another;
  ASSERT_EQ(
      CoCreateInstance(CLSID_CMultiLanguage, nullptr, CLSCTX_INPROC_SERVER, IID_IMultiLanguage2, another.putVoid()),
      S_OK);
  EXPECT_EQ(ComModule::lockCount(), locks);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(another.queryInterface(IID_IUnknown, unknown.putVoid()), S_OK);
  // A context without the in-process server does not find the class.
  EXPECT_EQ(
      CoCreateInstance(CLSID_CMultiLanguage, nullptr, CLSCTX_LOCAL_SERVER, IID_IMultiLanguage2, another.putVoid()),
      REGDB_E_CLASSNOTREG);
  // Any non-null outer object is enough to be refused, so the service's own IUnknown serves as
  // one.
  EXPECT_EQ(CoCreateInstance(CLSID_CMultiLanguage, unknown.get(), CLSCTX_ALL, IID_IUnknown, another.putVoid()),
            CLASS_E_NOAGGREGATION);
}

TEST(MultiLanguageActivation, NeedsAnApartment) {
  ComPtr<IMultiLanguage2> mlang;
  EXPECT_EQ(CoCreateInstance(CLSID_CMultiLanguage, nullptr, CLSCTX_ALL, IID_IMultiLanguage2, mlang.putVoid()),
            CO_E_NOTINITIALIZED);
}

}  // namespace
