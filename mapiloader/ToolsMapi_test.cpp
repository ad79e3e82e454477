/*
 * Checks one ToolsMapi object before and after a library is registered, which shows that a failed
 * lookup is not remembered. The fixture registers no mail client, so the first calls find nothing
 * to bind.
 */
#include "mapiloader/ToolsMapi.h"

#include <gtest/gtest.h>

#include "mapiloader/testing/LoaderFixture.h"
#include "platform/hresults.h"

namespace {

class ToolsMapi : public vesk::testing::LoaderFixture {
 protected:
  mapiLoader::MapiModuleSlot slot_;
  mapiLoader::ToolsMapi mapi_{slot_};
};

TEST_F(ToolsMapi, EntryPointsFailQuietlyWithoutALibraryAndBindOnceThereIsOne) {
  void* block = nullptr;
  LPPROFADMIN admin = nullptr;
  EXPECT_EQ(mapi_.MAPIInitialize(nullptr), E_FAIL);
  EXPECT_EQ(mapi_.MAPIAllocateBuffer(8, &block), E_FAIL);
  EXPECT_EQ(mapi_.MAPIAllocateMore(8, nullptr, &block), E_FAIL);
  // The address of a local variable can be passed only because no library is bound yet to try to
  // free it.
  EXPECT_EQ(mapi_.MAPIFreeBuffer(&block), 0u);
  EXPECT_EQ(mapi_.MAPIAdminProfiles(0, &admin), E_FAIL);
  mapi_.MAPIUninitialize();

  text(HKEY_LOCAL_MACHINE, L"Software\\Clients\\Mail", L"", L"Other Mail");
  text(HKEY_LOCAL_MACHINE, L"Software\\Clients\\Mail\\Other Mail", L"DllPathEx", place("client/mapi32.dll"));
  EXPECT_EQ(mapi_.MAPIAdminProfiles(0, &admin), MAPI_E_NOT_INITIALIZED);  // bound now: the library answers
  ASSERT_EQ(mapi_.MAPIInitialize(nullptr), S_OK);
  ASSERT_EQ(mapi_.MAPIAdminProfiles(0, &admin), S_OK);
  // The interface is released while MAPI is still initialised.
  admin->Release();
  ASSERT_EQ(mapi_.MAPIAllocateBuffer(8, &block), S_OK);
  void* linked = nullptr;
  ASSERT_EQ(mapi_.MAPIAllocateMore(8, block, &linked), S_OK);
  // Freeing the root block also frees `linked`, which therefore gets no call of its own.
  EXPECT_EQ(mapi_.MAPIFreeBuffer(block), 0u);
  mapi_.MAPIUninitialize();
}

}  // namespace
