/*
 * Checks the slot's promises with real loads and unloads: an Outlook library already in the
 * process is reused, racing threads settle on one handle, and a failed search is repeated on the
 * next call. The searches are lambdas that count their calls, and the last two tests go through
 * RtfServerMapi to show how its entry points follow the slot.
 */
#include "mapiloader/MapiModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "mapiloader/RtfServerMapi.h"
#include "mapiloader/testing/LoaderFixture.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"

namespace {

using vesk::testing::LoaderFixture;

class MapiModule : public LoaderFixture {};

TEST_F(MapiModule, AnOutlookLibraryAlreadyLoadedIsTakenWithoutASearch) {
  HMODULE outlook = LoadLibraryW(place("Outlook/olmapi32.dll").c_str());
  ASSERT_NE(outlook, nullptr);
  int searches = 0;
  {
    mapiLoader::MapiModuleSlot slot([&] {
      ++searches;
      return static_cast<HMODULE>(nullptr);
    });
    EXPECT_EQ(slot.get(), outlook);
    EXPECT_EQ(slot.get(), outlook);
    // The second get() returns at the published check, before the number is raised.
    EXPECT_EQ(slot.sequence(), 1u);
  }
  EXPECT_EQ(searches, 0);
  // The slot took a reference of its own and gave it back: the library stays loaded.
  EXPECT_EQ(GetModuleHandleW(L"OLMAPI32.DLL"), outlook);
  // This is the last reference; had the slot kept one, the module would still be found below.
  FreeLibrary(outlook);
  EXPECT_EQ(GetModuleHandleW(L"olmapi32.dll"), nullptr);
}

TEST_F(MapiModule, RacingSearchesPublishOneModuleAndFreeTheLosersHandle) {
  const std::wstring path = place("racing/mapi-racing.so");
  // Holds each search until the other has begun, so neither thread can publish while the other
  // might still find the module and skip its search.
  std::latch bothSearching(2);
  std::atomic<int> searches{0};
  HMODULE seen[2] = {};
  {
    mapiLoader::MapiModuleSlot slot([&] {
      ++searches;
      bothSearching.arrive_and_wait();
      return LoadLibraryW(path.c_str());
    });
    std::thread first([&] { seen[0] = slot.get(); });
    std::thread second([&] { seen[1] = slot.get(); });
    first.join();
    second.join();
    EXPECT_EQ(searches.load(), 2);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(slot.published(), seen[0]);
    EXPECT_EQ(slot.sequence(), 2u);  // both searches ended in a publish attempt
  }
  // Two loads, the loser's freed at once and the winner's by the slot: unloaded.
  EXPECT_EQ(GetModuleHandleW(L"mapi-racing.so"), nullptr);
}

TEST_F(MapiModule, NothingFoundFailsEveryEntryPointAndSearchesAgain) {
  int searches = 0;
  mapiLoader::MapiModuleSlot slot([&] {
    ++searches;
    return static_cast<HMODULE>(nullptr);
  });
  mapiLoader::RtfServerMapi mapi(slot);
  ComPtr<IStream> wrapper;
  const RTF_WCSINFO info{sizeof(RTF_WCSINFO), 0, 1252, 1252};
  RTF_WCSRETINFO retInfo{sizeof(RTF_WCSRETINFO), 0};
  EXPECT_EQ(mapi.MAPIInitialize(nullptr), E_FAIL);
  mapi.MAPIUninitialize();
  EXPECT_EQ(mapi.WrapCompressedRTFStream(nullptr, 0, wrapper.put()), E_FAIL);
  EXPECT_EQ(mapi.WrapCompressedRTFStreamEx(nullptr, &info, wrapper.put(), &retInfo), E_FAIL);
  // Three calls are checked by result; MAPIUninitialize returns nothing to compare, but its search
  // counts too.
  EXPECT_EQ(searches, 4);  // every call searched once more
  // get() returns before raising the number when a search finds nothing.
  EXPECT_EQ(slot.sequence(), 0u);
}

TEST_F(MapiModule, EntryPointsBindAgainAfterANewLoad) {
  const std::wstring withoutEx = place("noex/mapi32.dll", VESK_MAPI_SUBSTITUTE_NOEX);
  bool found = false;
  // Reads found by reference, so the same slot fails first and succeeds once the flag is set.
  mapiLoader::MapiModuleSlot slot([&] { return found ? LoadLibraryW(withoutEx.c_str()) : nullptr; });
  mapiLoader::RtfServerMapi mapi(slot);
  EXPECT_EQ(mapi.MAPIInitialize(nullptr), E_FAIL);
  found = true;
  EXPECT_EQ(mapi.MAPIInitialize(nullptr), S_OK);
  mapi.MAPIUninitialize();
  // The library lacks the Ex entry point: bound, but missing.
  const RTF_WCSINFO info{sizeof(RTF_WCSINFO), 0, 0, 0};
  ComPtr<IStream> wrapper;
  EXPECT_EQ(mapi.WrapCompressedRTFStreamEx(nullptr, &info, wrapper.put(), nullptr), E_FAIL);
  EXPECT_EQ(mapi.WrapCompressedRTFStream(nullptr, 0, wrapper.put()), E_INVALIDARG);
  // The failed first search did not count, and the later calls met the published module.
  EXPECT_EQ(slot.sequence(), 1u);
}

}  // namespace
