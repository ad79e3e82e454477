#include "tools/profilemaker/MapiAllocator.h"

#include <gtest/gtest.h>

#include "common/HResultException.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiProfileInterfaces.h"

namespace {

using profileMaker::Utilities::MapiAllocator;

// Shared by the three stubs; a test that reads it sets it to 0 first.
int calls = 0;
SCODE allocate(ULONG, void** block) {
  ++calls;
  *block = nullptr;
  return MAPI_E_NOT_ENOUGH_MEMORY;
}
SCODE allocateMore(ULONG, void*, void**) {
  ++calls;
  return S_OK;
}
ULONG release(void*) {
  ++calls;
  // A value no other stub returns, so it can only have come through free.
  return 7;
}

HRESULT creationResult(LPMAPIALLOCATEBUFFER a, LPMAPIALLOCATEMORE m, LPMAPIFREEBUFFER f, IMapiAllocator** out) {
  try {
    MapiAllocator::create(a, m, f, out);
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

TEST(ProfileMakerAllocator, RefusesMissingFunctionsAndOuts) {
  IMapiAllocator* allocator = nullptr;
  EXPECT_EQ(creationResult(&allocate, nullptr, &release, &allocator), E_INVALIDARG);
  EXPECT_EQ(allocator, nullptr);
  EXPECT_EQ(creationResult(nullptr, &allocateMore, &release, &allocator), E_INVALIDARG);
  EXPECT_EQ(creationResult(&allocate, &allocateMore, nullptr, &allocator), E_INVALIDARG);
  // The functions are valid here, so it is the null out that is refused.
  EXPECT_EQ(creationResult(&allocate, &allocateMore, &release, nullptr), E_INVALIDARG);
}

TEST(ProfileMakerAllocator, ForwardsToItsFunctionsAndCountsReferences) {
  IMapiAllocator* allocator = nullptr;
  ASSERT_EQ(creationResult(&allocate, &allocateMore, &release, &allocator), S_OK);
  // Starts the count after creation; the three forwarded calls below must bring it to exactly 3.
  calls = 0;
  void* block = nullptr;
  EXPECT_EQ(allocator->allocate(8, &block), MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(allocator->allocateMore(8, nullptr, &block), S_OK);
  EXPECT_EQ(allocator->free(nullptr), 7u);
  EXPECT_EQ(calls, 3);

  struct Case {
    bool allocate, more, free;
  };
  for (const Case& c :
       {Case{false, false, false}, Case{false, false, true}, Case{false, true, false}, Case{true, true, true}}) {
    // Null at the start, so an out that was not asked for is seen to stay untouched.
    LPMAPIALLOCATEBUFFER a = nullptr;
    LPMAPIALLOCATEMORE m = nullptr;
    LPMAPIFREEBUFFER f = nullptr;
    EXPECT_EQ(allocator->getFunctions(c.allocate ? &a : nullptr, c.more ? &m : nullptr, c.free ? &f : nullptr), S_OK);
    EXPECT_EQ(a, c.allocate ? &allocate : nullptr);
    EXPECT_EQ(m, c.more ? &allocateMore : nullptr);
    EXPECT_EQ(f, c.free ? &release : nullptr);
  }

  EXPECT_EQ(allocator->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(allocator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(allocator));
  // Two references after the query, one after this release.
  EXPECT_EQ(unknown->Release(), 1u);
  void* other = nullptr;
  EXPECT_EQ(allocator->QueryInterface(IID_IProfAdmin, &other), E_NOINTERFACE);
  // Gives 2, so the refused query before it added no reference.
  EXPECT_EQ(allocator->AddRef(), 2u);
  EXPECT_EQ(allocator->Release(), 1u);
  EXPECT_EQ(allocator->Release(), 0u);  // the last reference: the object is gone
}

}  // namespace
