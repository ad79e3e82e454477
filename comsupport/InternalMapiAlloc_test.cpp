/*
 * Runs the MAPI allocation, copy and release helpers on the fixture's tracking allocator, whose
 * counters show what is still live. A null parent gives a root, which must be freed by itself; a
 * block made with a parent is linked to that root and goes with it. The tests therefore check live
 * roots and rootOf, and free a root in place of its linked copies. Refusals are matched by HRESULT
 * and by the location in the message, which tells whether the outer helper or the shared detail
 * layer refused.
 */
#include "comsupport/InternalMapiAlloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/HResultException.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/testing/TrackingAllocator.h"

namespace {

using namespace InternalMapiAlloc;
using vesk::testing::TrackingAllocator;

// The base fixture supplies alloc, the set of functions handed to the helpers, which
// TrackingAllocator counts.
class MapiAllocation : public vesk::testing::MapiMemoryTest {
 protected:
  // A null parent makes the 8 bytes a root. The caller must free it, or hand it to a holder that
  // does.
  void* newRoot() {
    void* root = nullptr;
    allocBuffer(&root, 8, nullptr, alloc);
    return root;
  }
};

// Passes when the action raises an HResultException with the expected code and with the location
// somewhere in its message. An action that returns is recorded as a failure without ending the
// test; an exception of another type passes through.
template <class Action>
void expectRefused(Action action, HRESULT expected, const wchar_t* where) {
  try {
    action();
    ADD_FAILURE() << "not refused";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), expected);
    EXPECT_NE(std::wstring(e.message()).find(where), std::wstring::npos) << e.message();
  }
}

