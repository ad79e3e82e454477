// Body consolidation on real streams, its RTF conversions carried out by the real
// conversion server: what process makes for each source body, and what it leaves alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "bodies/BodiesConsolidator.h"
#include "bodies/RichTextConvertor.h"
#include "bodies/testing/BodyTesting.h"
#include "bodies/testing/RtfServerTesting.h"
#include "common/HResultException.h"
#include "comsupport/IRtfWrapper2.h"
#include "platform/com/ClassObjects.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/WaitBound.h"

namespace {

using bodiesTest::bytesOf;
using bodiesTest::streamOf;
using bodiesTest::unitsOf;

// The fixture supplies client_ from its base and adds two helpers that are each other's inverse:
// one turns RTF text into a compressed stream ready to read, the other turns a compressed stream
// back into RTF text. The tests therefore compare RTF text and do not depend on the exact
// compressed bytes.
class ConsolidationThroughServer : public bodiesTest::RtfServerTest {
 protected:
  // The RTF text of a compressed RTF stream, decompressed by the server.
  std::string decompressed(IStream* compressed) {
    const ComPtr<IStream> rtf = streamOf();
    // The stream was usually just written by process, so its position may stand behind the data;
    // reading has to start at the compressed header.
    streamUtils::rewind(compressed);
    client_.wrapCompressedRtf(1252, 0, compressed, rtf.get(), nullptr);
    return bytesOf(rtf.get());
  }
  // The RTF text compressed by the server.
  ComPtr<IStream> compressed(const std::string& rtf) {
    const ComPtr<IStream> out = streamOf();
    // The compressed stream is the third argument in both directions. kRtfCompress turns the flow
    // round, so here the fourth argument is read and out is written, while flags of 0 read the
    // third and write the fourth.
    client_.wrapCompressedRtf(1252, kRtfCompress, out.get(), streamOf(rtf).get(), nullptr);
    streamUtils::rewind(out.get());
    return out;
  }
};

// Each part exercises one rule of the plain text conversion: a title that must not appear, a byte
// that depends on the code page, an entity, an inline tag that writes nothing, and a list item
// that gets a bullet.
const std::string kHtml =
    "<html><head><title>T</title></head><body><p>caf\xE9 &amp; <b>bold</b></p><ul><li>one</li></ul></body></html>";

TEST_F(ConsolidationThroughServer, HtmlGivesPlainTextAndTheHtmlEncapsulatingRtf) {
  BodiesConsolidator consolidator(client_);
  // HTML alone gives the mask 0x04, so the source is 0x04 and the destination 0x11: process needs
  // the HTML input and both outputs, all set below.
  consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyUntouched, bodyWritten, bodyUntouched, 0));
  const ComPtr<IStream> plain = streamOf();
  const ComPtr<IStream> rtf = streamOf();
  consolidator.setHtmlIn(streamOf(kHtml).get());
  consolidator.setPlainOut(plain.get());
  consolidator.setRtfOut(rtf.get());
  consolidator.setCodePage(1252);
  consolidator.process(nullptr);

  // The closing p and the opening ul each stand for a line break, yet the text has a single one
  // between the lines and none after the last item.
  EXPECT_EQ(unitsOf(plain.get()), u"caf\u00E9 & bold\r\n* one");
  // The expected RTF is built inside the test process by the convertor itself, so the check shows
  // that the trip through the server changes nothing in it.
  std::string expected;
  RichTextConvertor::htmlToRtf(kHtml, expected, 1252);
  EXPECT_EQ(decompressed(rtf.get()), expected);

  // The conversions ran in the server's own process.
  ComPtr<IRtfWrapper2> server;
  // CLSCTX_ALL also admits an in-process object, so a successful creation alone does not tell
  // where the object lives; the process id compared below does.
  ASSERT_EQ(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_ALL, IID_IRtfWrapper2, server.putVoid()), S_OK);
  ULONG processId = 0;
  EXPECT_EQ(server->getProcessId(&processId), S_OK);
  EXPECT_NE(processId, static_cast<ULONG>(getpid()));
}

TEST_F(ConsolidationThroughServer, HtmlWrittenWithPlainTextGivesOnlyTheRtf) {
  BodiesConsolidator consolidator(client_);
  // The mask is 0x05. HTML is still the source because the RTF was not written too, but plain text
  // counts as touched, which leaves 0x10 as the only destination.
  consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyWritten, bodyWritten, bodyUntouched, 0));
  // The output starts with text in it, so a plain conversion that ran by mistake would show as a
  // changed stream.
  const ComPtr<IStream> plain = streamOf(u"the plain body as written");
  const ComPtr<IStream> rtf = streamOf();
  consolidator.setHtmlIn(streamOf(kHtml).get());
  consolidator.setPlainOut(plain.get());
  consolidator.setRtfOut(rtf.get());
  consolidator.setCodePage(1252);
  consolidator.process(nullptr);

  EXPECT_EQ(unitsOf(plain.get()), u"the plain body as written");
  std::string expected;
  RichTextConvertor::htmlToRtf(kHtml, expected, 1252);
  EXPECT_EQ(decompressed(rtf.get()), expected);
  EXPECT_EQ(consolidator.getDeleteTypes(), 0u);
}

