/*
 * Checks the consolidator without a conversion server: a recording client stands in for the RTF
 * conversions and logs its calls in order with their streams, flags and code pages. The tests
 * first pin down how a changed mask turns into the source, destination and delete masks, then how
 * process acts on them. Plain text from HTML does not go through the client, so it shows only in
 * the output stream, while RTF steps show in the call log as well. The last tests cover errors and
 * the stream references held by the slots.
 */
#include "bodies/BodiesConsolidator.h"

#include <gtest/gtest.h>

#include "bodies/testing/BodyTesting.h"
#include "bodies/testing/RecordingRtfClient.h"
#include "platform/text/CodePages.h"

namespace {

using bodiesTest::bytesOf;
using bodiesTest::RecordingRtfClient;
using bodiesTest::streamOf;
using bodiesTest::unitsOf;

// The first three fields are states from 0 to 2, the last three are masks of written bits. The row
// {0, 1, 0, 0x04, 0x11, 0x00} reads: HTML written alone is the source, plain text (0x01) and RTF
// (0x10) are made from it, and nothing is deleted.
struct MaskRow {
  std::uint32_t plain, html, rtf;
  std::uint32_t source, destination, toDelete;
};

// Every combination of the states (0 untouched, 1 written, 2 deleted) of plain, HTML
// and RTF. Plain text is made only when there is a source; plain written alone deletes
// both the HTML and the RTF body.
const MaskRow kMaskRows[] = {
    {0, 0, 0, 0x00, 0x00, 0x00}, {0, 0, 1, 0x10, 0x01, 0x04}, {0, 0, 2, 0x00, 0x00, 0x00}, {0, 1, 0, 0x04, 0x11, 0x00},
    {0, 1, 1, 0x04, 0x01, 0x00}, {0, 1, 2, 0x04, 0x11, 0x00}, {0, 2, 0, 0x00, 0x00, 0x00}, {0, 2, 1, 0x10, 0x01, 0x04},
    {0, 2, 2, 0x00, 0x00, 0x00}, {1, 0, 0, 0x00, 0x00, 0x14}, {1, 0, 1, 0x00, 0x00, 0x04}, {1, 0, 2, 0x00, 0x00, 0x14},
    {1, 1, 0, 0x04, 0x10, 0x00}, {1, 1, 1, 0x00, 0x00, 0x00}, {1, 1, 2, 0x04, 0x10, 0x00}, {1, 2, 0, 0x00, 0x00, 0x14},
    {1, 2, 1, 0x00, 0x00, 0x04}, {1, 2, 2, 0x00, 0x00, 0x14}, {2, 0, 0, 0x00, 0x00, 0x00}, {2, 0, 1, 0x10, 0x00, 0x04},
    {2, 0, 2, 0x00, 0x00, 0x00}, {2, 1, 0, 0x04, 0x10, 0x00}, {2, 1, 1, 0x04, 0x00, 0x00}, {2, 1, 2, 0x04, 0x10, 0x00},
    {2, 2, 0, 0x00, 0x00, 0x00}, {2, 2, 1, 0x10, 0x00, 0x04}, {2, 2, 2, 0x00, 0x00, 0x00},
};

TEST(BodiesConsolidator, DerivesTheMasksOfEveryCombination) {
  RecordingRtfClient client;
  for (const MaskRow& row : kMaskRows) {
    // The fourth kind's bits are carried and read by no rule.
    for (std::uint32_t fourth = 0; fourth <= 2; ++fourth) {
      // For the states 2, 0, 1 the mask is 0x02 | 0x10 = 0x12. RTF is the source, but a deleted
      // plain body counts as touched and is not made again, so the destination is 0 and only HTML
      // (0x04) is deleted.
      const std::uint32_t mask = BodiesConsolidator::makeChangedTypes(row.plain, row.html, row.rtf, fourth);
      BodiesConsolidator consolidator(client);
      consolidator.setChangedTypes(mask);
      // The label lists the four states as digits, for example "states 2010", so a failure names
      // its combination.
      const std::string where = "states " + std::to_string(row.plain) + std::to_string(row.html) +
                                std::to_string(row.rtf) + std::to_string(fourth);
      EXPECT_EQ(consolidator.getSourceTypes(), row.source) << where;
      EXPECT_EQ(consolidator.getDestinationTypes(), row.destination) << where;
      EXPECT_EQ(consolidator.getDeleteTypes(), row.toDelete) << where;
    }
  }
}

TEST(BodiesConsolidator, ChangedMaskHasTwoBitsPerKind) {
  EXPECT_EQ(BodiesConsolidator::makeChangedTypes(1, 0, 0, 0), 0x01u);
  // Deleted sets the high bit of each pair: 0x02 + 0x08 + 0x20 + 0x80 = 0xAA.
  EXPECT_EQ(BodiesConsolidator::makeChangedTypes(2, 2, 2, 2), 0xAAu);
  EXPECT_EQ(BodiesConsolidator::makeChangedTypes(1, 1, 1, 1), 0x55u);
  EXPECT_EQ(BodiesConsolidator::makeChangedTypes(0, 2, 1, 0), 0x18u);
  // The states are compared as whole values, not as bits. 3 is therefore not "written and
  // deleted": it sets nothing, 7 sets nothing, and only the RTF bit is left.
  EXPECT_EQ(BodiesConsolidator::makeChangedTypes(3, 7, 1, 0), 0x10u);
}

TEST(BodiesConsolidator, MaskAbove255IsRefusedAndChangesNothing) {
  RecordingRtfClient client;
  BodiesConsolidator consolidator(client);
  // Gives the object known masks, so that the checks after the refused call can tell kept values
  // from cleared ones.
  consolidator.setChangedTypes(0x04);
  try {
    consolidator.setChangedTypes(256);
    ADD_FAILURE() << "no error";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
  }
  EXPECT_EQ(consolidator.getSourceTypes(), 0x04u);
  EXPECT_EQ(consolidator.getDestinationTypes(), 0x11u);
  // The largest accepted mask has both bits of each kind set. A kind with its deleted bit set
  // cannot be the source, plain text is touched, and the RTF written bit rules out making RTF, so
  // the destination is 0.
  consolidator.setChangedTypes(255);
  EXPECT_EQ(consolidator.getDestinationTypes(), 0u);
}

TEST(BodiesConsolidator, HtmlSourceMakesPlainTextAndCompressedRtf) {
  RecordingRtfClient client;
  BodiesConsolidator consolidator(client);
  consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(0, 1, 0, 0));
  // The byte 0xC0 is U+0410 in code page 1251 but another letter in 1252, so the plain text check
  // also proves that the code page set below is used.
  const ComPtr<IStream> html = streamOf("<title>x</title><p>\xC0</p>");
  const ComPtr<IStream> plain = streamOf();
  const ComPtr<IStream> rtf = streamOf();
  consolidator.setHtmlIn(html.get());
  consolidator.setPlainOut(plain.get());
  consolidator.setRtfOut(rtf.get());
  consolidator.setCodePage(1251);
  consolidator.setCodePageVerified(true);
  // The pieces are joined in call order and given to the plain text conversion; for this HTML the
  // subject leaves no trace in the output.
  consolidator.appendSubject(L"Sub");
  consolidator.appendSubject(L"ject");
  consolidator.process(nullptr);

