/*
 * Tests the convertor on in-memory text, first against the real multi-language service and then
 * against a recorder registered in its place. The helpers build a stream from bytes at a chosen
 * position, read a stream back without moving it, and turn a raised exception into its HRESULT.
 * The recorder notes each call in the global serviceLog, can fail the first calls on request, and
 * otherwise forwards to the real service. The last tests stand outside the fixtures because they
 * control COM initialization themselves.
 */
#include "comsupport/StreamConvertor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/StreamUtils.h"
#include "comsupport/VeskStreamWrapper.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComObject.h"
#include "platform/hresults.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

namespace {

std::string bytesOf(std::u16string_view text) {
  return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)};
}

ComPtr<IStream> streamWith(const std::string& bytes, std::int64_t position = 0) {
  ComPtr<IStream> stream;
  EXPECT_EQ(createWrappedStream(2, stream.put(), 1, false, false, false), S_OK);
  streamUtils::writeString(stream.get(), bytes);
  streamUtils::seek(stream.get(), position, STREAM_SEEK_SET);
  return stream;
}

// Puts the position back afterwards, so a test can still check where a conversion left the stream
// or go on writing there.
std::string contentOf(IStream* stream) {
  const std::uint64_t position = streamUtils::longPos(stream);
  streamUtils::rewind(stream);
  std::string bytes;
  char piece[4096];
  ULONG read = 0;
  while (SUCCEEDED(stream->Read(piece, sizeof piece, &read)) && read > 0) bytes.append(piece, read);
  streamUtils::seek(stream, static_cast<std::int64_t>(position), STREAM_SEEK_SET);
  return bytes;
}

// The HRESULT a conversion raises, S_OK when it raises nothing.
template <class Conversion>
HRESULT raisedBy(Conversion&& conversion, const wchar_t* location) {
  try {
    conversion();
  } catch (const HResultException& e) {
    // The location is checked only when something was raised; a conversion that raises nothing
    // shows up as S_OK in the caller's comparison.
    EXPECT_NE(std::wstring(e.message()).find(location), std::wstring::npos) << e.message();
    return e.getHResult();
  }
  return S_OK;
}

