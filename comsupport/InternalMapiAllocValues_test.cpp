/*
 * Checks the copies of single property values, value arrays, rows and error records. Samples are
 * copied, rendered as text and compared with their source, and the allocator is asked which root
 * the copied blocks belong to. Refusals are checked by error code and by the operation named in
 * the message, which shows which step found the fault. The remaining tests cover failing
 * allocations, empty input and the table rows whose tags carry MV_INSTANCE.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/HResultException.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/testing/MapiText.h"
#include "comsupport/testing/SampleValues.h"
#include "comsupport/testing/TrackingAllocator.h"

namespace {

using namespace InternalMapiAlloc;
using vesk::testing::expectCleanOnEveryFailure;
using vesk::testing::expectKeptIn;
using vesk::testing::MapiText;
using vesk::testing::SampleValues;
using vesk::testing::textOf;
using vesk::testing::TrackingAllocator;

class MapiValueCopy : public vesk::testing::MapiMemoryTest {};

// The expected operation is a parameter because copySProp hands much of its work to other
// functions, and the refusal names the one that found the fault. An exception of another type is
// not caught and fails the test.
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

// Every sample gets a root of its own, which is both the destination and the parent, so a block
// linked elsewhere can't go unnoticed among earlier copies.
TEST_F(MapiValueCopy, CopiesEveryPropertyTypeIntoTheParentChain) {
  SampleValues samples;
  for (const SPropValue& source : samples.all()) {
    SCOPED_TRACE(testing::Message() << std::hex << source.ulPropTag);
    void* root = nullptr;
    // The root is exactly one SPropValue long; strings and arrays must come as further linked
    // blocks.
    allocBuffer(&root, sizeof(SPropValue), nullptr, alloc);
    auto* copy = static_cast<SPropValue*>(root);
    copySProp(&source, copy, root, alloc);
    const MapiText copied = textOf(*copy, &MapiText::value);
    EXPECT_EQ(copied.text, textOf(source, &MapiText::value).text);
    expectKeptIn(copied, {root});
    // One free has to release the value together with all its data.
    EXPECT_EQ(alloc.freeBuffer(root), S_OK);
  }
}

TEST_F(MapiValueCopy, RefusesValuesItCannotCopy) {
  // An array that exists but whose only string is null, to tell a missing element from a missing
  // array.
  char* noStrings[1] = {nullptr};
  LONG longs[1] = {1};
  struct Case {
    SPropValue value;
    const wchar_t* where;
  };
  // Builds a value with a zeroed union and lets the given lambda fill in the member that the tag
  // calls for.
  auto with = [](ULONG tag, auto set) {
    SPropValue v{tag, 0, {}};
    set(v.Value);
    return v;
  };
  // The first two cases differ in the pointer alone: a count of zero is refused for LONG arrays
  // whether or not an array is given. The third has a count of 2 but no array. The string cases
  // separate a null array, refused by copySProp, from a null string, refused by copyStringA.
  const Case cases[] = {
      {with(PROP_TAG(PT_MV_LONG, 1),
            [](_PV& x) {
              x.MVl = SLongArray{0, nullptr};
            }),
       L"detail::copyArray"},
      {with(PROP_TAG(PT_MV_LONG, 1),
            [&](_PV& x) {
              x.MVl = SLongArray{0, longs};
            }),
       L"detail::copyArray"},
      {with(PROP_TAG(PT_MV_I8, 1),
            [](_PV& x) {
              x.MVli = SLargeIntegerArray{2, nullptr};
            }),
       L"detail::copyArray"},
      {with(PROP_TAG(PT_MV_BINARY, 1),
            [](_PV& x) {
              x.MVbin = SBinaryArray{0, nullptr};
            }),
       L"InternalMapiAlloc::copySBinaryArray"},
      {with(PROP_TAG(PT_MV_STRING8, 1),
            [](_PV& x) {
              x.MVszA = SLPSTRArray{1, nullptr};
            }),
       L"InternalMapiAlloc::copySProp"},
      {with(PROP_TAG(PT_MV_STRING8, 1),
            [&](_PV& x) {
              x.MVszA = SLPSTRArray{1, noStrings};
            }),
       L"InternalMapiAlloc::copyStringA"},
      {with(PROP_TAG(PT_UNICODE, 1), [](_PV& x) { x.lpszW = nullptr; }), L"InternalMapiAlloc::copyStringW"},
      {with(PROP_TAG(PT_CLSID, 1), [](_PV& x) { x.lpguid = nullptr; }), L"InternalMapiAlloc::copyGuid"},
      {with(PROP_TAG(PT_BINARY, 1),
            [](_PV& x) {
              x.bin = SBinary{3, nullptr};
            }),
       L"InternalMapiAlloc::copySBinary"},
      {with(PROP_TAG(PT_SRESTRICTION, 1), [](_PV&) {}), L"InternalMapiAlloc::copySProp"},
      {with(PROP_TAG(PT_ACTIONS, 1), [](_PV&) {}), L"InternalMapiAlloc::copySProp"},
      {with(PROP_TAG(PT_MV_LONG | MV_INSTANCE, 1),
            [&](_PV& x) {
              x.MVl = SLongArray{1, longs};
            }),
       L"InternalMapiAlloc::copySProp"},
      {with(PROP_TAG(0x0123, 1), [](_PV&) {}), L"InternalMapiAlloc::copySProp"},
  };
  // One root serves all cases. Each refused copy may leave blocks linked to it and old pointers in
  // it, which is harmless as it is overwritten by the next case and freed at the end.
  void* root = nullptr;
  allocBuffer(&root, sizeof(SPropValue), nullptr, alloc);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value.ulPropTag);
    expectRefused([&] { copySProp(&c.value, static_cast<SPropValue*>(root), root, alloc); }, E_INVALIDARG, c.where);
  }
  // PR_NULL would be copied as plain bytes without any allocation, so the missing parent is the
  // one reason left to refuse it.
  const SPropValue value{PR_NULL, 0, {}};
  expectRefused([&] { copySProp(&value, static_cast<SPropValue*>(root), nullptr, alloc); }, E_INVALIDARG,
                L"InternalMapiAlloc::copySProp");
  alloc.freeBuffer(root);
}

TEST_F(MapiValueCopy, EmptyMultiValuedStringsCopyToEmptyArrays) {
  // The zeroed union means a count of 0 and a null array, which the string types accept although
  // the LONG arrays above do not.
  const SPropValue source{PROP_TAG(PT_MV_UNICODE, 1), 0, {}};
  void* root = nullptr;
  allocBuffer(&root, sizeof(SPropValue), nullptr, alloc);
  auto* copy = static_cast<SPropValue*>(root);
  copySProp(&source, copy, root, alloc);
  EXPECT_EQ(copy->Value.MVszW.cValues, 0u);
  // The empty copy still has a block of its own, so the pointer differs from the source's null.
  EXPECT_NE(copy->Value.MVszW.lppszW, nullptr);
  alloc.freeBuffer(root);
}

TEST_F(MapiValueCopy, ValueArrayIsTwoRootsWithTheDataOnTheHeader) {
  SampleValues samples;
  _SPropValueArray source = samples.array();
  _SPropValueArray* copy = nullptr;
  copySPropValueArray(&source, &copy, alloc);
  ASSERT_EQ(copy->count, source.count);
  // The header and the value array are the two roots; the data of the values must not add a third.
  EXPECT_EQ(TrackingAllocator::liveRoots(), 2u);
  // The value array heads its own chain and is not linked to the header.
  EXPECT_EQ(TrackingAllocator::rootOf(copy->props), copy->props);
  MapiText copied;
  for (ULONG i = 0; i < copy->count; ++i) {
    MapiText one = textOf(copy->props[i], &MapiText::value);
    EXPECT_EQ(one.text, textOf(source.props[i], &MapiText::value).text);
    // The data must hang on the header, not on the value array next to it.
    expectKeptIn(one, {copy});
  }
  EXPECT_EQ(freeTwoRootArray(copy, alloc.freeBuffer), S_OK);
}

TEST_F(MapiValueCopy, FailedCopiesLeaveNoRootBehind) {
  SampleValues samples;
  _SPropValueArray source = samples.array();
  expectCleanOnEveryFailure([&] {
    // When the copy succeeds the holder takes it over and frees both roots at the end of the
    // action.
    MapiArrayHolder<_SPropValueArray> copy(alloc.freeBuffer);
    copySPropValueArray(&source, copy.out(), alloc);
  });
  const SRow row{0, source.count, source.props};
  // No holder is needed for the row: without a parent copySRow frees its own block on failure and
  // leaves copy empty, and after a success the values are freed by hand.
  expectCleanOnEveryFailure([&] {
    SRow copy{};
    copySRow(&row, &copy, nullptr, alloc);
    alloc.freeBuffer(copy.lpProps);
  });
  char16_t error[] = u"disk full";
  char16_t component[] = u"store";
  // Both texts are set, so the allocation can fail at the record, at the first text or at the
  // second.
  const MAPIERROR mapiError{1, error, component, 5, 6};
  expectCleanOnEveryFailure([&] {
    MapiBufferHolder<MAPIERROR> copy(alloc.freeBuffer);
    copyMapiError(&mapiError, copy.out(), nullptr, alloc);
  });
}

// Each copier is run in both modes: without a parent the new block heads the chain, with a parent
// it is linked to it.
TEST_F(MapiValueCopy, RowsAndErrorRecordsWithAndWithoutParent) {
  SampleValues samples;
  const SRow row{0, 4, samples.all().data() + 13};
  SRow rootCopy{};
  copySRow(&row, &rootCopy, nullptr, alloc);
  const MapiText copied = textOf(rootCopy, &MapiText::row);
  EXPECT_EQ(copied.text, textOf(row, &MapiText::row).text);
  // Without a parent the value block is the root and holds the strings and arrays of its values.
  expectKeptIn(copied, {rootCopy.lpProps});

  void* parent = nullptr;
  // The parent's size and content don't matter here; it serves just as the head of a chain.
  allocBuffer(&parent, 8, nullptr, alloc);
  SRow linkedCopy{};
  copySRow(&row, &linkedCopy, parent, alloc);
  expectKeptIn(textOf(linkedCopy, &MapiText::row), {parent});

  // The marker values 7 and the variable's own address would reveal any write. The pointer is only
  // compared and isn't followed.
  SRow untouched{7, 0, reinterpret_cast<SPropValue*>(&untouched)};
  const SRow empty{0, 0, nullptr};
  copySRow(&empty, &untouched, parent, alloc);
  EXPECT_EQ(untouched.ulAdrEntryPad, 7u);
  EXPECT_EQ(untouched.lpProps, reinterpret_cast<SPropValue*>(&untouched));

  char16_t text[] = u"text";
  // Each record has one text and lacks the other, so both null branches of copyMapiError are taken
  // once.
  for (const MAPIERROR& source : {MAPIERROR{2, text, nullptr, 3, 4}, MAPIERROR{2, nullptr, text, 3, 4}}) {
    MAPIERROR* copy = nullptr;
    copyMapiError(&source, &copy, nullptr, alloc);
    EXPECT_EQ(copy->ulVersion, 2u);
    EXPECT_EQ(copy->ulLowLevelError, 3u);
    EXPECT_EQ(copy->ulContext, 4u);
    EXPECT_EQ(copy->lpszError == nullptr, source.lpszError == nullptr);
    EXPECT_EQ(copy->lpszComponent == nullptr, source.lpszComponent == nullptr);
    // Exactly one of the two pointers is set, as the checks above compare them with the source.
    const char16_t* copiedText = copy->lpszError != nullptr ? copy->lpszError : copy->lpszComponent;
    EXPECT_EQ(std::u16string(copiedText), u"text");
    // The text belongs to the record's chain, so freeing the record releases it too.
    EXPECT_EQ(TrackingAllocator::rootOf(copiedText), copy);
    alloc.freeBuffer(copy);
  }
  alloc.freeBuffer(rootCopy.lpProps);
  // linkedCopy has no free of its own, because its values are linked to parent and go with it.
  alloc.freeBuffer(parent);
}

// A table row of an MV_INSTANCE column holds one value of the property under the
// column's tag; the copy keeps the tag and copies the one value.
TEST_F(MapiValueCopy, RowValuesOfInstanceColumnsCopyAsSingleValues) {
  char16_t word[] = u"blue";
  SPropValue values[2]{};
  // The tag says multi-valued, yet the union holds a single string pointer, as a table row does.
  // The copier reduces the type 0x301F to 0x001F for the copy.
  values[0].ulPropTag = PROP_TAG(PT_MV_UNICODE | MV_INSTANCE, 0x6701);
  values[0].Value.lpszW = word;
  // The same for a number: 0x3003 is reduced to 0x0003, PT_LONG, which is copied as plain bytes.
  values[1].ulPropTag = PROP_TAG(PT_MV_LONG | MV_INSTANCE, 0x6702);
  values[1].Value.l = 7;
  const SRow row{0, 2, values};
  SRow copy{};
  copySRow(&row, &copy, nullptr, alloc);
  ASSERT_EQ(copy.cValues, 2u);
  EXPECT_EQ(copy.lpProps[0].ulPropTag, values[0].ulPropTag);
  // A different address proves that the string was copied and not shared with the source.
  EXPECT_NE(copy.lpProps[0].Value.lpszW, word);
  EXPECT_EQ(std::u16string(copy.lpProps[0].Value.lpszW), u"blue");
  // Without a parent the row's value block is the root of the string.
  EXPECT_EQ(TrackingAllocator::rootOf(copy.lpProps[0].Value.lpszW), copy.lpProps);
  EXPECT_EQ(copy.lpProps[1].ulPropTag, values[1].ulPropTag);
  EXPECT_EQ(copy.lpProps[1].Value.l, 7);
  alloc.freeBuffer(copy.lpProps);
}

}  // namespace
