/*
 * Checks an allocator that forwards to MAPI memory functions found at run time. One test follows
 * the reference count through queries and releases and compares the functions handed out with the
 * loader's own. The other makes its calls first without a MAPI library and then with one, so its
 * failing calls have to come before the registration.
 */
#include "tools/common/MapiAllocatorTemplate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mapiloader/MailClientRegistration.h"
#include "platform/mapi/MapiProfileInterfaces.h"
#include "platform/testing/TestDirs.h"
#include "platform/text/Utf.h"

namespace {

TEST(MapiAllocatorTemplate, AnswersItsInterfacesAndHandsOutTheBoundFunctions) {
  IMapiAllocator* allocator = nullptr;
  // create queries the new object and then drops its own reference, so exactly one is left here.
  ASSERT_EQ(MapiAllocatorTemplate::create(&allocator), S_OK);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(allocator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // COM identity: the IUnknown answer has to be the same pointer as the interface it was asked
  // through.
  EXPECT_EQ(unknown, static_cast<IUnknown*>(allocator));
  EXPECT_EQ(allocator->AddRef(), 3u);  // the holder, the query, this one
  EXPECT_EQ(allocator->Release(), 2u);
  unknown->Release();
  void* other = nullptr;
  EXPECT_EQ(allocator->QueryInterface(IID_IProfAdmin, &other), E_NOINTERFACE);
  EXPECT_EQ(allocator->AddRef(), 2u);  // unchanged by the refused query
  allocator->Release();

  struct Case {
    bool allocate, more, free;
  };
  for (const Case& c :
       {Case{false, false, false}, Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
    // The outs start as null, so one whose address was not passed must still be null afterwards.
    LPMAPIALLOCATEBUFFER allocate = nullptr;
    LPMAPIALLOCATEMORE more = nullptr;
    LPMAPIFREEBUFFER free = nullptr;
    EXPECT_EQ(
        allocator->getFunctions(c.allocate ? &allocate : nullptr, c.more ? &more : nullptr, c.free ? &free : nullptr),
        S_OK);
    EXPECT_EQ(allocate, c.allocate ? &mapiLoader::lazyMAPIAllocateBuffer : nullptr);
    EXPECT_EQ(more, c.more ? &mapiLoader::lazyMAPIAllocateMore : nullptr);
    EXPECT_EQ(free, c.free ? &mapiLoader::lazyMAPIFreeBuffer : nullptr);
  }
  EXPECT_EQ(allocator->Release(), 0u);  // the last reference: the object is gone
}

// The only test of this binary that loads the process's MAPI library: first there is
// none, then the registered substitute is bound on the next call.
TEST(MapiAllocatorTemplate, FailsWithoutALibraryAndBindsOnceOneIsThere) {
  setenv("VESK_SYSTEM_DIRECTORY", vesk::testing::testSubdir("system").c_str(), 1);
  ComPtr<IMapiAllocator> allocator;
  ASSERT_EQ(MapiAllocatorTemplate::create(allocator.put()), S_OK);
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(allocator->allocate(16, &block), E_FAIL);
  EXPECT_EQ(allocator->allocateMore(16, nullptr, &block), E_FAIL);
  // The argument is the address of a local, not a MAPI block, so this call belongs before a
  // library is bound.
  EXPECT_EQ(allocator->free(&block), 0u);
  LPPROFADMIN admin = nullptr;
  EXPECT_EQ(mapiLoader::toolsMapi().MAPIAdminProfiles(0, &admin), E_FAIL);

  ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
  // The same allocator object now succeeds: the earlier failure was not remembered.
  ASSERT_EQ(allocator->allocate(16, &block), S_OK);
  void* linked = nullptr;
  ASSERT_EQ(allocator->allocateMore(32, block, &linked), S_OK);
  LPMAPIFREEBUFFER free = nullptr;
  allocator->getFunctions(nullptr, nullptr, &free);
  // Frees linked too, since it was allocated with block as its parent.
  EXPECT_EQ(free(block), 0u);
  ASSERT_EQ(mapiLoader::toolsMapi().MAPIInitialize(nullptr), S_OK);
  ASSERT_EQ(mapiLoader::toolsMapi().MAPIAdminProfiles(0, &admin), S_OK);
  // Released before MAPIUninitialize, while the library is still initialized.
  admin->Release();
  mapiLoader::toolsMapi().MAPIUninitialize();
  unsetenv("VESK_SYSTEM_DIRECTORY");
}

}  // namespace
