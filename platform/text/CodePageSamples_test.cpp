// Every code page the system converts that Python has a codec for, checked on a sample of
// its characters against the text Windows gives for them (the committed table written by
// scripts/code-page-tables.py), both ways where the code page has one byte form for each.

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "platform/text/CodePages.h"

namespace {

struct Sample {
  template <std::size_t B, std::size_t T>
  Sample(UINT page, const char (&b)[B], const char16_t (&t)[T]) : codePage(page), bytes(b, B - 1), text(t, T - 1) {}

  UINT codePage;
  std::string_view bytes;
  std::u16string_view text;
};

const Sample kSamples[] = {
#include "platform/text/testing/CodePageSamples.inc"
};

// The first place two texts differ, for the failure message.
std::size_t firstDifference(std::u16string_view a, std::u16string_view b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return at;
}

TEST(CodePageSamples, EachCodePageDecodesItsSampleAsWindowsDoes) {
  for (const Sample& sample : kSamples) {
    const auto decoded = codePageToUtf16(sample.codePage, sample.bytes, MB_ERR_INVALID_CHARS);
    ASSERT_TRUE(decoded) << sample.codePage;
    const std::size_t at = firstDifference(*decoded, sample.text);
    EXPECT_EQ(at, sample.text.size()) << "code page " << sample.codePage << ": unit " << at << " is "
                                      << (at < decoded->size() ? int((*decoded)[at]) : -1) << ", Windows gives "
                                      << (at < sample.text.size() ? int(sample.text[at]) : -1);
    EXPECT_EQ(decoded->size(), sample.text.size()) << sample.codePage;
  }
}

// Single-byte samples list each byte once; where no two bytes give the same character,
// the text encodes back to them.
TEST(CodePageSamples, SingleByteCodePagesEncodeTheirCharactersBack) {
  for (const Sample& sample : kSamples) {
    if (sample.bytes.size() != sample.text.size()) continue;
    const std::u16string_view text = sample.text;
    bool unique = true;
    for (std::size_t i = 0; i < text.size() && unique; ++i) unique = text.find(text[i], i + 1) == text.npos;
    if (!unique) continue;
    const auto encoded = utf16ToCodePage(sample.codePage, text);
    ASSERT_TRUE(encoded) << sample.codePage;
    EXPECT_EQ(*encoded, sample.bytes) << sample.codePage;
  }
}

TEST(CodePageSamples, TheTableCoversTheCodePagesWhoseTablesWereMended) {
  for (const UINT codePage : {720u, 875u, 1026u, 10000u, 10079u, 1361u, 50225u}) {
    bool found = false;
    for (const Sample& sample : kSamples) found = found || sample.codePage == codePage;
    EXPECT_TRUE(found) << codePage;
    EXPECT_TRUE(IsValidCodePage(codePage)) << codePage;
  }
  EXPECT_EQ(*codePageToUtf16(10079, "\xD0\xD1"), u"\u2013\u2014");
}

}  // namespace