class StreamConvertorTest : public ::testing::Test {
 protected:
  // S_OK is demanded because S_FALSE would mean that this thread was already initialized, for
  // instance by an earlier test that did not clean up.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

using Shortcut = void (StreamConvertor::*)(IStream*, IStream*);

TEST_F(StreamConvertorTest, ShortcutsConvertFromTheSourcePositionToTheTargetPosition) {
  struct Case {
    Shortcut shortcut;
    std::string input;
    std::string output;
  } cases[] = {
      {&StreamConvertor::unicodeToUtf8, bytesOf(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80"},
      {&StreamConvertor::utf8ToUnicode, "a\xC3\xA9\xF0\x9F\x98\x80", bytesOf(u"a\u00E9\U0001F600")},
      {&StreamConvertor::utf8ToAnsi, "\xE2\x82\xAC\xE4\xB8\xAD!", "\x80?!"},  // the ANSI code page lacks U+4E2D
      {&StreamConvertor::ansiToUtf8, "caf\xE9", "caf\xC3\xA9"},
      {&StreamConvertor::unicodeToUtf8, "", ""},
  };
  StreamConvertor convertor;
  for (const auto& c : cases) {
    // The two leading bytes on each side show that positions are respected. In the utf8ToAnsi case
    // seven input bytes become three, so the source ends at 2 + 7 = 9 and the target at 2 + 3 = 5.
    const ComPtr<IStream> source = streamWith("##" + c.input, 2);
    const ComPtr<IStream> target = streamWith("<<", 2);
    (convertor.*c.shortcut)(source.get(), target.get());
    EXPECT_EQ(contentOf(target.get()), "<<" + c.output);
    EXPECT_EQ(streamUtils::longPos(source.get()), 2 + c.input.size());
    EXPECT_EQ(streamUtils::longPos(target.get()), 2 + c.output.size());
  }
}

TEST_F(StreamConvertorTest, UnpairedSurrogatesAreRepairedInACopy) {
  // The literals are split after some escapes because a following b is itself a hex digit and
  // would be read as part of the escape.
  struct Case {
    std::u16string input;
    std::u16string repaired;
  } cases[] = {
      {u"a\xDC00"
       u"b",
       u"a\uFFFD"
       u"b"},
      {u"x\xD800", u"x\uFFFD"},
      {u"\xD800\xD801\xDC00", u"\uFFFD\U00010400"},
  };
  StreamConvertor convertor;
  for (const auto& c : cases) {
    const std::string input = "##" + bytesOf(c.input);
    const ComPtr<IStream> source = streamWith(input, 2);
    const ComPtr<IStream> target = streamWith("<<", 2);
    convertor.unicodeToUtf8(source.get(), target.get());
    EXPECT_EQ(contentOf(target.get()), "<<" + utf::utf16ToUtf8(c.repaired));
    EXPECT_EQ(contentOf(source.get()), input) << "the source itself is left as it was";

    const ComPtr<IStream> sameForm = streamWith("");
    streamUtils::seek(source.get(), 2, STREAM_SEEK_SET);
    // Both sides are UTF-16, so this takes the direct route without the intermediate stream, and
    // the output must still come out repaired.
    convertor.streamToStream(1200, 1200, source.get(), sameForm.get());
    EXPECT_EQ(contentOf(sameForm.get()), bytesOf(c.repaired));
  }
}

TEST_F(StreamConvertorTest, FixSurrogatesReplacesUnpairedUnitsInPlace) {
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      {bytesOf(u"A\xDC00"
               u"B"),
       bytesOf(u"A\uFFFD"
               u"B")},
      {bytesOf(u"\xD800"
               u"A"),
       bytesOf(u"\uFFFD"
               u"A")},
      {bytesOf(u"\xD800\xD801\xDC00"), bytesOf(u"\uFFFD\xD801\xDC00")},
      {bytesOf(u"A\xD800"), bytesOf(u"A\uFFFD")},
      {bytesOf(u"\xD800") + "x", bytesOf(u"\uFFFD") + "x"},  // the odd byte stays
      {bytesOf(u"\xDBFF\xDFFF\xD83D\xDE00"), bytesOf(u"\xDBFF\xDFFF\xD83D\xDE00")},
  };
  // In the case with the odd byte, D800 is followed by a one-byte read, so the replacement goes to
  // -(2 + 1) = -3 from the end, which is offset 0, and "x" stays at offset 2.
  for (const auto& c : cases) {
    const ComPtr<IStream> stream = streamWith(c.input);
    StreamConvertor::fixSurrogates(stream.get());
    EXPECT_EQ(streamUtils::longPos(stream.get()), c.input.size()) << "the position ends at the end";
    EXPECT_EQ(contentOf(stream.get()), c.output);
  }
  EXPECT_EQ(raisedBy([] { StreamConvertor::fixSurrogates(nullptr); }, L"StreamConvertor::fixSurrogates"), E_INVALIDARG);
}

TEST_F(StreamConvertorTest, FailedConversionsRaise) {
  StreamConvertor convertor;
  const ComPtr<IStream> source = streamWith("text");
  const ComPtr<IStream> target = streamWith("");
  const wchar_t* const location = L"StreamConvertor::streamToStream";
  EXPECT_EQ(raisedBy([&] { convertor.utf8ToUnicode(source.get(), nullptr); }, location), E_INVALIDARG);
  EXPECT_EQ(raisedBy([&] { convertor.utf8ToUnicode(nullptr, target.get()); }, location), E_INVALIDARG);
  // Neither code page is 1200, so the unknown one fails in the first leg here; in the next check
  // it is the target and fails in the second leg.
  EXPECT_EQ(raisedBy([&] { convertor.streamToStream(12345, 65001, source.get(), target.get()); }, location),
            E_INVALIDARG);
  EXPECT_EQ(raisedBy([&] { convertor.streamToStream(65001, 12345, source.get(), target.get()); }, location),
            E_INVALIDARG);
  // A trailing odd byte is no UTF-16 the repair can mend.
  const ComPtr<IStream> broken = streamWith(bytesOf(u"a\xD800") + "x");
  // The first failure of a UTF-16 source is not raised. In the copy D800 becomes FFFD but the odd
  // "x" remains, so the E_FAIL seen here comes from the second attempt.
  EXPECT_EQ(raisedBy([&] { convertor.unicodeToUtf8(broken.get(), target.get()); }, location), E_FAIL);
}

// Records how the convertor calls the service, hands every call to the real one, and
// leaves a context of its own behind as a stateful conversion could.
struct ServiceLog {
  std::vector<DWORD> modesSeen;
  std::vector<std::pair<DWORD, DWORD>> codePages;
  std::vector<HRESULT> scriptedResults;  // taken from the front, for the first calls
};
// Global because the convertor creates the recorder through COM, which leaves a test no pointer to
// it; SetUp empties it for each test.
ServiceLog serviceLog;

class RecordingMultiLanguage : public ComObjectRoot, public IMultiLanguage2 {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<RecordingMultiLanguage, IMultiLanguage2>()}; }

  HRESULT FinalConstruct() {
    // Asks the real class object directly: while the recorder is registered under
    // CLSID_CMultiLanguage, CoCreateInstance would lead back to this class.
    ComPtr<IClassFactory> factory;
    const HRESULT hr = getMultiLanguageClassObject(IID_IClassFactory, factory.putVoid());
    return FAILED(hr) ? hr : factory->CreateInstance(nullptr, IID_IMultiLanguage2, real_.putVoid());
  }

  HRESULT ConvertStringInIStream(DWORD* mode, DWORD flags, const WCHAR* fallback, DWORD from, DWORD to, IStream* source,
                                 IStream* target) override {
    serviceLog.modesSeen.push_back(*mode);
    serviceLog.codePages.emplace_back(from, to);
    *mode = 0xBAD;
    // A scripted success only uses up its entry and lets the call go on to the real service, so a
    // later call can be made to fail.
    if (!serviceLog.scriptedResults.empty()) {
      const HRESULT scripted = serviceLog.scriptedResults.front();
      serviceLog.scriptedResults.erase(serviceLog.scriptedResults.begin());
      if (FAILED(scripted)) return scripted;
    }
    // The real service gets its own zero context, so the value left in the caller's mode cannot
    // affect the converted text.
    DWORD ownMode = 0;
    return real_->ConvertStringInIStream(&ownMode, flags, fallback, from, to, source, target);
  }