  EXPECT_EQ(unitsOf(plain.get()), u"\u0410");
  ASSERT_EQ(client.names(), std::vector<std::string>{"htmlToCompressedRtf"});
  EXPECT_EQ(client.calls[0].codePage, 1251u);
  EXPECT_EQ(client.calls[0].in, html.get());
  // Both steps read the same HTML stream, the plain conversion first. The RTF step still gets the
  // HTML from its first tag.
  EXPECT_EQ(bytesOf(rtf.get()), "compressed(<title>x</title><p>\xC0</p>)");
}

TEST(BodiesConsolidator, RtfSourceIsDecompressedWithTheAnsiCodePageThenConverted) {
  // The ANSI code page is shared by the whole process, so it is saved here and put back before the
  // first ASSERT_EQ on the results, which could leave the test early.
  const UINT ansi = GetACP();
  ASSERT_TRUE(setAnsiCodePage(1250));
  RecordingRtfClient client;
  BodiesConsolidator consolidator(client);
  consolidator.setChangedTypes(BodiesConsolidator::makeChangedTypes(0, 0, 1, 0));
  const ComPtr<IStream> rtfIn = streamOf("packed");
  const ComPtr<IStream> plain = streamOf();
  consolidator.setRtfIn(rtfIn.get());
  consolidator.setPlainOut(plain.get());
  // Differs from the ANSI page 1250, so the recorded code page tells which of the two process
  // handed over.
  consolidator.setCodePage(1251);
  consolidator.process(nullptr);
  setAnsiCodePage(ansi);

  ASSERT_EQ(client.names(), (std::vector<std::string>{"wrapCompressedRtf", "rtfToUnicode"}));
  EXPECT_EQ(client.calls[0].codePage, 1250u);
  EXPECT_EQ(client.calls[0].flags, 0u);
  EXPECT_EQ(client.calls[0].in, rtfIn.get());
  // The stream between the two calls is created by process: what the first call writes is what the
  // second reads, and the caller's output is touched only by the second.
  EXPECT_EQ(client.calls[1].in, client.calls[0].out);
  EXPECT_EQ(client.calls[1].out, plain.get());
  EXPECT_EQ(unitsOf(plain.get()), u"text(rtf(packed))");
}

TEST(BodiesConsolidator, NothingIsConvertedWithoutDestinations) {
  // These are nothing changed, plain written, HTML deleted, RTF deleted, all three written, and
  // the two bits of the fourth kind. Each gives an empty destination, so the missing inputs raise
  // nothing.
  for (const std::uint32_t mask : {0x00u, 0x01u, 0x08u, 0x20u, 0x15u, 0x40u, 0x80u}) {
    RecordingRtfClient client;
    BodiesConsolidator consolidator(client);
    consolidator.setChangedTypes(mask);
    const ComPtr<IStream> plain = streamOf(u"old plain");
    consolidator.setPlainOut(plain.get());
    consolidator.process(nullptr);
    EXPECT_TRUE(client.calls.empty()) << mask;
    EXPECT_EQ(unitsOf(plain.get()), u"old plain") << mask;
  }
}