bool allZero(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const BYTE*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Fails without touching the out pointer, and with a code other than E_INVALIDARG, so a test can
// tell the allocator's own HRESULT from a refused argument.
HRESULT failingAllocateBuffer(ULONG, void**) { return MAPI_E_NOT_ENOUGH_RESOURCES; }

TEST_F(MapiAllocation, BlocksAreZeroFilledRootsOrLinkedToTheParent) {
  SPropTagArray* tags = nullptr;
  allocSPropTagArray(&tags, 3, nullptr, alloc);
  EXPECT_EQ(tags->cValues, 3u);
  // Three tags of 4 bytes each make the 12 bytes checked.
  EXPECT_TRUE(allZero(tags->aulPropTag, 12));

  SRowSet* rows = nullptr;
  allocSRowSet(&rows, 2, tags, alloc);
  EXPECT_EQ(TrackingAllocator::rootOf(rows), tags);
  // The capacity of 2 is not entered as a count: cRows stays 0 until the caller has filled rows,
  // unlike cValues of the tag array above.
  EXPECT_EQ(rows->cRows, 0u);
  EXPECT_TRUE(allZero(rows->aRow, 32));

  SPropValue* values = nullptr;
  allocSProp(&values, 3, tags, alloc);
  // Property values are the exception to zero filling: each tag is set to 1, the value of PR_NULL,
  // so an entry not yet filled is still a valid property.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(values[i].ulPropTag, 0x00000001u);

  SPropProblemArray* problems = nullptr;
  allocSPropProblemArray(&problems, 2, tags, alloc);
  SSortOrderSet* sorts = nullptr;
  allocSSortOrderSet(&sorts, 2, tags, alloc);
  NOTIFICATION* notification = nullptr;
  allocNotification(&notification, tags, alloc);
  EXPECT_TRUE(allZero(notification, sizeof(NOTIFICATION)));

  // The pointer starts at a known address because a zero-length request must neither allocate nor
  // write to it.
  BYTE* untouched = reinterpret_cast<BYTE*>(tags);
  allocBinaryData(&untouched, 0, tags, alloc);
  EXPECT_EQ(untouched, reinterpret_cast<BYTE*>(tags));
  EXPECT_EQ(TrackingAllocator::liveRoots(), 1u);
  // The six blocks are the tag array, which is the one root, and the row set, values, problems,
  // sort orders and notification linked to it. The empty binary adds none.
  EXPECT_EQ(TrackingAllocator::liveBlocks(), 6u);
  EXPECT_EQ(alloc.freeBuffer(tags), S_OK);
}

TEST_F(MapiAllocation, TwoRootArraysAndNameArrays) {
  _SPropValueArray* values = nullptr;
  allocSPropValueArray(&values, 2, alloc);
  EXPECT_EQ(values->count, 2u);
  // The entries are a root of their own, not linked to the header, so freeing the header alone
  // would leave them behind. freeTwoRootArray releases both.
  EXPECT_EQ(TrackingAllocator::rootOf(values->props), values->props);
  EXPECT_EQ(values->props[1].ulPropTag, PR_NULL);
  EXPECT_EQ(freeTwoRootArray(values, alloc.freeBuffer), S_OK);

  // With a count of 0 there is a header but no entries block, and the release has to accept the
  // null pointer.
  allocSPropValueArray(&values, 0, alloc);
  EXPECT_EQ(values->props, nullptr);
  EXPECT_EQ(freeTwoRootArray(values, alloc.freeBuffer), S_OK);

  _NOTIFICATION_ARRAY* notifications = nullptr;
  allocNotificationArray(&notifications, 3, alloc);
  EXPECT_EQ(notifications->count, 3u);
  EXPECT_EQ(TrackingAllocator::rootOf(notifications->notifications), notifications->notifications);
  EXPECT_TRUE(allZero(notifications->notifications, 3 * sizeof(NOTIFICATION)));
  EXPECT_EQ(freeTwoRootArray(notifications, alloc.freeBuffer), S_OK);

  _MAPINAMEID_ARRAY* names = nullptr;
  allocMapiNameIdArray(&names, alloc);
  EXPECT_TRUE(allZero(names, sizeof *names));
  // Name arrays are built by hand: the header comes zeroed, the pointer array is a second root,
  // and the caller enters the count itself.
  allocMapiNameIdPtrArray(&names->names, 2, nullptr, alloc);
  names->count = 2;
  allocMapiNameId(&names->names[0], names->names, alloc);
  const GUID set{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  copyGuid(&set, &names->names[0]->lpguid, names->names, alloc);
  names->names[0]->ulKind = MNID_STRING;
  copyStringW(u"Keywords", &names->names[0]->Kind.lpwstrName, names->names, alloc);
  // The name, its GUID and its string are linked to the pointer array, so only that array and the
  // header count as roots. Two frees release the five blocks.
  EXPECT_EQ(TrackingAllocator::liveRoots(), 2u);
  EXPECT_EQ(alloc.freeBuffer(names->names), S_OK);
  EXPECT_EQ(alloc.freeBuffer(names), S_OK);
}

TEST_F(MapiAllocation, SizesThatDoNotFitAreRefusedBeforeAnyAllocation) {
  // 0x40000000 tags of 4 bytes are exactly 2^32 bytes. In a 32-bit size that part would wrap to 0
  // and leave a block of little more than the header.
  const ULONG huge = 0x40000000;
  SPropTagArray* tags = nullptr;
  expectRefused([&] { allocSPropTagArray(&tags, huge, nullptr, alloc); }, E_INVALIDARG, L"detail::rawAlloc");
  SRowSet* rows = nullptr;
  // A row takes 16 bytes, so 0x10000000 rows again reach 2^32.
  expectRefused([&] { allocSRowSet(&rows, 0x10000000, nullptr, alloc); }, E_INVALIDARG, L"detail::rawAlloc");
  SPropValue* values = nullptr;
  // At 24 bytes a value, 0x0AAAAAAB values need 2^32 + 8 bytes, which would wrap to 8. One value
  // fewer would still fit in 32 bits.
  expectRefused([&] { allocSProp(&values, 0x0AAAAAAB, nullptr, alloc); }, E_INVALIDARG, L"detail::rawAlloc");
  SSortOrderSet* sorts = nullptr;
  expectRefused([&] { allocSSortOrderSet(&sorts, 0x20000000, nullptr, alloc); }, E_INVALIDARG, L"detail::rawAlloc");
  EXPECT_EQ(TrackingAllocator::allocations(), 0);

  // The header is obtained first and freed again.
  _NOTIFICATION_ARRAY* notifications = nullptr;
  expectRefused([&] { allocNotificationArray(&notifications, 0x02E8BA2F, alloc); }, E_INVALIDARG, L"detail::rawAlloc");
  // The caller's pointer must not be left on the header that was freed.
  EXPECT_EQ(notifications, nullptr);

  // A count whose (count + 1) x 2 wraps in 32 bits: nothing is read from the source.
  const char16_t text[] = u"ab";
  WCHAR* copy = nullptr;
  expectRefused([&] { copyStringWLen(text, 0x7FFFFFFF, &copy, nullptr, alloc); }, E_INVALIDARG, L"detail::rawAlloc");
  // The count claims 0x40000000 tags where one exists. The size has to be refused before the copy
  // starts, or it would read far past the source.
  const SPropTagArray lying{0x40000000, {PR_NULL}};
  expectRefused([&] { copySPropTagArray(&lying, &tags, nullptr, alloc); }, E_INVALIDARG, L"detail::rawAlloc");
  // The one allocation is the notification header; the string and the tag array were refused
  // before the allocator was called.
  EXPECT_EQ(TrackingAllocator::allocations(), 1);
}

TEST_F(MapiAllocation, AllocatorFailuresAndMissingFunctionsReachTheCaller) {
  // With a null parent the request goes to allocateBuffer, so the failing function is the one
  // reached.
  const MapiAllocFunctions failing{failingAllocateBuffer, alloc.allocateMore, alloc.freeBuffer};
  void* block = nullptr;
  expectRefused([&] { allocBuffer(&block, 4, nullptr, failing); }, MAPI_E_NOT_ENOUGH_RESOURCES, L"detail::rawAlloc");
  // A null parent needs no allocateMore, yet its absence is refused: the function set is checked
  // as a whole, not just for the function in use.
  const MapiAllocFunctions incomplete{alloc.allocateBuffer, nullptr, alloc.freeBuffer};
  expectRefused([&] { allocBuffer(&block, 4, nullptr, incomplete); }, E_INVALIDARG, L"detail::rawAlloc");
  expectRefused([&] { allocBuffer(nullptr, 4, nullptr, alloc); }, E_INVALIDARG, L"detail::rawAlloc");
  // The array helpers check their own out pointer and report their own name, where allocBuffer
  // leaves that check to rawAlloc.
  expectRefused([&] { allocSRowSet(nullptr, 1, nullptr, alloc); }, E_INVALIDARG, L"InternalMapiAlloc::allocSRowSet");
  expectRefused([&] { allocSPropValueArray(nullptr, 1, alloc); }, E_INVALIDARG,
                L"InternalMapiAlloc::allocSPropValueArray");
}

TEST_F(MapiAllocation, EntryIdsBinariesAndStrings) {
  void* root = newRoot();
  const BYTE id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

  // Pointer and length start with non-zero values, so the null and 0 expected below must have been
  // written by the call.
  ENTRYID* entry = reinterpret_cast<ENTRYID*>(root);
  ULONG length = 99;
  copyEntryId(nullptr, 20, &entry, &length, root, alloc);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(length, 0u);  // a length without bytes would send readers to a null pointer
  // Five bytes are the shortest entry identifier accepted: an ENTRYID starts with four flag bytes
  // and needs at least one byte after them. The 4-byte copy below is refused.
  copyEntryId(id, 5, &entry, &length, root, alloc);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::memcmp(entry, id, 5), 0);
  expectRefused([&] { copyEntryId(id, 4, &entry, &length, root, alloc); }, E_INVALIDARG,
                L"InternalMapiAlloc::copyEntryId");
  expectRefused([&] { copyEntryId(id, 20, nullptr, &length, root, alloc); }, E_INVALIDARG,
                L"InternalMapiAlloc::copyEntryId");

  // An empty binary sets the length to 0 but leaves the pointer alone, unlike copyEntryId, which
  // sets it to null. Readers have to go by the length.
  BYTE* bytes = reinterpret_cast<BYTE*>(root);
  copyBinaryData(id, 0, &bytes, &length, root, alloc);
  EXPECT_EQ(bytes, reinterpret_cast<BYTE*>(root));
  EXPECT_EQ(length, 0u);
  // The length pointer is optional here. A null source is not, even with a length of 0, as the
  // refusal below shows.
  copyBinaryData(id, 20, &bytes, nullptr, root, alloc);
  EXPECT_EQ(std::memcmp(bytes, id, 20), 0);
  expectRefused([&] { copyBinaryData(nullptr, 0, &bytes, &length, root, alloc); }, E_INVALIDARG,
                L"InternalMapiAlloc::copyBinaryData");

  SBinary binary{};
  // The empty source has a non-null pointer, which must not be carried into the copy.
  const SBinary emptyBinary{0, const_cast<BYTE*>(id)};
  copySBinary(&emptyBinary, &binary, root, alloc);
  EXPECT_EQ(binary.lpb, nullptr);
  // A non-empty SBinary copy needs a parent, since it fills a structure the caller owns and its
  // bytes have to be linked to some root.
  const SBinary source{3, const_cast<BYTE*>(id)};
  expectRefused([&] { copySBinary(&source, &binary, nullptr, alloc); }, E_INVALIDARG,
                L"InternalMapiAlloc::copySBinary");

  char* narrow = nullptr;
  // The length counts 5 characters including the embedded null, and a terminator is added, so 6
  // bytes are compared. A copy that stopped at the first null would lose "cd".
  copyStringALen("ab\0cd", 5, &narrow, root, alloc);
  EXPECT_EQ(std::string(narrow, 6), std::string("ab\0cd\0", 6));
  copyStringA("plain", &narrow, root, alloc);
  EXPECT_STREQ(narrow, "plain");
  WCHAR* wide = nullptr;
  // This overload takes no function set and allocates with the task memory functions, so the
  // result must be freed through those and not through alloc.
  MapiAlloc::copyStringW(std::u16string(u"x\0y", 3), &wide, nullptr);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"x\0y\0", 4));
  MapiAlloc::taskMemoryFunctions().freeBuffer(wide);
  copyStringW(u"\u00e9t\u00e9", &wide, root, alloc);
  EXPECT_EQ(std::u16string(wide), u"\u00e9t\u00e9");
  expectRefused([&] { copyStringA(nullptr, &narrow, root, alloc); }, E_INVALIDARG, L"InternalMapiAlloc::copyStringA");
  expectRefused([&] { copyStringW(u"x", nullptr, root, alloc); }, E_INVALIDARG, L"InternalMapiAlloc::copyStringW");
  alloc.freeBuffer(root);
}