 private:
  ComPtr<IMultiLanguage2> real_;
};

class StreamConvertorServiceTest : public StreamConvertorTest {
 protected:
  void SetUp() override {
    // COM must be initialized on this thread before the class object can be registered.
    StreamConvertorTest::SetUp();
    serviceLog = {};
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(ComClassFactory<RecordingMultiLanguage>::create(factory), S_OK);
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_CMultiLanguage, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
        S_OK);
  }
  void TearDown() override {
    // Revoked while COM is still initialized, so that later tests get the real service again.
    EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
    StreamConvertorTest::TearDown();
  }

  DWORD cookie_ = 0;
};

TEST_F(StreamConvertorServiceTest, EveryConversionStartsFromAFreshContext) {
  StreamConvertor convertor;
  const ComPtr<IStream> target = streamWith("");
  convertor.unicodeToUtf8(streamWith(bytesOf(u"\U0001F600")).get(), target.get());
  convertor.utf8ToAnsi(streamWith("\xC3\xA9").get(), target.get());
  convertor.unicodeToUtf8(streamWith(bytesOf(u"x")).get(), target.get());
  // Three conversions make four calls, since UTF-8 to ANSI goes through UTF-16. The recorder
  // leaves 0xBAD in each context it is given, so a context carried over to the next call would
  // show up here as a value other than 0.
  EXPECT_EQ(serviceLog.modesSeen, (std::vector<DWORD>{0, 0, 0, 0}));
  const std::vector<std::pair<DWORD, DWORD>> calls{{1200, 65001}, {65001, 1200}, {1200, 1252}, {1200, 65001}};
  EXPECT_EQ(serviceLog.codePages, calls) << "a well-formed UTF-16 text is converted at once";
  EXPECT_EQ(contentOf(target.get()), "\xF0\x9F\x98\x80\xE9x");
}

TEST_F(StreamConvertorServiceTest, OnlyUtf16SourcesAreRepairedAndTriedAgain) {
  StreamConvertor convertor;
  const ComPtr<IStream> target = streamWith("");
  // The text is well formed and only the script makes the first call fail; the second reaches the
  // real service, which gives two logged calls and "ok" written once.
  serviceLog.scriptedResults = {E_FAIL};
  convertor.unicodeToUtf8(streamWith(bytesOf(u"ok")).get(), target.get());
  EXPECT_EQ(serviceLog.codePages.size(), 2u);
  EXPECT_EQ(contentOf(target.get()), "ok");

  // UTF-8 bytes read as UTF-16 units would look like surrogates ("\xD7\x90" is U+05D0):
  // a failure of such a source is reported, not retried on a damaged copy.
  serviceLog = {};
  // A code that differs from the usual E_FAIL shows that the service's own failure is what gets
  // reported.
  serviceLog.scriptedResults = {STG_E_WRITEFAULT};
  const ComPtr<IStream> hebrew = streamWith("a\xD7\x90");
  EXPECT_EQ(raisedBy([&] { convertor.utf8ToUnicode(hebrew.get(), target.get()); }, L"StreamConvertor::streamToStream"),
            STG_E_WRITEFAULT);
  EXPECT_EQ(serviceLog.codePages.size(), 1u);
  EXPECT_EQ(contentOf(hebrew.get()), "a\xD7\x90");
}

TEST_F(StreamConvertorServiceTest, NullStreamsAreRefusedBeforeTheServiceIsCalled) {
  StreamConvertor convertor;
  // UTF-8 to ANSI has a first leg that never touches the target, so a null target noticed only in
  // the second leg would leave a call in the log.
  EXPECT_EQ(raisedBy([&] { convertor.utf8ToAnsi(streamWith("x").get(), nullptr); }, L"streamToStream"), E_INVALIDARG);
  EXPECT_TRUE(serviceLog.codePages.empty());
}

TEST(StreamConvertorInstance, OneConvertorForEveryThread) {
  const auto ask = [] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    auto convertor = StreamConvertor::instance();
    CoUninitialize();
    return convertor;
  };
  // launch::async puts each request on a thread of its own; a deferred task would make wait_for
  // answer deferred instead of ready.
  auto first = std::async(std::launch::async, ask);
  auto second = std::async(std::launch::async, ask);
  ASSERT_EQ(first.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  const auto a = first.get();
  // Checked separately because two null pointers would also compare equal.
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, second.get());
}

// Uses no fixture, so nothing here has initialized COM on this thread and creating the service
// object must fail.
TEST(StreamConvertorInstance, NeedsAnApartment) {
  EXPECT_EQ(raisedBy([] { StreamConvertor convertor; }, L"StreamConvertor::StreamConvertor"), CO_E_NOTINITIALIZED);
}

}  // namespace
