/*
 * Checks the contents and memory layout of BSTRs, then null texts and lengths too large for the
 * prefix. The texts are held by owners that free them with SysFreeString.
 */
#include "platform/com/Bstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct BstrFree {
  void operator()(OLECHAR* text) const noexcept { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

// Reads the length straight from the four bytes before the text, so the layout is checked apart
// from SysStringLen.
std::uint32_t bytePrefix(BSTR text) {
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - 4, sizeof bytes);
  return bytes;
}

TEST(Bstr, CopiesWithLengthPrefixAndTerminator) {
  struct Case {
    Bstr text;
    std::u16string expected;
  } cases[] = {
      {Bstr(SysAllocString(u"h\u00E9llo \U0001F600")), u"h\u00E9llo \U0001F600"},
      {Bstr(SysAllocString(u"")), u""},
      {Bstr(SysAllocStringLen(u"a\0b", 3)), std::u16string(u"a\0b", 3)},  // zero units kept
      {Bstr(SysAllocStringLen(u"abcdef", 2)), u"ab"},
      {Bstr(SysAllocStringLen(nullptr, 3)), std::u16string(3, u'\0')},
  };
  // Lengths are in UTF-16 units: the emoji in the first text is a surrogate pair, so that text has
  // 8 units and a prefix of 16.
  for (const auto& c : cases) {
    ASSERT_NE(c.text, nullptr);
    EXPECT_EQ(SysStringLen(c.text.get()), c.expected.size());
    EXPECT_EQ(bytePrefix(c.text.get()), c.expected.size() * 2);
    EXPECT_EQ(std::u16string(c.text.get(), SysStringLen(c.text.get())), c.expected);
    // The unit after the text is not part of the length but must be there and be zero.
    EXPECT_EQ(c.text.get()[c.expected.size()], u'\0');
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.text.get()) % 8, 0u);
  }
}

TEST(Bstr, NullAndLengthsBeyondThePrefix) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // Their byte counts do not fit 32 bits; computed in 32 bits they would wrap to a short block.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  // Refused by its length alone, before the much shorter source could be read.
  EXPECT_EQ(SysAllocStringLen(u"x", 0xFFFFFFFFu), nullptr);
}

}  // namespace
