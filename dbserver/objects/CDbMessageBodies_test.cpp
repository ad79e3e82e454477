// The bodies of a message saved through the message objects on a real store, made
// again by the body conversion over the real RTF conversion server's process: what an
// HTML body gives, and what a new plain body or a deleted HTML body leaves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bodies/RichTextConvertor.h"
#include "bodies/RtfClient.h"
#include "bodies/testing/BodyTesting.h"
#include "comsupport/IRtfWrapper2.h"
#include "comsupport/RtfWrapperProxy.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/testing/MessageObjectTesting.h"
#include "dbserver/props/BodyConversionAdapter.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "mapiloader/MailClientRegistration.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/SharedDescriptors.h"

namespace vesk::testing {
namespace {

using bodiesTest::bytesOf;
using bodiesTest::streamOf;

// The low 16 bits of a MAPI tag are its value type and the high 16 its property id. 0x1000001F is
// id 0x1000 holding Unicode text, 0x0102 marks binary values, set through Value.bin, and 0x0003 a
// 32-bit number.
constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kHtml = 0x10130102;
constexpr ULONG kRtfCompressed = 0x10090102;
constexpr ULONG kInternetCpid = 0x3FDE0003;

// The one byte E9 is é only in code page 1252, so the message has to carry that code page with
// this HTML. The space after it ends the hex escape; a hex digit there would be read as part of
// it.
const std::string kHtmlText =
    "<html><head><title>T</title></head><body><p>caf\xE9 &amp; <b>bold</b></p><ul><li>one</li></ul></body></html>";

class MessageBodiesTest : public MessageObjectFixture {
 protected:
  // COM comes first, then the registrations, then the base fixture, and last the seams that put
  // the body conversion behind the message objects. Each failed assertion leaves SetUp at once, so
  // later steps can rely on the earlier ones.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    registerRtfWrapperMarshaling();
    ASSERT_EQ(runChild({VESK_RTF_WRAPPER, "-RegServerPerUser"}), 0);
    ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
    MessageObjectFixture::SetUp();
    // The adapter shares client_, so decompressed() goes through the same client as the
    // conversions of a save.
    installMessageSeams(std::make_shared<RecipientHolderRows>(), std::make_shared<BodyConversionAdapter>(client_));
  }
  void TearDown() override {
    // Undone in reverse order: the seams are emptied while the store fixture still stands, and
    // CoUninitialize balances SetUp's CoInitializeEx last.
    installMessageSeams({}, {});
    MessageObjectFixture::TearDown();
    CoUninitialize();
  }

  static HRESULT setBinary(IDbMapiProps& object, ULONG tag, const std::string& bytes) {
    // The property value takes a non-const pointer, so it points into a local copy that lives
    // until setProps has returned.
    std::string copy = bytes;
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.bin.cb = static_cast<ULONG>(copy.size());
    prop.Value.bin.lpb = reinterpret_cast<LPBYTE>(copy.data());
    _SPropValueArray values{1, &prop};
    SPropProblemArray* problems = nullptr;
    const HRESULT hr = object.setProps(&values, &problems);
    // The problem array belongs to the caller and is freed here; tests see only the HRESULT.
    if (problems != nullptr) MapiAlloc::taskMemoryFunctions().freeBuffer(problems);
    return hr;
  }
  static HRESULT deleteProp(IDbMapiProps& object, ULONG tag) {
    SPropTagArray tags{1, {tag}};
    SPropProblemArray* problems = nullptr;
    const HRESULT hr = object.deleteProps(&tags, &problems);
    if (problems != nullptr) MapiAlloc::taskMemoryFunctions().freeBuffer(problems);
    return hr;
  }
  // The bytes of a stored property read through its stream; "<missing>" when it cannot
  // be opened.
  static std::string streamProp(IDbMapiProps& object, ULONG tag) {
    ComPtr<IUnknown> opened;
    // Zero for create and modify asks for reading alone, so looking for an absent property does
    // not make one.
    if (FAILED(object.openProperty(tag, IID_IStream, 0, 0, 0, opened.put())) || !opened) return "<missing>";
    ComPtr<IStream> stream;
    // An ASSERT cannot stand here, since it returns without a value and this function returns a
    // string.
    EXPECT_EQ(opened->QueryInterface(IID_IStream, stream.putVoid()), S_OK);
    return bytesOf(stream.get());
  }
  // The RTF text of compressed RTF, decompressed by the server.
  std::string decompressed(const std::string& compressed) {
    const ComPtr<IStream> rtf = streamOf();
    // The temporary input stream lives to the end of this statement, so its raw pointer stays
    // valid for the whole call.
    client_->wrapCompressedRtf(1252, 0, streamOf(compressed).get(), rtf.get(), nullptr);
    return bytesOf(rtf.get());
  }
  // A new message saved with only the HTML body (and its code page).
  ComPtr<IDbMessage> savedHtmlMessage(const Guid& id) {
    const ComPtr<IDbMessage> message = createMessage(*folder, 0, &id);
    EXPECT_EQ(setLong(*message, kInternetCpid, 1252), S_OK);
    EXPECT_EQ(setBinary(*message, kHtml, kHtmlText), S_OK);
    EXPECT_EQ(message->saveChanges(0), S_OK) << utf::wideToUtf8(lastErrorText(*message, E_FAIL));
    // Returns a second object opened by id, for writing, so tests read what the save stored and
    // can change and save it again. Callers check it for null.
    return openMessage(*soft, id, 0x1);
  }

