/*
 * Checks the adapter against a client that records its calls. One test drives a whole
 * consolidation after its adapter is gone; the other sends HTML directly and then tries each null
 * stream in turn. The recording client writes its input back as compressed(...), so the output
 * shows which bytes reached it.
 */
#include "dbserver/props/BodyConversionAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bodies/testing/BodyTesting.h"
#include "bodies/testing/RecordingRtfClient.h"
#include "common/HResultException.h"

using bodiesTest::bytesOf;
using bodiesTest::RecordingRtfClient;
using bodiesTest::streamOf;
using bodiesTest::unitsOf;

TEST(BodyConversionAdapter, ConsolidatesThroughTheBodiesLibraryAndKeepsItsClient) {
  auto client = std::make_shared<RecordingRtfClient>();
  std::unique_ptr<IBodiesConsolidation> consolidation;
  {
    // The adapter ends with this block, so every later call must work without it.
    BodyConversionAdapter adapter(client);
    consolidation = adapter.makeConsolidation();
  }
  consolidation->setChangedTypes(makeChangedBodyTypes(0, 1, 0, 0));
  EXPECT_EQ(consolidation->getSourceTypes(), 0x4u);
  EXPECT_EQ(consolidation->getDestinationTypes(), 0x11u);
  EXPECT_EQ(consolidation->getDeleteTypes(), 0u);

  // Byte 0xC0 is U+0410 in code page 1251, so the plain text expected below shows that the given
  // code page was used.
  const ComPtr<IStream> html = streamOf("<p>\xC0</p>");
  const ComPtr<IStream> plain = streamOf();
  const ComPtr<IStream> rtf = streamOf();
  consolidation->setHtmlIn(html.get());
  consolidation->setPlainOut(plain.get());
  consolidation->setRtfOut(rtf.get());
  consolidation->setCodePage(1251);
  consolidation->setCodePageVerified(true);
  consolidation->process(nullptr);

  EXPECT_EQ(unitsOf(plain.get()), u"\u0410");
  // Only the RTF output went through the client; the plain text was made without a call to it.
  ASSERT_EQ(client->names(), std::vector<std::string>{"htmlToCompressedRtf"});
  EXPECT_EQ(client->calls[0].codePage, 1251u);
  EXPECT_EQ(bytesOf(rtf.get()), "compressed(<p>\xC0</p>)");
}

TEST(BodyConversionAdapter, HtmlToCompressedRtfGoesToTheClientAndRefusesNullStreams) {
  auto client = std::make_shared<RecordingRtfClient>();
  BodyConversionAdapter adapter(client);
  const ComPtr<IStream> html = streamOf("<b>x</b>");
  const ComPtr<IStream> out = streamOf();
  adapter.htmlToCompressedRtf(html.get(), out.get(), 65001, false, nullptr);
  EXPECT_EQ(bytesOf(out.get()), "compressed(<b>x</b>)");
  EXPECT_EQ(client->calls.at(0).codePage, 65001u);

  for (auto [in, to] : {std::pair<IStream*, IStream*>{nullptr, out.get()}, {html.get(), nullptr}}) {
    try {
      adapter.htmlToCompressedRtf(in, to, 1252, false, nullptr);
      ADD_FAILURE() << "a null stream was taken";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), E_INVALIDARG);
    }
  }
  // Still the one call from the start of the test: both null cases were refused before the client
  // was reached.
  EXPECT_EQ(client->calls.size(), 1u);
  EXPECT_THROW(BodyConversionAdapter(nullptr), HResultException);
}
