/*
 * Drives the conversion object through its interface: compressed RTF in both directions, RTF to
 * text, text to RTF, refused arguments, failing MAPI and clients at once. Input and output travel
 * in streams built from strings, and results are compared after reading the streams back. Most
 * tests use the fixture's wrapper_; those that need a different MAPI library activate an object of
 * their own over mapiOf.
 */
#include "rtfwrapper/CRtfWrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "mapiloader/MapiModule.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/mapi/testing/RtfSamples.h"
#include "platform/module/Module.h"
#include "platform/richedit/testing/RtfTextRows.h"
#include "platform/testing/Watchdog.h"
#include "rtfwrapper/testing/RtfWrapperFixture.h"

namespace rtfWrapperTest {
namespace {

// What the failing library's MAPIInitialize answers after its first call.
constexpr HRESULT kFailedInitialization = static_cast<HRESULT>(0x80040116u);

// Entry points over a library of the tests' own, loaded by path.
mapiLoader::RtfServerMapi& mapiOf(const char* library) {
  // The slot is declared before mapi because members are initialised in that order and mapi is
  // built on the slot.
  struct Loaded {
    explicit Loaded(const char* path)
        : slot([path] { return LoadLibraryW(utf::utf8ToWide(path).c_str()); }), mapi(slot) {}
    mapiLoader::MapiModuleSlot slot;
    mapiLoader::RtfServerMapi mapi;
  };
  // Static, so the reference handed out stays valid after the call and later calls for the same
  // library share one instance.
  static Loaded noEx(VESK_MAPI_SUBSTITUTE_NOEX);
  static Loaded failingInit(VESK_MAPI_FAILINIT);
  // The names are compared by content, not by pointer; a name other than the failing library's
  // gives the one without the Ex entry point.
  return std::string_view(library) == VESK_MAPI_FAILINIT ? failingInit.mapi : noEx.mapi;
}

std::string sampleRtf(std::size_t size) {
  const std::vector<std::uint8_t> body = vesk::testing::rtfBody(size);
  return {body.begin(), body.end()};
}

// Compresses `rtf` (from `position`) and decompresses it again; the decompressed text.
std::string roundTrip(IRtfWrapper2* wrapper, const std::string& rtf, std::uint64_t position, ULONG extraFlags,
                      ULONG* streamFlags) {
  // With MAPI_MODIFY the text is the source and the compressed stream the target; without it,
  // further down, the roles are reversed.
  const ComPtr<IStream> text = streamOf(rtf, position);
  const ComPtr<IStream> compressed = streamOf("");
  EXPECT_EQ(
      wrapper->wrapCompressedRtfStreamEx(streamFlags, 1252, MAPI_MODIFY | extraFlags, compressed.get(), text.get()),
      S_OK);
  // Compressing has to put the source back where the caller had it, not at its end or its start.
  EXPECT_EQ(streamUtils::longPos(text.get()), position);
  EXPECT_GT(streamUtils::getStreamSize(compressed.get()), 16u);
  const ComPtr<IStream> out = streamOf("");
  // The compressed stream is not rewound here, so the two calls between them must see to it that
  // reading begins at its start.
  EXPECT_EQ(wrapper->wrapCompressedRtfStreamEx(streamFlags, 1252, extraFlags, compressed.get(), out.get()), S_OK);
  EXPECT_EQ(streamUtils::longPos(out.get()), 0u);
  return bytesOf(out.get());
}

// The rows give a line end as a lone '\r', while the conversions write "\r\n": "a\rb" is expected
// as "a\r\nb".
std::u16string withLineBreaks(const std::u16string& text) {
  std::u16string out;
  for (const char16_t c : text) {
    if (c == u'\r')
      out += u"\r\n";
    else
      out += c;
  }
  return out;
}

class CRtfWrapperTest : public RtfWrapperFixture {};

TEST_F(CRtfWrapperTest, CompressedRtfRoundTripsKeepingTheTextStreamsPositions) {
  const std::string rtf = sampleRtf(5000);
  ULONG streamFlags = 0;
  EXPECT_EQ(roundTrip(wrapper_.get(), rtf, 0, 0, &streamFlags), rtf);
  // Compression begins at the stream's position, so the first 100 bytes must be missing from the
  // result.
  EXPECT_EQ(roundTrip(wrapper_.get(), rtf, 100, 0, &streamFlags), rtf.substr(100));
  EXPECT_EQ(wrapper_->isRtfStreamExAvailable(), S_OK);
}

TEST_F(CRtfWrapperTest, WithoutTheExEntryPointThePlainOneWorksAndNativeBodyIsRefused) {
  const ComPtr<IRtfWrapper2> wrapper = activate(mapiOf(VESK_MAPI_SUBSTITUTE_NOEX));
  ASSERT_TRUE(wrapper);
  const std::string rtf = sampleRtf(3000);
  // The 77 is a marker: the flags can be 0 afterwards only if the wrapper writes them, although
  // the plain entry point has no flags to give back.
  ULONG streamFlags = 77;
  EXPECT_EQ(roundTrip(wrapper.get(), rtf, 0, 0, &streamFlags), rtf);
  EXPECT_EQ(streamFlags, 0u);
  EXPECT_EQ(wrapper->isRtfStreamExAvailable(), S_FALSE);

  const ComPtr<IStream> text = streamOf(rtf);
  const ComPtr<IStream> compressed = streamOf("");
  // A native body needs the Ex entry point. The call must be refused rather than done without the
  // flag, and must leave the target empty.
  EXPECT_EQ(wrapper->wrapCompressedRtfStreamEx(&streamFlags, 1252, MAPI_MODIFY | MAPI_NATIVE_BODY, compressed.get(),
                                               text.get()),
            MAPI_E_NO_SUPPORT);
  EXPECT_EQ(streamUtils::getStreamSize(compressed.get()), 0u);
}

TEST_F(CRtfWrapperTest, RtfBecomesUtf16AndUtf8Text) {
  for (const vesk::richedit::testing::RtfTextRow& row : vesk::richedit::testing::rtfTextRows()) {
    const std::u16string expected = withLineBreaks(row.text);
    const ComPtr<IStream> unicode = streamOf("");
    // The temporary source stream lives until the end of the full expression, so the raw pointer
    // from get() is good for the whole call.
    EXPECT_EQ(wrapper_->rtfToUnicode(streamOf(row.rtf).get(), unicode.get()), S_OK) << row.rule;
    EXPECT_EQ(fromUtf16Bytes(bytesOf(unicode.get())), expected) << row.rule;
    const ComPtr<IStream> utf8 = streamOf("");
    EXPECT_EQ(wrapper_->rtfToUtf8(streamOf(row.rtf).get(), utf8.get()), S_OK) << row.rule;
    // Both outputs are held against the same expected text, so the UTF-8 and UTF-16 conversions
    // cannot drift apart unnoticed.
    EXPECT_EQ(bytesOf(utf8.get()), utf::utf16ToUtf8(expected)) << row.rule;
  }
}

TEST_F(CRtfWrapperTest, TextBecomesArialRtfMarkedFromTextWithBlanksAtThePositions) {
  struct Case {
    std::vector<ULONG> positions;
    std::u16string text;
  };
  // Positions count the blanks already put in. The blank at 0 turns "abcdefgh" into " abcdefgh",
  // where index 5 is the 'e', so the second one gives " abcd efgh". Counted in the original text,
  // 5 would have split "abcde" from "fgh".
  for (const Case& c : {Case{{0, 5}, u" abcd efgh"}, Case{{}, u"abcdefgh"}}) {
    const ComPtr<IStream> rtf = streamOf("");
    ASSERT_EQ(wrapper_->unicodeToRtf(streamOf(utf16Bytes(u"abcdefgh")).get(), rtf.get(),
                                     static_cast<ULONG>(c.positions.size()), c.positions.data()),
              S_OK);
    const std::string written = bytesOf(rtf.get());
    EXPECT_TRUE(written.starts_with("{\\rtf1")) << written;
    // The mark must stand directly after the code page number, and its blank directly before the
    // next control word.
    EXPECT_TRUE(std::regex_search(written, std::regex(R"(^\{\\rtf1\\ansi\\ansicpg[0-9]+\\fromtext \\)"))) << written;
    EXPECT_NE(written.find("Arial"), std::string::npos) << written;
    const ComPtr<IStream> back = streamOf("");
    // Converting back shows that the mark adds no text: the blank after "\fromtext" ends the
    // control word and is not a character of the document.
    ASSERT_EQ(wrapper_->rtfToUnicode(streamOf(written).get(), back.get()), S_OK);
    EXPECT_EQ(fromUtf16Bytes(bytesOf(back.get())), c.text);
  }
}

TEST_F(CRtfWrapperTest, BlanksWithoutPositionsAreRefused) {
  const ComPtr<IStream> rtf = streamOf("");
  // A count of 2 without an array must be caught before anything is written, hence the check for
  // an empty target.
  EXPECT_EQ(wrapper_->unicodeToRtf(streamOf(utf16Bytes(u"abc")).get(), rtf.get(), 2, nullptr), E_INVALIDARG);
  EXPECT_EQ(streamUtils::getStreamSize(rtf.get()), 0u);
}

TEST_F(CRtfWrapperTest, InputAboveTheControlsDefaultLimitLosesNoText) {
  // With the RTF around them the letters make 40008 bytes, above kDefaultControlInput (30000). For
  // an input of that size createRichEditControlForStreaming sets the text limit to 80016.
  const std::string letters(40000, 'x');
  const ComPtr<IStream> text = streamOf("");
  ASSERT_EQ(wrapper_->rtfToUnicode(streamOf("{\\rtf1 " + letters + "}").get(), text.get()), S_OK);
  EXPECT_EQ(fromUtf16Bytes(bytesOf(text.get())), std::u16string(letters.begin(), letters.end()));
}

TEST_F(CRtfWrapperTest, MissingArgumentsAreRefusedBeforeMapiIsAsked) {
  // Every initialisation of a conversion fails with this library: a refusal shows that
  // MAPI was not reached.
  const ComPtr<IRtfWrapper2> wrapper = activate(mapiOf(VESK_MAPI_FAILINIT));
  ASSERT_TRUE(wrapper);
  const ComPtr<IStream> a = streamOf("{\\rtf1 a}");
  const ComPtr<IStream> b = streamOf("");
  ULONG flags = 0;
  // A valid array, so that in the unicodeToRtf calls below the null stream is the one reason for
  // the refusal.
  const ULONG positions[] = {1};
  EXPECT_EQ(wrapper->wrapCompressedRtfStreamEx(&flags, 1252, MAPI_MODIFY, nullptr, a.get()), E_INVALIDARG);
  EXPECT_EQ(wrapper->wrapCompressedRtfStreamEx(&flags, 1252, 0, a.get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(wrapper->rtfToUtf8(nullptr, b.get()), E_INVALIDARG);
  EXPECT_EQ(wrapper->rtfToUtf8(a.get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(wrapper->rtfToUnicode(nullptr, b.get()), E_INVALIDARG);
  EXPECT_EQ(wrapper->rtfToUnicode(a.get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(wrapper->unicodeToRtf(nullptr, b.get(), 1, positions), E_INVALIDARG);
  EXPECT_EQ(wrapper->unicodeToRtf(a.get(), nullptr, 1, positions), E_INVALIDARG);
  EXPECT_EQ(wrapper->getProcessId(nullptr), E_INVALIDARG);
  ULONG processId = 0;
  // Asking for the process id involves no conversion, so it succeeds even over the failing
  // library. The object lives in the test's own process.
  EXPECT_EQ(wrapper->getProcessId(&processId), S_OK);
  EXPECT_EQ(processId, static_cast<ULONG>(::getpid()));
}

TEST_F(CRtfWrapperTest, AFailedInitialisationFailsOnlyItsOwnCall) {
  // The library's first initialisation succeeds and belongs to the object's MapiInitializeThread,
  // which would end the process on failure. The conversions' own initialisations come after it and
  // fail.
  const ComPtr<IRtfWrapper2> wrapper = activate(mapiOf(VESK_MAPI_FAILINIT));
  ASSERT_TRUE(wrapper);
  // Were the MAPI event left closed, the second call would wait 10 s and end the process.
  const vesk::testing::Watchdog watchdog("conversions after a failed MAPI initialisation", std::chrono::seconds(5));
  // One call would show just the error code; the second shows that the first left the object
  // usable. The watchdog's 5 s are shorter than the 10 s wait, so a closed event is noticed before
  // the process ends.
  for (int call = 0; call < 2; ++call) {
    const ComPtr<IStream> text = streamOf("");
    EXPECT_EQ(wrapper->rtfToUnicode(streamOf("{\\rtf1 a}").get(), text.get()), kFailedInitialization) << call;
  }
}

TEST_F(CRtfWrapperTest, ClientsConvertAtOnceOnThreadsAndControlsOfTheirOwn) {
  const vesk::testing::Watchdog watchdog("two clients converting at once");
  const std::string rtf = "{\\rtf1 " + std::string(20000, 'y') + "\\par z}";
  // "\par" becomes "\r\n", and the blank after it ends the control word, so 'z' follows without a
  // space.
  const std::u16string expected = std::u16string(20000, u'y') + u"\r\nz";
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int client = 0; client < 2; ++client) {
    clients.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 10; ++i) {
        const ComPtr<IStream> text = streamOf("");
        // The threads count successes and the main thread checks the sum, 2 clients with 10
        // conversions each, so 20.
        if (wrapper_->rtfToUnicode(streamOf(rtf).get(), text.get()) == S_OK &&
            fromUtf16Bytes(bytesOf(text.get())) == expected)
          ++good;
      }
      CoUninitialize();
    });
  }
  // The threads hold references to the locals above, so they are joined before the count is read
  // and before those locals go.
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(good.load(), 20);
}

TEST_F(CRtfWrapperTest, ClientProcessesAreWatchedOnce) {
  EXPECT_EQ(wrapper_->setClientProcessId(static_cast<ULONG>(::getpid()), 0), S_OK);
  // The same process id again is no error: S_FALSE tells the caller that it is already watched.
  EXPECT_EQ(wrapper_->setClientProcessId(static_cast<ULONG>(::getpid()), 0), S_FALSE);
}

TEST_F(CRtfWrapperTest, TheClassObjectGivesEveryClientTheOneObjectAndRefusesAggregation) {
  const ComPtr<IClassFactory> factory = RtfWrapperClassFactory::create(mapiLoader::rtfServerMapi());
  ComPtr<IUnknown> first, second;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, first.putVoid()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, second.putVoid()), S_OK);
  // COM defines identity by the IUnknown pointer, so equal pointers here mean one object for both
  // clients.
  EXPECT_EQ(first.get(), second.get());
  ComPtr<IExternalConnection> connection;
  // COM reports a client's connections through this interface, which lets an object know whether
  // it has clients.
  EXPECT_EQ(first->QueryInterface(IID_IExternalConnection, connection.putVoid()), S_OK);
  ComPtr<IUnknown> aggregated;
  // The first object serves merely as a non-null outer; a refusal has to leave the out pointer
  // null.
  EXPECT_EQ(factory->CreateInstance(first.get(), IID_IUnknown, aggregated.putVoid()), CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(aggregated);
}

}  // namespace
}  // namespace rtfWrapperTest
