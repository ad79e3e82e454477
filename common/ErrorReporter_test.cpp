/*
 * Checks the round trip from setLastError to getLastError: how context and text are joined, that
 * the codes come back unchanged, when a system text is present, and how long an entry lives. Each
 * test has its own reporter, so no entry carries over from one to another. Records are fetched
 * through a helper that takes ownership, which leaves the tests without cleanup code.
 */
#include "common/ErrorReporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/FormatMessage.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"

namespace {

struct DbErrorFree {
  void operator()(_DbError* record) const noexcept { freeDbError(record); }
};
using DbErrorPtr = std::unique_ptr<_DbError, DbErrorFree>;

DbErrorPtr fetch(ErrorReporter& reporter, HRESULT hr) {
  _DbError* record = reinterpret_cast<_DbError*>(0x1);  // must be overwritten
  EXPECT_EQ(reporter.getLastError(hr, &record), S_OK);
  return DbErrorPtr(record);
}

// The length comes from the BSTR itself and not from a search for the terminator, so characters
// behind an embedded null would also count in a comparison.
std::u16string textOf(BSTR text) { return std::u16string(text, SysStringLen(text)); }

// Asks the system directly, as the independent expectation for `systemMessage`. A code without a
// text gives length 0 and so an empty string.
std::u16string systemText(HRESULT hr) {
  char16_t buffer[256];
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(hr), 0, buffer, 256, nullptr);
  return std::u16string(buffer, length);
}

// All errors are stored before the first is fetched, which shows that entries of different codes
// do not disturb each other. The HRESULTs in the table must therefore differ, as a repeated one
// would replace the earlier row. The last row shows that a null text still gets its prefix: "f: ".
TEST(ErrorReporter, StoresTextWithContextAndCodes) {
  struct Case {
    HRESULT hr;
    const char* context;
    const wchar_t* text;
    LONG sqlCode;
    LONG engineCode;
    std::u16string message;
  } cases[] = {
      {E_ACCESSDENIED, "Folder::open", L"no rights", 0, 0, u"Folder::open: no rights"},
      {VESK_E_DB_SQL_ERROR, nullptr, L"deadlock \u00E9", -913, 335544336, u"deadlock \u00E9"},
      {E_FAIL, "Caf\xC3\xA9::run", L"x", 0, 0, u"Caf\u00E9::run: x"},  // context read as UTF-8
      {E_NOTIMPL, "f", nullptr, 0, 0, u"f: "},
  };
  ErrorReporter reporter;
  for (const auto& c : cases) EXPECT_EQ(reporter.setLastError(c.hr, c.context, c.text, c.sqlCode, c.engineCode), S_OK);
  for (const auto& c : cases) {
    const DbErrorPtr record = fetch(reporter, c.hr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->hr, c.hr);
    EXPECT_EQ(record->sqlCode, c.sqlCode);
    EXPECT_EQ(record->engineCode, c.engineCode);
    EXPECT_EQ(textOf(record->message), c.message);
  }
}

TEST(ErrorReporter, SystemMessageOnlyForCodesTheSystemKnows) {
  ErrorReporter reporter;
  reporter.setLastError(E_ACCESSDENIED, nullptr, L"a");
  reporter.setLastError(VESK_E_DATABASE, nullptr, L"b");
  const DbErrorPtr known = fetch(reporter, E_ACCESSDENIED);
  ASSERT_NE(known->systemMessage, nullptr);
  EXPECT_EQ(textOf(known->systemMessage), systemText(E_ACCESSDENIED));
  EXPECT_EQ(fetch(reporter, VESK_E_DATABASE)->systemMessage, nullptr);
}

TEST(ErrorReporter, LaterErrorReplacesAndEntriesStay) {
  ErrorReporter reporter;
  EXPECT_EQ(fetch(reporter, E_FAIL), nullptr);
  reporter.setLastError(E_FAIL, nullptr, L"first", 1, 2);
  reporter.setLastError(E_FAIL, nullptr, L"second", 3, 4);
  // The second round proves that fetching does not consume the entry.
  for (int round = 0; round < 2; ++round) {
    const DbErrorPtr record = fetch(reporter, E_FAIL);
    EXPECT_EQ(textOf(record->message), u"second");
    EXPECT_EQ(record->sqlCode, 3);
    EXPECT_EQ(record->engineCode, 4);
  }
  EXPECT_EQ(fetch(reporter, E_NOTIMPL), nullptr);
  EXPECT_EQ(reporter.getLastError(E_FAIL, nullptr), E_POINTER);
}

}  // namespace