TEST_F(MapiAllocation, TagArraysSortOrdersAndBinaryArrays) {
  // Preset to a non-null address that is never dereferenced: the copy of a null source has to
  // overwrite it with null.
  SPropTagArray* tags = reinterpret_cast<SPropTagArray*>(this);
  copySPropTagArray(nullptr, &tags, nullptr, alloc);
  EXPECT_EQ(tags, nullptr);
  // A null array means no tags and is accepted; an array that is present but has no entries is an
  // error.
  const SPropTagArray none{0, {0}};
  expectRefused([&] { copySPropTagArray(&none, &tags, nullptr, alloc); }, E_INVALIDARG,
                L"InternalMapiAlloc::copySPropTagArray");
  // SPropTagArray declares a single trailing tag, so a longer source is laid out by hand with the
  // same leading count and read through a cast.
  struct {
    ULONG cValues = 2;
    ULONG tags[2] = {PR_ENTRYID, PR_ACCESS};
  } two;
  copySPropTagArray(reinterpret_cast<const SPropTagArray*>(&two), &tags, nullptr, alloc);
  ASSERT_EQ(tags->cValues, 2u);
  EXPECT_EQ(tags->aulPropTag[1], PR_ACCESS);

  struct {
    ULONG cSorts = 2, cCategories = 1, cExpanded = 1;
    SSortOrder sorts[2] = {{PR_ENTRYID, TABLE_SORT_ASCEND}, {PR_ACCESS, TABLE_SORT_DESCEND}};
  } order;
  SSortOrderSet* sorts = nullptr;
  copySSortOrderSet(reinterpret_cast<const SSortOrderSet*>(&order), &sorts, tags, alloc);
  // The structure holds nothing but 32-bit fields and so has no padding: its 12-byte header and
  // two 8-byte entries can be compared as 28 raw bytes.
  EXPECT_EQ(std::memcmp(sorts, &order, sizeof order), 0);

  BYTE data[3] = {7, 8, 9};
  SBinary entries[2] = {{3, data}, {0, nullptr}};
  const SBinaryArray source{2, entries};
  SBinaryArray copy{};
  copySBinaryArray(&source, &copy, tags, alloc);
  ASSERT_EQ(copy.cValues, 2u);
  // The copy is deep: the entry has its own bytes, linked to the same root as the array, while the
  // empty second entry stays null.
  EXPECT_NE(copy.lpbin[0].lpb, data);
  EXPECT_EQ(std::memcmp(copy.lpbin[0].lpb, data, 3), 0);
  EXPECT_EQ(copy.lpbin[1].lpb, nullptr);
  EXPECT_EQ(TrackingAllocator::rootOf(copy.lpbin[0].lpb), tags);
  // An empty array is refused although an empty entry inside an array is fine.
  const SBinaryArray empty{0, entries};
  expectRefused([&] { copySBinaryArray(&empty, &copy, tags, alloc); }, E_INVALIDARG, L"detail::copyArray");
  alloc.freeBuffer(tags);
}

