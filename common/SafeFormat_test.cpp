#include "common/SafeFormat.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

namespace {

TEST(SafeFormat, FormatsDirectivesAsPresentation) {
  EXPECT_EQ(safeFormat(L"Bookmark %08x not found in bookmark table", std::uint32_t{171}),
            L"Bookmark 000000ab not found in bookmark table");
  EXPECT_EQ(safeFormat(L"[FTS] Indexed %1% items in the namespace %2%", 3, 7),
            L"[FTS] Indexed 3 items in the namespace 7");
  EXPECT_EQ(safeFormat(L"shouldAddRTFStream: Is unsaved %d Is New %d Is in outbox %d . Exiting ", true, false, true),
            L"shouldAddRTFStream: Is unsaved 1 Is New 0 Is in outbox 1 . Exiting ");
  EXPECT_EQ(safeFormat(L"%s|%s|%S", std::string("\xE9"), "\xE9", std::wstring(L"w")), L"\u00e9|\u00e9|w");
  // A narrow string object goes in as a C string, up to its first zero byte.
  const std::string withZero("ab\0cd", 5);
  EXPECT_EQ(safeFormat(L"[%s]", withZero), L"[ab]");
  EXPECT_EQ(safeFormat("[%1%]", withZero), L"[ab]");
  EXPECT_EQ(safeFormat("%x %d", std::int16_t{-1}, std::int64_t{-5}), L"ffff -5");
  EXPECT_EQ(safeFormat(L"%1% %2% %3% %4% %5% %6% %7% %8% %9%", 1, 2, 3, 4, 5, 6, 7, 8, 9), L"1 2 3 4 5 6 7 8 9");
}

TEST(SafeFormat, ErrorsBecomeTextsWithTheFormat) {
  EXPECT_EQ(safeFormat(L"%d and %d", 1), L"Internal error: Too few arguments passed: \"%d and %d\"");
  EXPECT_EQ(safeFormat(L"plain", 1), L"Internal error: Too many arguments passed: \"plain\"");
  EXPECT_EQ(safeFormat(static_cast<const wchar_t*>(nullptr), 1), L"Internal error: Too many arguments passed: \"\"");
  EXPECT_EQ(safeFormat(L"ends in %", 1), L"Internal error: Ill-formed format string passed: \"ends in %\"");
  EXPECT_EQ(safeFormat("narrow %d %d", 1), L"Internal error: Too few arguments passed: \"narrow %d %d\"");
}

struct ThrowsOnOutput {};
std::wostream& operator<<(std::wostream&, const ThrowsOnOutput&) { throw std::runtime_error("boom"); }

TEST(SafeFormat, OtherExceptionsAndOutOfRange) {
  EXPECT_EQ(safeFormat(L"%s", ThrowsOnOutput{}), L"Internal error: Unknown exception occurred: \"%s\"");
  boost::wformat probe(L"%1%");
  EXPECT_THROW(probe.modify_item(5, boost::io::group()), boost::io::out_of_range);
}

TEST(SafeFormat, NoArgumentsReturnsFormatAsIs) {
  EXPECT_EQ(safeFormat("100%% sure %1%"), L"100%% sure %1%");
  EXPECT_EQ(safeFormat("100%% sure %d", 5), L"100% sure 5");
  EXPECT_EQ(safeFormat(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(narrowFormatToWString(nullptr), L"");
  EXPECT_EQ(narrowFormatToWString("\xE9%d"), L"\u00e9%d");
}

std::wstring raisedText(const std::function<void()>& raise, HRESULT& hr) {
  try {
    raise();
  } catch (const HResultException& e) {
    hr = e.getHResult();
    const std::wstring message = e.message();
    const auto cut = message.find(L": ", message.find(L'\n'));
    return cut == std::wstring::npos ? std::wstring() : message.substr(cut + 2);
  }
  return L"not raised";
}

TEST(RaiseFormatted, BuildsTheMessageOrANoteAboutTheFormat) {
  HRESULT hr = 0;
  EXPECT_EQ(raisedText([] { VESK_HERE("T::f").raiseFormatted(E_FAIL, "Asked for %u properties, got %u", 3u, 2u); }, hr),
            L"Asked for 3 properties, got 2");
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(raisedText([] { VESK_HERE("T::f").raiseFormatted(E_ABORT, "Asked for %u properties, got %u", 3u); }, hr),
            L"Wrongly formatted exception message: boost::too_few_args: format-string referred to more arguments "
            L"than were passed");
  EXPECT_EQ(hr, E_ABORT);
  EXPECT_EQ(raisedText([] { VESK_HERE("T::f").raiseFormatted(E_ABORT, "none", 3u); }, hr),
            L"Wrongly formatted exception message: boost::too_many_args: format-string referred to fewer arguments "
            L"than were passed");
  EXPECT_EQ(raisedText([] { VESK_HERE("T::f").raiseFormatted(E_POINTER, static_cast<const char*>(nullptr), 1); }, hr),
            L"");
  EXPECT_EQ(hr, E_POINTER);
  EXPECT_EQ(raisedText([] { VESK_HERE("T::f").raiseFormatted(E_FAIL, "%s", std::string("\xE9")); }, hr), L"\u00e9");
}

TEST(RaiseFormatted, IllFormedFormatEscapesAsBoostError) {
  EXPECT_THROW(VESK_HERE("T::f").raiseFormatted(E_FAIL, "ends in %", 1), boost::io::bad_format_string);
}

TEST(RaiseFormatted, SeverityVariantCarriesSeverity) {
  try {
    VESK_HERE_SEVERITY("T::f", 3).raiseFormatted(E_FAIL, "%d", 1);
  } catch (const SeverityHResultException& e) {
    EXPECT_EQ(e.severity(), 3);
    return;
  }
  FAIL();
}

}  // namespace