TEST_F(ConsolidationThroughServer, CompressedRtfGivesPlainTextAndDeletesTheHtml) {
  BodiesConsolidator consolidator(client_);
  // The mask 0x10 makes RTF the source, plain text the only destination and HTML stale. No RTF
  // output is set because no step of process asks for one.
  consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyUntouched, bodyUntouched, bodyWritten, 0));
  const ComPtr<IStream> plain = streamOf();
  consolidator.setRtfIn(compressed("{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 {\\b bold}\\par next line}").get());
  consolidator.setPlainOut(plain.get());
  consolidator.setCodePage(1251);  // the message's code page plays no part
  consolidator.process(nullptr);

  // Line ends at the close of the text are cut off, so the check does not depend on whether the
  // converter ends its last paragraph with one.
  std::u16string text = unitsOf(plain.get());
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
  EXPECT_EQ(text, u"caf\u00E9 bold\r\nnext line");
  EXPECT_EQ(consolidator.getDeleteTypes(), kHtmlBody);
}

// Double-byte text whose bytes look like markup, and code pages read by tables of our
// own: the plain text made from the HTML and the text the server reads from the RTF made
// from it are the body's text.
TEST_F(ConsolidationThroughServer, HtmlOfEachCodePageGivesItsTextInBothBodies) {
  // One body as the bytes of its code page, with the UTF-16 text that both conversion paths must
  // give.
  struct Row {
    UINT codePage;
    std::string html;
    std::u16string text;
  };
  // Some literals are split after a hex escape because such an escape takes in every hex digit
  // that follows: "\xD0" joined to "b" would be read as the one escape \xD0b.
  const Row rows[] = {
      {50225,
       "<p>\x1B$)C\x0E<<>H\x0F \x0E"
       "0(;g\x0F</p>",
       u"\uC138\uC548 \uAC10\uC0AC"},
      {50227, "<p>\x1B$)A\x0EVPND<R6<<{2bJT\x0F</p>", u"\u4E2D\u6587\u5BB6\u90FD\u89C1\u6D4B\u8BD5"},
      {1361,
       "<p>Stra\xDD<e \xD0"
       "e\x8A\x82\xB4\xE1</p>",
       u"Stra\u00DFe \uD55C\uAD6D\uC5B4"},
      {720, "<p>\x9F\xE9</p>", u"\u0627\u0644"},
      {10079,
       "<p>a\xD0"
       "b\xD1"
       "c</p>",
       u"a\u2013b\u2014c"},
  };
  // Each row runs two objects in a chain. The first makes plain text and RTF from the HTML, the
  // second makes plain text from that RTF, so a character lost on the way into RTF shows in the
  // second check.
  for (const Row& row : rows) {
    BodiesConsolidator fromHtml(client_);
    fromHtml.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyUntouched, bodyWritten, bodyUntouched, 0));
    const ComPtr<IStream> plain = streamOf();
    const ComPtr<IStream> rtf = streamOf();
    fromHtml.setHtmlIn(streamOf(row.html).get());
    fromHtml.setPlainOut(plain.get());
    fromHtml.setRtfOut(rtf.get());
    fromHtml.setCodePage(row.codePage);
    fromHtml.process(nullptr);
    EXPECT_EQ(unitsOf(plain.get()), row.text) << row.codePage;

    BodiesConsolidator fromRtf(client_);
    fromRtf.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyUntouched, bodyUntouched, bodyWritten, 0));
    const ComPtr<IStream> plainOfRtf = streamOf();
    streamUtils::rewind(rtf.get());
    fromRtf.setRtfIn(rtf.get());
    fromRtf.setPlainOut(plainOfRtf.get());
    // The RTF path of process does not read this code page. The text can come out right only if
    // the RTF itself says which characters it holds.
    fromRtf.setCodePage(row.codePage);
    fromRtf.process(nullptr);
    std::u16string text = unitsOf(plainOfRtf.get());
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
    EXPECT_EQ(text, row.text) << row.codePage;
  }
}