TEST_F(MapiAllocation, RowSetsGrowAndFreeRowByRow) {
  SRowSet* rows = nullptr;
  allocSRowSet(&rows, 2, nullptr, alloc);
  // The count has to be entered by hand, because reallocSRowSet and freeRowSet go by cRows to know
  // which rows hold values.
  rows->cRows = 2;
  for (ULONG i = 0; i < 2; ++i) {
    // Each row's values are a root of their own. That lets rows move to a larger set without being
    // copied, and be freed one at a time.
    allocSProp(&rows->aRow[i].lpProps, 1, nullptr, alloc);
    rows->aRow[i].cValues = 1;
  }
  SPropValue* firstValues = rows->aRow[0].lpProps;
  const SRowSet* old = rows;
  // Room for 1 row cannot hold the 2 present. The refusal leaves the set intact, and the next call
  // grows it.
  expectRefused([&] { reallocSRowSet(&rows, 1, nullptr, alloc); }, E_INVALIDARG, L"InternalMapiAlloc::reallocSRowSet");
  reallocSRowSet(&rows, 5, nullptr, alloc);
  EXPECT_NE(rows, old);
  EXPECT_EQ(rows->cRows, 2u);
  EXPECT_EQ(rows->aRow[0].lpProps, firstValues);
  // The three roots are the new set and the two value blocks, which were handed over by pointer.
  EXPECT_EQ(TrackingAllocator::liveRoots(), 3u);  // the old set's block alone went

  // A row whose values are not a root stops the release there.
  SPropValue* second = rows->aRow[1].lpProps;
  // A block linked to the second row's values takes their place in the row. The allocator refuses
  // to free it, since it is not a root.
  SPropValue* linked = nullptr;
  allocSProp(&linked, 1, second, alloc);
  rows->aRow[1].lpProps = linked;
  rows->cRows = 2;
  EXPECT_EQ(freeRowSet(rows, alloc.freeBuffer), E_INVALIDARG);
  // Row 0 was freed before row 1 failed, which leaves the set itself and the second values. The
  // set is kept so that the caller can still reach the remaining rows.
  EXPECT_EQ(TrackingAllocator::liveRoots(), 2u);
  // Row 0 still points to freed values, so the surviving block is moved there and the count cut to
  // 1 before the set is released again.
  rows->aRow[0].lpProps = second;
  rows->cRows = 1;
  // Without a free function nothing is released, so the holder below can still take the set.
  EXPECT_EQ(freeRowSet(rows, nullptr), E_INVALIDARG);
  { RowSetHolder holder(alloc.freeBuffer, rows); }
  EXPECT_EQ(freeRowSet(nullptr, alloc.freeBuffer), S_OK);
}

