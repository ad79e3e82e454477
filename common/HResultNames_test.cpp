/*
 * Compares the rendered text with the name table itself, with a few literal examples, and with
 * results produced by several threads at once.
 */
#include "common/HResultNames.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>
#include <set>
#include <thread>
#include <vector>

#include "platform/hresults.h"

namespace {

TEST(HResultNames, EveryTableCodeRendersWithItsName) {
  std::set<HRESULT> codes;
  for (const HResultName& entry : hresultNameTable()) {
    // insert reports false for a code already seen, which exposes a duplicate that the lookup map
    // would silently drop.
    EXPECT_TRUE(codes.insert(entry.code).second) << entry.name;
    EXPECT_EQ(hresultToString(entry.code),
              (boost::format("0x%08x %s") % static_cast<std::uint32_t>(entry.code) % entry.name).str());
  }
  // Adding or removing a table entry means changing this count too.
  EXPECT_EQ(codes.size(), 273u);
}

TEST(HResultNames, KnownAndUnknownCodes) {
  EXPECT_EQ(hresultToString(S_OK), "0x00000000 S_OK");
  EXPECT_EQ(hresultToString(VESK_W_DB_SQL_ERROR), "0x00041001 VESK_W_DB_SQL_ERROR");
  EXPECT_EQ(hresultToString(E_INVALIDARG), "0x80070057 E_INVALIDARG");
  // Win32 error 32 is 0x20, which the macro places under 0x8007.
  EXPECT_EQ(hresultToString(HRESULT_FROM_WIN32(32)), "0x80070020 ERROR_SHARING_VIOLATION");
  EXPECT_EQ(hresultToString(0x12345678), "0x12345678");
  EXPECT_EQ(hresultToWString(MAPI_E_NOT_FOUND), L"0x8004010f MAPI_E_NOT_FOUND");
}

TEST(HResultNames, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and nothing reallocates;
  // the results are read only after the joins.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&results, i] { results[i] = hresultToString(E_FAIL); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "0x80004005 E_FAIL");
}

}  // namespace
