/*
 * Tests three helpers behind RichEdit streaming: the text limit of a control made for a given
 * input size, the rewriting of an RTF header in the stream-out callback, and the choice of
 * Office's RichEdit library. The first two tests pass their inputs directly to the helpers. The
 * third works through state outside the process's own objects, a registry value and an environment
 * variable, and its steps run in order, with each new value replacing the one before.
 */
#include "rtfwrapper/RichEditStreaming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/testing/RegistrySeed.h"
#include "platform/files/KnownFolders.h"
#include "platform/text/Utf.h"
#include "rtfwrapper/testing/RtfWrapperFixture.h"

namespace rtfWrapperTest {
namespace {

TEST(RichEditStreaming, OnlyAnInputAboveThirtyThousandBytesRaisesTheTextLimit) {
  struct Case {
    ULONGLONG size;
    LRESULT limit;
  };
  // The pair 30000 and 30001 pins the boundary: up to and including 30000 the limit stays at
  // 32767, and one byte more doubles the size, giving 60002.
  for (const Case& c : {Case{0, 32767}, Case{30000, 32767}, Case{30001, 60002}, Case{100000, 200000}}) {
    const std::unique_ptr<detail::RichEditWindow> control = detail::createRichEditControlForStreaming(c.size);
    ASSERT_NE(control->get(), nullptr);
    EXPECT_EQ(SendMessageW(control->get(), EM_GETLIMITTEXT, 0, 0), c.limit) << c.size;
  }
}

TEST(RichEditStreaming, FromTextGoesIntoTheFirstRtfHeaderOnly) {
  struct Case {
    const char* what;
    std::string chunk;
    bool insert;
    std::string written;
    bool stillSet;
  };
  const std::string header = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl}";
  // The word goes directly behind the code page and before the next control word, here \deff0. The
  // last three rows lack a place for it, so the bytes pass unchanged and the flag stays set.
  const std::vector<Case> cases = {
      {"the header", header, true, "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl}", false},
      {"not asked for", header, false, header, false},
      {"not an RTF header", "text {\\rtf1\\ansi\\ansicpg1252\\deff0", true, "text {\\rtf1\\ansi\\ansicpg1252\\deff0",
       true},
      {"no code page", "{\\rtf1\\ansi\\deff0 x", true, "{\\rtf1\\ansi\\deff0 x", true},
      {"nothing after the code page", "{\\rtf1\\ansi\\ansicpg1252 x}", true, "{\\rtf1\\ansi\\ansicpg1252 x}", true},
  };
  for (const Case& c : cases) {
    const ComPtr<IStream> out = streamOf("");
    detail::RichEditStreamContext context{out.get(), c.insert};
    // The callback takes a mutable byte pointer, while the case is const, so it works on a copy.
    std::string chunk = c.chunk;
    LONG done = -1;
    EXPECT_EQ(
        detail::richEditStreamOutCallback(reinterpret_cast<DWORD_PTR>(&context), reinterpret_cast<LPBYTE>(chunk.data()),
                                          static_cast<LONG>(chunk.size()), &done),
        0u)
        << c.what;
    // The count reported is that of the bytes received, even when ten more were written for the
    // inserted word. RichEdit compares it with what it passed in.
    EXPECT_EQ(done, static_cast<LONG>(chunk.size())) << c.what;
    EXPECT_EQ(bytesOf(out.get()), c.written) << c.what;
    EXPECT_EQ(context.insertFromText, c.stillSet) << c.what;
  }
}

class OfficeRichEditTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VESK_COMMON_FILES", "/opt/common files", 1); }
  // Unset again, so that later tests in this process do not see the folder.
  void TearDown() override { unsetenv("VESK_COMMON_FILES"); }

  static void curVer(DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(seed::value(HKEY_CLASSES_ROOT, L"Outlook.Application\\CurVer", L"", type, data), ERROR_SUCCESS);
  }
};

TEST_F(OfficeRichEditTest, TheMailClientsCopyIsNamedByItsCurrentVersion) {
  EXPECT_EQ(detail::officeRichEditLibraryPath(), L"") << "no key";
  // The digits behind the last dot pick the folder: "Outlook.Application.16" leads to Office16.
  curVer(REG_SZ, seed::utf16(L"Outlook.Application.16"));
  EXPECT_EQ(detail::officeRichEditLibraryPath(), L"/opt/common files/microsoft shared/Office16/Riched20.dll");
  curVer(REG_EXPAND_SZ, seed::utf16(L"Outlook.Application.15"));
  EXPECT_EQ(detail::officeRichEditLibraryPath(), L"/opt/common files/microsoft shared/Office15/Riched20.dll");

  // The 22 characters and their terminator take 46 bytes; the extra one makes 47, which is no
  // whole number of UTF-16 units.
  std::vector<BYTE> odd = seed::utf16(L"Outlook.Application.16");
  odd.push_back(0);
  const std::vector<BYTE> unterminated = seed::utf16(L"Outlook.Application.16", false);
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
  };
  // The registry still holds the valid version 15 at the start, so an empty path shows that each
  // bad value is refused and no earlier answer is reused.
  for (const Case& c : {Case{"no dot", REG_SZ, seed::utf16(L"Outlook")}, Case{"odd length", REG_SZ, odd},
                        Case{"unterminated", REG_SZ, unterminated}, Case{"a number", REG_DWORD, seed::dword(16)}}) {
    curVer(c.type, c.data);
    EXPECT_EQ(detail::officeRichEditLibraryPath(), L"") << c.what;
  }
}

}  // namespace
}  // namespace rtfWrapperTest