TEST_F(ConsolidationThroughServer, RtfWithOverlongControlWordsKeepsTheTextAfterThem) {
  BodiesConsolidator consolidator(client_);
  consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyUntouched, bodyUntouched, bodyWritten, 0));
  const ComPtr<IStream> plain = streamOf();
  // The blank after a control word ends it and is not text, so "after" follows "before " directly.
  // The number after \fs does not fit in 32 bits; of the two blanks behind it the first ends the
  // word and the second is kept. The group opened with \* is skipped whole, which leaves " end" to
  // follow "more".
  consolidator.setRtfIn(compressed("{\\rtf1\\ansi before \\" + std::string(33, 'a') +
                                   " after\\fs9999999999  more{\\*\\" + std::string(40, 'x') + " hidden} end\\par}")
                            .get());
  consolidator.setPlainOut(plain.get());
  consolidator.setCodePage(1252);
  consolidator.process(nullptr);

  std::u16string text = unitsOf(plain.get());
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
  EXPECT_EQ(text, u"before after more end");
}

TEST_F(ConsolidationThroughServer, PlainTextWrittenAloneConvertsNothing) {
  // The masks are 0x01, 0x11 and 0x21. In none of them is HTML written, and plain text is always
  // touched, so source and destination stay 0 and process has no step to run.
  for (const std::uint32_t rtfState : {bodyUntouched, bodyWritten, bodyDeleted}) {
    BodiesConsolidator consolidator(client_);
    consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyWritten, bodyUntouched, rtfState, 0));
    const ComPtr<IStream> plain = streamOf(u"new plain");
    const ComPtr<IStream> rtf = streamOf();
    // Both inputs and both outputs are filled on purpose: a conversion started by mistake would
    // find all it needs and alter a stream, not stop at an empty slot.
    consolidator.setHtmlIn(streamOf(kHtml).get());
    consolidator.setRtfIn(compressed("{\\rtf1 old}").get());
    consolidator.setPlainOut(plain.get());
    consolidator.setRtfOut(rtf.get());
    consolidator.process(nullptr);

    EXPECT_EQ(unitsOf(plain.get()), u"new plain") << rtfState;
    EXPECT_EQ(bytesOf(rtf.get()), "") << rtfState;
    // The stale bodies go: the HTML always, the RTF unless it was written with the text.
    EXPECT_EQ(consolidator.getDeleteTypes(), rtfState == bodyWritten ? kHtmlBody : kHtmlBody | kRtfBody) << rtfState;
  }
}

TEST_F(ConsolidationThroughServer, AMissingRtfOutputIsRefusedAfterThePlainTextWasWritten) {
  BodiesConsolidator consolidator(client_);
  consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyUntouched, bodyWritten, bodyUntouched, 0));
  const ComPtr<IStream> plain = streamOf();
  consolidator.setHtmlIn(streamOf("<p>first</p>").get());
  consolidator.setPlainOut(plain.get());
  try {
    // The destination is 0x11, and the plain step runs to its end before the RTF step looks at its
    // slots. A caller must therefore not take the outputs as untouched after an error.
    consolidator.process(nullptr);
    ADD_FAILURE() << "no error without an RTF output";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
  }
  EXPECT_EQ(unitsOf(plain.get()), u"first");
}

TEST_F(ConsolidationThroughServer, ABrokenCompressedRtfFailsWithTheConversionsError) {
  const auto clock = std::make_shared<vesk::kernel::ManualClock>();
  // The override has to be in place before the worker starts, so that the pauses between attempts
  // run on the manual clock and cost no real time.
  const vesk::kernel::ClockOverride override(clock);
  const ComPtr<IStream> plain = streamOf();
  // The call blocks while the client pauses, so it runs on a thread of its own and leaves this one
  // free to move the clock. COM is set up per thread, hence the CoInitializeEx inside.
  auto done = std::async(std::launch::async, [&] {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // If process raised nothing, S_OK would be returned and the comparison with E_FAIL would fail.
    HRESULT hr = S_OK;
    {
      // The inner block ends the object, and with it the stream references in its slots, before
      // CoUninitialize closes COM on this thread.
      BodiesConsolidator consolidator(client_);
      consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(bodyUntouched, bodyUntouched, bodyWritten, 0));
      consolidator.setRtfIn(streamOf("no compressed RTF header here").get());
      consolidator.setPlainOut(plain.get());
      try {
        consolidator.process(nullptr);
      } catch (const HResultException& error) {
        hr = error.getHResult();
      }
    }
    CoUninitialize();
    return hr;
  });
  // The client pauses between its attempts; the clock passes each pause at once.
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    // The clock advances only once a waiter is there. An advance made before the client began its
    // pause could be used up without ending that pause.
    if (clock->awaitTimedWaiters(1, std::chrono::milliseconds(20))) clock->advance(5000);
  }
  // A worker that ran past the limit is reported here, ahead of get, which waits without one.
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), E_FAIL);
  EXPECT_EQ(bytesOf(plain.get()), "");
}

}  // namespace
