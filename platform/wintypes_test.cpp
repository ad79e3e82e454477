/*
 * Pins down the bit layouts of HRESULT and FILETIME, the per-thread last error with its errno
 * mapping, and the form of generated GUIDs.
 */
#include "platform/wintypes.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/guidgen.h"
#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

TEST(WinTypes, HResultHelpers) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  // 32 is 0x20; facility 7 shifted by 16 and the error bit make up the rest.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), static_cast<HRESULT>(0x80070020u));
  EXPECT_EQ(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), static_cast<HRESULT>(0x800706BAu));
  // E_FAIL is negative as a signed value, so it passes through without being wrapped again.
  EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)), E_FAIL);
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_EQ(MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x1000), VESK_E_DATABASE);
  EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), 0x57u);
  EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), 7u);
}

TEST(WinTypes, FileTimeSplits) {
  const FILETIME ft = int64ToFileTime(0x0123456789ABCDEFll);
  EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(fileTimeToInt64(ft), 0x0123456789ABCDEFll);
}

TEST(LastError, PerThreadAndFromErrno) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  // A new thread starts with its own zero; the code set above must survive in this one.
  std::thread([] { EXPECT_EQ(GetLastError(), ERROR_SUCCESS); }).join();
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win32ErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win32ErrorFromErrno(ENOSPC), ERROR_DISK_FULL);
  EXPECT_EQ(win32ErrorFromErrno(EEXIST), ERROR_ALREADY_EXISTS);
}

TEST(GuidGen, RandomVersionFour) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_NE(a, b);
  // The top four bits of Data3 hold the version, and the top two of Data4[0] the variant, binary
  // 10.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
