/*
 * Checks the texts for Win32 and COM codes and the error code behind each kind of refusal. Most
 * lookups go through allocatedText, which also checks the reported length and frees the block.
 */
#include "platform/FormatMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

constexpr DWORD kSystemFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// The text FormatMessageW allocates for a code; `found` tells whether it has one.
std::u16string allocatedText(DWORD code, bool& found) {
  LPWSTR text = nullptr;
  // In this mode the buffer argument is the address of the pointer itself, cast to the declared
  // type; the size of 0 is ignored.
  const DWORD length = FormatMessageW(kSystemFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  found = length != 0;
  if (!found) {
    // A failed call must not have touched the pointer, so there is nothing to free.
    EXPECT_EQ(text, nullptr);
    return {};
  }
  std::u16string result(text);
  EXPECT_EQ(result.size(), length);
  // The text has been copied into `result` by now, so the block can go.
  EXPECT_EQ(LocalFree(text), nullptr);
  return result;
}

TEST(FormatMessage, TextsOfWin32AndComCodes) {
  bool found = false;
  const std::u16string denied = allocatedText(ERROR_ACCESS_DENIED, found);
  EXPECT_TRUE(found);
  EXPECT_FALSE(denied.empty());
  // A Win32 code wrapped in an HRESULT reads as the code itself.
  EXPECT_EQ(allocatedText(static_cast<DWORD>(E_ACCESSDENIED), found), denied);
  EXPECT_EQ(allocatedText(static_cast<DWORD>(E_OUTOFMEMORY), found), allocatedText(ERROR_OUTOFMEMORY, found));
  // S_OK is in the list because success has a text too; it is found as ERROR_SUCCESS, both being
  // 0.
  for (HRESULT hr : {E_FAIL, E_NOTIMPL, E_POINTER, STG_E_FILENOTFOUND, S_OK}) {
    EXPECT_FALSE(allocatedText(static_cast<DWORD>(hr), found).empty()) << std::hex << hr;
    EXPECT_TRUE(found);
  }
}

TEST(FormatMessage, CodesWithoutTextAndBadRequests) {
  bool found = true;
  for (HRESULT hr : {MAPI_E_NOT_FOUND, VESK_E_DATABASE, static_cast<HRESULT>(0x12345678)}) {
    allocatedText(static_cast<DWORD>(hr), found);
    EXPECT_FALSE(found) << std::hex << hr;
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  }
  char16_t buffer[64];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Three units cannot hold the text and its terminator.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 3, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The caller's buffer must receive the same text as the allocated block, with the length again
  // leaving out the terminator.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 64, nullptr);
  EXPECT_EQ(std::u16string(buffer), allocatedText(ERROR_ACCESS_DENIED, found));
  EXPECT_EQ(length, std::u16string(buffer).size());
}

}  // namespace