TEST(BodiesConsolidator, MissingSlotIsRefusedAfterEarlierOutputs) {
  {
    // Plain text is written, then the RTF step lacks its output.
    RecordingRtfClient client;
    BodiesConsolidator consolidator(client);
    consolidator.setChangedTypes(0x04);
    const ComPtr<IStream> plain = streamOf();
    consolidator.setHtmlIn(streamOf("<b>text</b>").get());
    consolidator.setPlainOut(plain.get());
    EXPECT_THROW(consolidator.process(nullptr), HResultException);
    EXPECT_EQ(unitsOf(plain.get()), u"text");
    EXPECT_TRUE(client.calls.empty());
  }
  // A changed mask and the slots that are filled for it; a slot marked false stays empty.
  struct Missing {
    std::uint32_t mask;
    bool plainOut, htmlIn, rtfIn, rtfOut;
  };
  // Mask 0x04 lacks first the plain output, then the HTML; 0x10 lacks the RTF input. Mask 0x05
  // skips the plain step and needs just the HTML and the RTF output, each missing in turn.
  for (const Missing& m : {Missing{0x04, false, true, false, true}, Missing{0x04, true, false, false, true},
                           Missing{0x10, true, false, false, false}, Missing{0x05, false, false, false, true},
                           Missing{0x05, false, true, false, false}}) {
    RecordingRtfClient client;
    BodiesConsolidator consolidator(client);
    consolidator.setChangedTypes(m.mask);
    // One stream can fill every slot because each row fails at a slot check, before a conversion
    // would read or write it.
    const ComPtr<IStream> stream = streamOf("x");
    if (m.plainOut) consolidator.setPlainOut(stream.get());
    if (m.htmlIn) consolidator.setHtmlIn(stream.get());
    if (m.rtfIn) consolidator.setRtfIn(stream.get());
    if (m.rtfOut) consolidator.setRtfOut(stream.get());
    try {
      consolidator.process(nullptr);
      ADD_FAILURE() << "no error for " << m.mask;
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), E_INVALIDARG);
    }
    EXPECT_TRUE(client.calls.empty());
  }
}

TEST(BodiesConsolidator, ConversionFailuresPassUp) {
  for (const char* failing : {"wrapCompressedRtf", "rtfToUnicode", "htmlToCompressedRtf"}) {
    RecordingRtfClient client;
    client.failing = failing;
    BodiesConsolidator consolidator(client);
    const bool fromRtf = std::string(failing) != "htmlToCompressedRtf";
    // 0x10 leads through both RTF reading calls. 0x05 leaves plain text alone, so the HTML to RTF
    // call is the only step and the only one that can fail.
    consolidator.setChangedTypes(fromRtf ? 0x10 : 0x05);
    const ComPtr<IStream> stream = streamOf("x");
    consolidator.setRtfIn(stream.get());
    consolidator.setHtmlIn(stream.get());
    // The temporary pointer ends with the statement; the stream lives on through the reference the
    // slot took.
    consolidator.setPlainOut(streamOf().get());
    consolidator.setRtfOut(streamOf().get());
    try {
      consolidator.process(nullptr);
      ADD_FAILURE() << "no error from " << failing;
    } catch (const HResultException& error) {
      // E_FAIL comes from the client, whereas an empty slot would give E_INVALIDARG, so the code
      // shows which of the two stopped process.
      EXPECT_EQ(error.getHResult(), E_FAIL) << failing;
    }
  }
}

TEST(BodiesConsolidator, SlotsKeepOneReferenceEach) {
  RecordingRtfClient client;
  const ComPtr<IStream> first = streamOf("a");
  const ComPtr<IStream> second = streamOf("b");
  // COM offers no call that only reads the count. Release returns the count that remains, so a
  // matched AddRef and Release report it and leave it as it was.
  const auto references = [](IStream* stream) {
    stream->AddRef();
    return stream->Release();
  };
  const ULONG base = references(first.get());
  {
    BodiesConsolidator consolidator(client);
    consolidator.setHtmlIn(first.get());
    consolidator.setHtmlIn(first.get());
    // Setting the same stream twice adds one reference, not two, because setSlot skips a stream it
    // already holds.
    EXPECT_EQ(references(first.get()), base + 1);
    consolidator.setHtmlIn(second.get());
    EXPECT_EQ(references(first.get()), base);
    EXPECT_EQ(consolidator.getHtmlIn().get(), second.get());
    consolidator.setRtfOut(first.get());
    consolidator.setHtmlOut(first.get());
    // The count is per slot, not per object: the RTF and the HTML output each hold the stream,
    // which gives two.
    EXPECT_EQ(references(first.get()), base + 2);
    EXPECT_EQ(consolidator.getHtmlOut().get(), first.get());
    EXPECT_EQ(consolidator.getPlainOut().get(), nullptr);
  }
  // The end of the object releases both references, so the count is back where it began.
  EXPECT_EQ(references(first.get()), base);
}

}  // namespace