  // Created with the fixture, before SetUp initialises COM.
  std::shared_ptr<RtfClient> client_ = std::make_shared<RtfClient>();
};

TEST_F(MessageBodiesTest, AnHtmlBodyGivesThePlainTextAndTheHtmlEncapsulatingRtf) {
  const ComPtr<IDbMessage> message = savedHtmlMessage(testGuid(0x80));
  ASSERT_TRUE(message);
  // The title is dropped, &amp; becomes &, byte E9 becomes U+00E9, the bold tags vanish and the
  // list item follows on its own line as "* one".
  EXPECT_EQ(textProp(*message, kBody), L"caf\u00E9 & bold\r\n* one");
  EXPECT_EQ(streamProp(*message, kHtml), kHtmlText);
  std::string expected;
  // The expected RTF is made within the test process from the same HTML and code page, then
  // compared with what the save stored.
  RichTextConvertor::htmlToRtf(kHtmlText, expected, 1252);
  EXPECT_EQ(decompressed(streamProp(*message, kRtfCompressed)), expected);

  // The conversions ran in the server's own process.
  ComPtr<IRtfWrapper2> server;
  // CLSCTX_ALL would also accept an in-process server, so only the differing process id proves a
  // separate one.
  ASSERT_EQ(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_ALL, IID_IRtfWrapper2, server.putVoid()), S_OK);
  ULONG processId = 0;
  EXPECT_EQ(server->getProcessId(&processId), S_OK);
  EXPECT_NE(processId, static_cast<ULONG>(getpid()));
}

TEST_F(MessageBodiesTest, ANewPlainBodyAloneLeavesNoStaleHtmlOrRtf) {
  const Guid id = testGuid(0x81);
  const ComPtr<IDbMessage> message = savedHtmlMessage(id);
  ASSERT_TRUE(message);
  // The RTF must exist beforehand, or its absence after the second save would prove nothing.
  ASSERT_NE(streamProp(*message, kRtfCompressed), "<missing>");
  ASSERT_EQ(setText(*message, kBody, L"the new plain body"), S_OK);
  ASSERT_EQ(message->saveChanges(0), S_OK) << utf::wideToUtf8(lastErrorText(*message, E_FAIL));

  const ComPtr<IDbMessage> reopened = openMessage(*soft, id, 0);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(textProp(*reopened, kBody), L"the new plain body");
  EXPECT_EQ(streamProp(*reopened, kHtml), "<missing>");
  EXPECT_EQ(streamProp(*reopened, kRtfCompressed), "<missing>");
}

TEST_F(MessageBodiesTest, DeletingOnlyTheHtmlBodyKeepsThePlainOne) {
  const Guid id = testGuid(0x82);
  const ComPtr<IDbMessage> message = savedHtmlMessage(id);
  ASSERT_TRUE(message);
  // The plain body was itself derived from this HTML at the first save, and has to outlive its
  // source.
  ASSERT_EQ(deleteProp(*message, kHtml), S_OK);
  ASSERT_EQ(message->saveChanges(0), S_OK) << utf::wideToUtf8(lastErrorText(*message, E_FAIL));

  const ComPtr<IDbMessage> reopened = openMessage(*soft, id, 0);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(textProp(*reopened, kBody), L"caf\u00E9 & bold\r\n* one");
  EXPECT_EQ(streamProp(*reopened, kHtml), "<missing>");
}

// The engine leaves its database files open across exec; the server the conversions
// start holds none of them (nor anything else of this process) but its standard streams.
TEST_F(MessageBodiesTest, TheServerHoldsNothingOfItsStarterButItsStandardStreams) {
  const std::vector<std::string> inheritable = inheritableDescriptors();
  // Without an inheritable store file the final comparison could pass with nothing to leak.
  ASSERT_TRUE(std::any_of(inheritable.begin(), inheritable.end(), [](const std::string& target) {
    return target.find(".fdb") != std::string::npos;
  })) << "the store's files stay open across exec, so a child could inherit them";
  // Saving an HTML body makes the conversion use the server, whose process is then examined.
  ASSERT_TRUE(savedHtmlMessage(testGuid(0x83)));
  ComPtr<IRtfWrapper2> server;
  ASSERT_EQ(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_ALL, IID_IRtfWrapper2, server.putVoid()), S_OK);
  ULONG processId = 0;
  ASSERT_EQ(server->getProcessId(&processId), S_OK);
  // Compared with itself, this process would share all its descriptors.
  ASSERT_NE(processId, static_cast<ULONG>(getpid()));
  EXPECT_EQ(descriptorsSharedWith(static_cast<pid_t>(processId)), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk::testing