TEST_F(MapiAllocation, HoldersFreeWhatTheyOwnAndKeepWhatTheyDoNot) {
  void* kept = newRoot();
  {
    MapiBufferHolder<> owner(alloc.freeBuffer, newRoot());
    // The false makes this holder a borrower: its destructor leaves the block alone, and only the
    // owner's root goes.
    MapiBufferHolder<> borrower(alloc.freeBuffer, kept, false);
    EXPECT_EQ(TrackingAllocator::liveRoots(), 2u);
  }
  EXPECT_EQ(TrackingAllocator::liveRoots(), 1u);
  {
    MapiBufferHolder<> released(alloc.freeBuffer, kept);
    // release returns the pointer and gives up ownership, so the destructor has nothing left to
    // free.
    EXPECT_EQ(released.release(), kept);
  }
  EXPECT_EQ(TrackingAllocator::liveRoots(), 1u);
  {
    // The header goes only after its entries went.
    _SPropValueArray* array = nullptr;
    allocSPropValueArray(&array, 1, alloc);
    // The real entries are put aside while the header points to a block linked to itself, which
    // cannot be freed on its own and makes the release of the entries fail.
    SPropValue* entries = array->props;
    allocSProp(&array->props, 1, array, alloc);
    MapiArrayHolder<_SPropValueArray> holder(alloc.freeBuffer, array);
    holder.reset();
    EXPECT_EQ(TrackingAllocator::rootOf(array), array);
    // With a true root back in place, the holder takes the array again and its destructor frees
    // entries and header. The linked block goes with the header.
    array->props = entries;
    holder.reset(array);
  }
  EXPECT_EQ(TrackingAllocator::liveRoots(), 1u);
  alloc.freeBuffer(kept);
}

}  // namespace
