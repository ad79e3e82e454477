/*
 * Pins what PropTransferFormat promises its callers: which constructors borrow and which copy, how
 * setters store or refuse a value, and how the states steer the queries and copies. The tests call
 * the public interface and then read the record's fields directly, because callers see tag and
 * value as an SPropValue. Allocated data hangs on a MapiChain whose root is passed as parent, so a
 * chain has to outlive the records that are read after being filled from it. Sample values come
 * from helpers that map a type and an index to a value, which lets one loop cover many types.
 */
#include "dbserver/db/PropTransferFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "comsupport/DataStream.h"
#include "comsupport/StreamUtils.h"
#include "dbserver/props/testing/PropValues.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/text/CodePages.h"

namespace {

using namespace vesk::testing;

// Names the type in a failure message of the loops, in hex: PT_MV_UNICODE reads "type 101f". The
// 16 bytes suffice even for a full 32-bit tag: 5 characters, 8 digits and the terminator make 14.
std::string typeName(ULONG type) {
  char text[16];
  std::snprintf(text, sizeof text, "type %04x", type);
  return text;
}

// What a refused setter leaves behind: the type is already the requested one, but the tag is still
// PR_NULL, since the tag is written only when a set succeeds. Checking both tells this state apart
// from a fully reset record, whose type is PT_NULL.
void expectEmptyOfType(const PropTransferFormat& record, ULONG type) {
  EXPECT_EQ(record.type, type);
  EXPECT_EQ(record.state, PropTransferFormat::STATE_EMPTY);
  EXPECT_EQ(record.storageMode, PropTransferFormat::STORAGE_OWNED);
  EXPECT_EQ(record.tag, PR_NULL);
  EXPECT_EQ(record.capacity, 0u);
}

// ---- Construction and the empty value ----------------------------------------------------

TEST(PropTransferFormat, DefaultIsTheEmptyValue) {
  const PropTransferFormat record;
  expectEmptyOfType(record, PT_NULL);
  EXPECT_EQ(record.flags, 0);
  EXPECT_EQ(record.length, 0u);
  EXPECT_EQ(record.isTruncated, 0);
  EXPECT_FALSE(record.isMvInstance);
  // Compares the whole union byte by byte, because checking one member would miss leftovers in the
  // wider ones.
  const std::vector<BYTE> zero(sizeof record.value, 0);
  EXPECT_EQ(std::memcmp(&record.value, zero.data(), zero.size()), 0);
  EXPECT_EQ(record.getValueCount(), 1u);
}

// Equal pointers prove borrowing: a copied text would have the same content at another address.
// The sources are named locals that outlive the records, as the borrowing forms require.
TEST(PropTransferFormat, ConstructorsBorrowOrCopyWhatTheirFormTakes) {
  const std::u16string wide = u"wide \u00C4";
  const std::string narrow = "narrow";
  const BYTE bytes[] = {1, 2, 3};
  // Each byte differs, so a copy of fewer than 8 bytes or in another order would show.
  const std::int64_t eight = 0x0102030405060708;

  const PropTransferFormat fromWide(tagOf(PT_UNICODE), wide, 1, kRowFlags, false);
  EXPECT_EQ(fromWide.value.lpszW, wide.c_str());
  EXPECT_EQ(fromWide.length, wide.size());
  EXPECT_EQ(fromWide.storageMode, PropTransferFormat::STORAGE_BORROWED);
  EXPECT_EQ(fromWide.isTruncated, 1);
  EXPECT_EQ(fromWide.flags, kRowFlags);
  EXPECT_EQ(fromWide.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(PropTransferFormat(tagOf(PT_UNICODE), wide, 0, 0, true).storageMode,
            PropTransferFormat::STORAGE_BORROWED_INVALID_UNICODE);

  const PropTransferFormat fromNarrow(tagOf(PT_STRING8), narrow, 0, 0);
  EXPECT_EQ(fromNarrow.value.lpszA, narrow.c_str());
  EXPECT_EQ(fromNarrow.length, narrow.size());
  const PropTransferFormat binaryFromNarrow(tagOf(PT_BINARY), narrow, 0, 0);
  // For PT_BINARY the string's size goes to bin.cb, the place where an SPropValue keeps its byte
  // count.
  EXPECT_EQ(binaryFromNarrow.value.bin.cb, narrow.size());
  EXPECT_EQ(binaryFromNarrow.value.bin.lpb, reinterpret_cast<const BYTE*>(narrow.data()));

  const PropTransferFormat binary(tagOf(PT_BINARY), bytes, 3, 0, 0);
  EXPECT_EQ(binary.value.bin.lpb, bytes);
  EXPECT_EQ(binary.storageMode, PropTransferFormat::STORAGE_BORROWED);

  for (ULONG type : {PT_I2, PT_LONG, PT_I8, PT_SYSTIME}) {
    const PropTransferFormat numeric(tagOf(type), &eight, kRowFlags);
    EXPECT_EQ(numeric.type, type);
    EXPECT_EQ(numeric.storageMode, PropTransferFormat::STORAGE_OWNED);
    // Even for PT_I2 and PT_LONG all 8 bytes arrive in the union, not just the 2 or 4 that the
    // type uses.
    EXPECT_EQ(numeric.value.li.QuadPart, eight);
  }

  // An instance tag paired with a single string: 0x101F with the 0x2000 bit gives 0x301F. A setter
  // would turn this type into PT_UNICODE, while the constructor keeps it as given.
  SPropValue prop{tagOf(PT_MV_UNICODE | MV_INSTANCE), 0, {}};
  prop.Value.lpszW = const_cast<char16_t*>(wide.c_str());
  const PropTransferFormat fromProp(prop, 0, 0, false);
  EXPECT_EQ(fromProp.type, PT_MV_UNICODE | MV_INSTANCE) << "constructors do not reduce";
  EXPECT_EQ(fromProp.storageMode, PropTransferFormat::STORAGE_BORROWED);
  prop.ulPropTag = tagOf(PT_UNICODE);
  // An SPropValue carries no text length, so the constructor has to find it from the terminated
  // string.
  EXPECT_EQ(PropTransferFormat(prop, 0, 0, false).length, wide.size());

  // Forms given another type leave the empty value.
  expectEmptyOfType(PropTransferFormat(tagOf(PT_STRING8), wide, 0, 0, false), PT_NULL);
  expectEmptyOfType(PropTransferFormat(tagOf(PT_UNICODE), narrow, 0, 0), PT_NULL);
  expectEmptyOfType(PropTransferFormat(tagOf(PT_CLSID), bytes, 3, 0, 0), PT_NULL);
  expectEmptyOfType(PropTransferFormat(tagOf(PT_DOUBLE), &eight, 0), PT_NULL);
  // PT_CURRENCY is 8 bytes wide too, yet it is not among the four types of this form, so width
  // alone does not qualify a type.
  expectEmptyOfType(PropTransferFormat(tagOf(PT_CURRENCY), &eight, 0), PT_NULL);
}

// ---- Setters ---------------------------------------------------------------------------

TEST(PropTransferFormat, SettersHoldEveryScalarType) {
  for (ULONG type : kScalarTypes) {
    SCOPED_TRACE(typeName(type));
    // A new chain and record for each type, so that nothing held from the previous type can help
    // the setter succeed.
    MapiChain chain;
    PropTransferFormat record;
    ASSERT_EQ(setValue(record, chain.get(), tagOf(type), sampleValue(type, 0)), S_OK);
    EXPECT_EQ(record.tag, tagOf(type));
    EXPECT_EQ(record.type, type);
    EXPECT_EQ(record.flags, kRowFlags);
    EXPECT_EQ(record.state, PropTransferFormat::STATE_VALUE);
    EXPECT_EQ(record.storageMode, PropTransferFormat::STORAGE_OWNED);
    EXPECT_EQ(record.getValueCount(), 1u);
    EXPECT_TRUE(elementOf(record, 0) == sampleValue(type, 0)) << elementOf(record, 0).toString();
  }
}

TEST(PropTransferFormat, SettersAppendElementsInOrderWithTheGrowthSteps) {
  // Capacity after each append. The array grows as soon as an append would fill it: the fifth
  // element (index 4) moves it from 5 to 10, and the tenth (index 9) from 10 to 15, so one slot
  // stays spare.
  const ULONG capacities[] = {5, 5, 5, 5, 10, 10, 10, 10, 10, 15, 15};
  for (ULONG type : kMultiTypes) {
    SCOPED_TRACE(typeName(type));
    MapiChain chain;
    PropTransferFormat record;
    for (int i = 0; i < 11; ++i) {
      ASSERT_EQ(setValue(record, chain.get(), tagOf(type), sampleValue(type, i)), S_OK);
      EXPECT_EQ(record.getValueCount(), static_cast<ULONG>(i + 1));
      EXPECT_EQ(record.capacity, capacities[i]) << "after element " << i;
    }
    EXPECT_EQ(record.type, type);
    EXPECT_EQ(record.state, PropTransferFormat::STATE_VALUE);
    // Read again after both growth steps, since elements 0 to 3 were stored before the first step
    // and have to survive it.
    for (int i = 0; i < 11; ++i) EXPECT_TRUE(elementOf(record, i) == sampleValue(type, i)) << "element " << i;

    // Clear empties the array and reuses it.
    ASSERT_EQ(setValue(record, chain.get(), tagOf(type), sampleValue(type, 4), true), S_OK);
    EXPECT_EQ(record.getValueCount(), 1u);
    // The capacity stays at 15 although one element is left: clear resets the count but does not
    // allocate a new array.
    EXPECT_EQ(record.capacity, 15u);
    EXPECT_TRUE(elementOf(record, 0) == sampleValue(type, 4));
  }
}

TEST(PropTransferFormat, ValuesAreLaidOutAsMapiValues) {
  MapiChain chain;
  PropTransferFormat record;
  // A null parent is enough here, as a scalar sits in the union itself. The number splits into its
  // low half 89ABCDEF and its high half 01234567.
  ASSERT_EQ(record.setNumeric(nullptr, tagOf(PT_SYSTIME), 0x0123456789ABCDEF, false, 0), S_OK);
  EXPECT_EQ(record.value.ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(record.value.ft.dwHighDateTime, 0x01234567u);
  // Bits above the 32nd are dropped without an error: 0x100000005 is stored as 5.
  ASSERT_EQ(record.setNumeric(nullptr, tagOf(PT_LONG), 0x100000005, false, 0), S_OK);
  EXPECT_EQ(record.value.l, 5);
  // The low 16 bits of 0x18001 are 0x8001, which reads as -32767 in a signed short.
  ASSERT_EQ(record.setNumeric(nullptr, tagOf(PT_I2), 0x18001, false, 0), S_OK);
  EXPECT_EQ(record.value.i, -32767);
  ASSERT_EQ(record.setNumeric(nullptr, tagOf(PT_BOOLEAN), 2, false, 0), S_OK);
  // The boolean is not normalised: 2 stays 2 instead of becoming 1.
  EXPECT_EQ(record.value.b, 2);
  ASSERT_EQ(record.setDouble(nullptr, tagOf(PT_R4), 0.1, false, 0), S_OK);
  EXPECT_EQ(record.value.flt, 0.1f);

  ASSERT_EQ(record.setString(chain.get(), tagOf(PT_UNICODE), std::u16string_view(u"ab\U0001F600"), false, 0, 0), S_OK);
  // Length counts UTF-16 units, not characters: a, b and the surrogate pair of U+1F600 make 4.
  EXPECT_EQ(record.length, 4u);
  EXPECT_EQ(std::u16string(record.value.lpszW), u"ab\U0001F600") << "terminated";
  ASSERT_EQ(record.setString(chain.get(), tagOf(PT_STRING8), std::string_view("\xC3\x84\xE2\x82\xAC"), false, 0, 0),
            S_OK);
  // The five UTF-8 bytes are two characters, U+00C4 and U+20AC, each a single byte in the ANSI
  // code page. Length counts the converted bytes, not the bytes passed in.
  EXPECT_EQ(record.length, 2u);
  EXPECT_STREQ(record.value.lpszA, "\xC4\x80");

  ASSERT_EQ(record.setNumeric(chain.get(), tagOf(PT_MV_LONG), 7, false, 0), S_OK);
  // Without clear, a second call under the same type appends, so both numbers remain, in call
  // order.
  ASSERT_EQ(record.setNumeric(chain.get(), tagOf(PT_MV_LONG), -8, false, 0), S_OK);
  EXPECT_EQ(record.value.MVl.cValues, 2u);
  EXPECT_EQ(record.value.MVl.lpl[0], 7);
  EXPECT_EQ(record.value.MVl.lpl[1], -8);
  ASSERT_EQ(record.setString(chain.get(), tagOf(PT_MV_STRING8), std::u16string_view(u"\u00E9t\u00E9"), false, 0, 0),
            S_OK);
  EXPECT_STREQ(record.value.MVszA.lppszA[0], "\xE9t\xE9");

  // Binary values: null bytes give an empty value; GUIDs are copied.
  ASSERT_EQ(record.setBinary(chain.get(), tagOf(PT_BINARY), nullptr, 5, false, 0, 0), S_OK);
  // The count of 5 is dropped along with the null pointer; keeping it would promise readers bytes
  // that do not exist.
  EXPECT_EQ(record.value.bin.cb, 0u);
  EXPECT_EQ(record.value.bin.lpb, nullptr);
  ASSERT_EQ(
      record.setBinary(chain.get(), tagOf(PT_CLSID), reinterpret_cast<const BYTE*>(&kSampleGuid), 16, false, 0, 0),
      S_OK);
  EXPECT_EQ(std::memcmp(record.value.lpguid, &kSampleGuid, 16), 0);
  EXPECT_NE(record.value.lpguid, &kSampleGuid);

  // The MV_INSTANCE bit stays in the tag; the type is the base type.
  ASSERT_EQ(record.setString(chain.get(), tagOf(PT_MV_UNICODE | MV_INSTANCE), std::u16string_view(u"x"), false, 0, 0),
            S_OK);
  // The tag keeps 0x301F for whoever reads the row, while type becomes PT_UNICODE, which says that
  // the union holds one string and not an array. That is also why the value count is 1.
  EXPECT_EQ(record.tag, tagOf(0x301F));
  EXPECT_EQ(record.type, PT_UNICODE);
  EXPECT_TRUE(record.isMvInstance);
  EXPECT_EQ(record.getValueCount(), 1u);
}

TEST(PropTransferFormat, BorrowedAndOtherTypedRecordsRestartAsOwned) {
  MapiChain chain;
  LONG borrowed[] = {1, 2, 3};
  SPropValue prop{tagOf(PT_MV_LONG), 0, {}};
  // The record's view of this array has three elements but no capacity of its own. Appending in
  // place would write into the caller's memory, so the setter has to start a new array, and the
  // count is 1 rather than 4.
  prop.Value.MVl = {3, borrowed};
  PropTransferFormat record(prop, 0, 0, false);
  ASSERT_EQ(record.setNumeric(chain.get(), tagOf(PT_MV_LONG), 9, false, 0), S_OK);
  EXPECT_EQ(record.storageMode, PropTransferFormat::STORAGE_OWNED);
  EXPECT_EQ(record.getValueCount(), 1u);
  EXPECT_EQ(record.value.MVl.lpl[0], 9);
  EXPECT_EQ(borrowed[0], 1) << "borrowed memory is not touched";

  for (int i = 0; i < 5; ++i) ASSERT_EQ(record.setNumeric(chain.get(), tagOf(PT_MV_I8), i, false, 0), S_OK);
  EXPECT_EQ(record.getValueCount(), 5u);
  // Five appends after the change of type: the fifth triggers growth, hence 10.
  EXPECT_EQ(record.capacity, 10u);
  ASSERT_EQ(record.setNumeric(chain.get(), tagOf(PT_MV_LONG), 4, false, 0), S_OK);
  EXPECT_EQ(record.getValueCount(), 1u);
  // Going back to PT_MV_LONG starts from a new array of 5 instead of reusing the capacity of 10,
  // which was counted in 8-byte elements.
  EXPECT_EQ(record.capacity, 5u);
  ASSERT_EQ(record.setNumeric(chain.get(), tagOf(PT_LONG), 6, false, 0), S_OK);
  EXPECT_EQ(record.type, PT_LONG);
  EXPECT_EQ(record.capacity, 0u);
  EXPECT_EQ(record.value.l, 6);

  // A borrowed text restarts as an owned copy.
  const std::u16string text = u"borrowed";
  PropTransferFormat borrowedText(tagOf(PT_UNICODE), text, 0, 0, false);
  ASSERT_EQ(borrowedText.setString(chain.get(), tagOf(PT_UNICODE), std::u16string_view(u"own"), false, 0, 0), S_OK);
  EXPECT_EQ(borrowedText.storageMode, PropTransferFormat::STORAGE_OWNED);
  // The new text is shorter than the borrowed one; writing through the old pointer would have
  // changed the caller's string.
  EXPECT_EQ(std::u16string(borrowedText.value.lpszW), u"own");
  EXPECT_EQ(text, u"borrowed");
}

TEST(PropTransferFormat, RefusedTypesLeaveAnEmptyRecordOfThatType) {
  const std::vector<ULONG> numeric = {PT_I2,    PT_BOOLEAN, PT_LONG,  PT_CURRENCY,   PT_I8,         PT_SYSTIME,
                                      PT_MV_I2, PT_MV_LONG, PT_MV_I8, PT_MV_SYSTIME, PT_MV_CURRENCY};
  const std::vector<ULONG> real = {PT_R4, PT_DOUBLE, PT_APPTIME, PT_MV_R4, PT_MV_DOUBLE, PT_MV_APPTIME};
  const std::vector<ULONG> text = {PT_STRING8, PT_UNICODE, PT_MV_STRING8, PT_MV_UNICODE};
  const std::vector<ULONG> binary = {PT_BINARY, PT_CLSID, PT_MV_BINARY, PT_MV_CLSID};
  const std::vector<ULONG> guid = {PT_CLSID, PT_MV_CLSID};
  // The lists above state which types a setter accepts. The loop below runs each setter on the
  // types outside its list and expects a refusal.
  const auto takes = [](const std::vector<ULONG>& types, ULONG type) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  std::vector<ULONG> types(std::begin(kScalarTypes), std::end(kScalarTypes));
  types.insert(types.end(), std::begin(kMultiTypes), std::end(kMultiTypes));
  // Types that no setter takes, so all of them must refuse. Error values are made by setError and
  // its relatives instead.
  types.insert(types.end(), {PT_OBJECT, PT_ERROR, PT_NULL, ULONG{0x100B} /* multi-valued boolean */});

  MapiChain chain;
  void* parent = chain.get();
  // Sixteen bytes is the one size that a GUID accepts, so a refusal in the loop comes from the
  // type and not from the length.
  const BYTE sixteen[16] = {};
  for (ULONG type : types) {
    SCOPED_TRACE(typeName(type));
    const ULONG tag = tagOf(type);
    PropTransferFormat record;
    if (!takes(numeric, type)) {
      EXPECT_EQ(record.setNumeric(parent, tag, 1, false, 0), E_INVALIDARG);
      expectEmptyOfType(record, type);
    }
    if (!takes(real, type)) {
      EXPECT_EQ(record.setDouble(parent, tag, 1, false, 0), E_INVALIDARG);
      expectEmptyOfType(record, type);
    }
    if (!takes(text, type)) {
      EXPECT_EQ(record.setString(parent, tag, std::u16string_view(u"x"), false, 0, 0), E_INVALIDARG);
      expectEmptyOfType(record, type);
      // The UTF-8 overload is checked apart from the UTF-16 one, as a type check missing in either
      // would go unnoticed through the other.
      EXPECT_EQ(record.setString(parent, tag, std::string_view("x"), false, 0, 0), E_INVALIDARG);
      expectEmptyOfType(record, type);
    }
    if (!takes(binary, type)) {
      EXPECT_EQ(record.setBinary(parent, tag, sixteen, 16, false, 0, 0), E_INVALIDARG);
      expectEmptyOfType(record, type);
    }
    if (!takes(guid, type)) {
      EXPECT_EQ(record.setGuid(parent, tag, kSampleGuid, false, 0), E_INVALIDARG);
      expectEmptyOfType(record, type);
    }
    // An owned value of another type is dropped first.
    PropTransferFormat other = sampleRecord(type == PT_MV_LONG ? PT_MV_I8 : PT_MV_LONG, parent);
    // The record starts with a different type from the one requested: PT_MV_LONG normally,
    // PT_MV_I8 when PT_MV_LONG itself is under test. A refusal therefore has to drop a real value
    // and not merely leave an empty record alone.
    EXPECT_EQ(other.setGuid(parent, tag, kSampleGuid, false, 0), takes(guid, type) ? S_OK : E_INVALIDARG);
    if (!takes(guid, type)) expectEmptyOfType(other, type);
  }

  // GUIDs from bytes take exactly 16 of them.
  PropTransferFormat record;
  EXPECT_EQ(record.setBinary(parent, tagOf(PT_CLSID), sixteen, 15, false, 0, 0), E_INVALIDARG);
  expectEmptyOfType(record, PT_CLSID);
  // Null bytes are refused here, unlike for PT_BINARY, because there is no empty GUID to fall back
  // on.
  EXPECT_EQ(record.setBinary(parent, tagOf(PT_CLSID), nullptr, 16, false, 0, 0), E_INVALIDARG);
  ASSERT_EQ(record.setBinary(parent, tagOf(PT_MV_CLSID), sixteen, 16, false, 0, 0), S_OK);
  // The 17-byte element is not appended: the count still reads 1 after the refusal.
  EXPECT_EQ(record.setBinary(parent, tagOf(PT_MV_CLSID), sixteen, 17, false, 0, 0), E_INVALIDARG);
  EXPECT_EQ(record.getValueCount(), 1u);
}

TEST(PropTransferFormat, ParentsAreNeededForAppendsAndCopiedData) {
  MapiChain chain;
  PropTransferFormat record;
  EXPECT_EQ(record.setNumeric(nullptr, tagOf(PT_I8), 1, false, 0), S_OK);
  EXPECT_EQ(record.setDouble(nullptr, tagOf(PT_DOUBLE), 1, false, 0), S_OK);
  // An element needs a parent even when it is a plain number, because the array that holds it is
  // allocated.
  EXPECT_EQ(record.setNumeric(nullptr, tagOf(PT_MV_I8), 1, false, 0), E_INVALIDARG);
  expectEmptyOfType(record, PT_MV_I8);
  EXPECT_EQ(record.setDouble(nullptr, tagOf(PT_MV_DOUBLE), 1, false, 0), E_INVALIDARG);
  EXPECT_EQ(record.setString(nullptr, tagOf(PT_UNICODE), std::u16string_view(u"x"), false, 0, 0), E_INVALIDARG);
  EXPECT_EQ(record.setString(nullptr, tagOf(PT_STRING8), std::string_view("x"), false, 0, 0), E_INVALIDARG);
  // The parent is demanded by type, before looking at the data: an empty binary value would need
  // no memory but is refused all the same.
  EXPECT_EQ(record.setBinary(nullptr, tagOf(PT_BINARY), nullptr, 0, false, 0, 0), E_INVALIDARG);
  EXPECT_EQ(record.setGuid(nullptr, tagOf(PT_CLSID), kSampleGuid, false, 0), E_INVALIDARG);
  expectEmptyOfType(record, PT_CLSID);
}

// ---- States and queries -------------------------------------------------------------------

TEST(PropTransferFormat, ErrorStatesAreOwnedErrorValues) {
  const std::u16string text = u"borrowed";
  // Begins borrowed, truncated and with row flags, so that the checks below prove that each of
  // these is cleared and not merely zero from the start.
  PropTransferFormat record(tagOf(PT_UNICODE), text, 1, kRowFlags, false);
  record.setNotFound(tagOf(PT_UNICODE, 0x7002));
  // The property id 0x7002 is kept and the text type is replaced by PT_ERROR, which is how MAPI
  // reports a failed property in its own slot.
  EXPECT_EQ(record.tag, tagOf(PT_ERROR, 0x7002));
  EXPECT_EQ(record.type, PT_ERROR);
  EXPECT_EQ(record.value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(record.state, PropTransferFormat::STATE_NOT_FOUND);
  EXPECT_EQ(record.storageMode, PropTransferFormat::STORAGE_OWNED);
  EXPECT_EQ(record.flags, 0);
  EXPECT_EQ(record.isTruncated, 0);
  // A later code keeps the state of an owned error value.
  record.setError(tagOf(PT_UNICODE, 0x7002), E_FAIL);
  EXPECT_EQ(record.value.err, E_FAIL);
  // The code is now E_FAIL, yet the state still says not found, so state and code have to be read
  // separately.
  EXPECT_EQ(record.state, PropTransferFormat::STATE_NOT_FOUND);
  SPropValue out{};
  ASSERT_TRUE(record.copyToSPropValue(out));
  EXPECT_EQ(out.ulPropTag, tagOf(PT_ERROR, 0x7002));
  EXPECT_EQ(out.Value.err, E_FAIL);

  // Unlike setError, this call sets its own state, even over an error value that already had
  // another one.
  record.setOutOfMemory(tagOf(PT_BINARY));
  EXPECT_EQ(record.value.err, E_OUTOFMEMORY);
  EXPECT_EQ(record.state, PropTransferFormat::STATE_OUT_OF_MEMORY);

  PropTransferFormat fresh;
  fresh.setError(tagOf(PT_LONG), MAPI_E_NO_SUPPORT);
  // The record held PT_NULL and not an owned PT_ERROR, so there was no error state to keep.
  EXPECT_EQ(fresh.state, PropTransferFormat::STATE_EMPTY);
  EXPECT_EQ(fresh.tag, tagOf(PT_ERROR));
  EXPECT_EQ(fresh.value.err, MAPI_E_NO_SUPPORT);
  EXPECT_EQ(fresh.getValueCount(), 1u);

  fresh.reset();
  expectEmptyOfType(fresh, PT_NULL);
}

TEST(PropTransferFormat, CountsIdsAndTagMatches) {
  MapiChain chain;
  PropTransferFormat multi = sampleRecord(PT_MV_LONG, chain.get(), 4);
  EXPECT_EQ(multi.getValueCount(), 4u);
  // The array is untouched; changing the state alone takes the count from 4 to 1. Code that walks
  // elements by this count must therefore look at the state first.
  multi.state = PropTransferFormat::STATE_NOT_FOUND;
  EXPECT_EQ(multi.getValueCount(), 1u);

  PropTransferFormat empty;
  EXPECT_FALSE(empty.changePropId(0x1234));
  PropTransferFormat value = sampleRecord(PT_LONG, chain.get());
  // False means that nothing changed: the sample already has this id.
  EXPECT_FALSE(value.changePropId(0x6001));
  EXPECT_TRUE(value.changePropId(0x8005));
  // The new id fills the high word and PT_LONG (3) the low one.
  EXPECT_EQ(value.tag, 0x80050003u);

  PropTransferFormat instance;
  ASSERT_EQ(instance.setString(chain.get(), tagOf(PT_MV_UNICODE | MV_INSTANCE), std::u16string_view(u"x"), false, 0, 0),
            S_OK);
  EXPECT_TRUE(instance.changePropId(0x6002));
  // The instance bits survive the change of id; rebuilding the tag from type alone would give
  // 0x001F and lose them.
  EXPECT_EQ(instance.tag, tagOf(0x301F, 0x6002));

  struct Case {
    const PropTransferFormat* record;
    ULONG requested;
    bool matches;
  };
  // The requested type is reduced before it is compared. 0x301F and 0x201F both reduce to
  // PT_UNICODE with the instance mark, so both match the instance record; plain PT_UNICODE lacks
  // the mark, and PT_MV_UNICODE asks for the whole array.
  const Case cases[] = {
      {&value, PT_UNSPECIFIED, true},
      {&value, PT_LONG, true},
      {&value, PT_I8, false},
      {&value, PT_MV_LONG | MV_INSTANCE, false},
      {&instance, PT_UNSPECIFIED, true},
      {&instance, PT_UNICODE, false},
      {&instance, PT_MV_UNICODE | MV_INSTANCE, true},
      {&instance, PT_UNICODE | MV_INSTANCE, true},
      {&instance, PT_MV_UNICODE, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.record->matchesTag(c.requested), c.matches) << typeName(c.requested);
}

TEST(PropTransferFormat, OnlyOwnedRecordsCopyIntoPropValues) {
  MapiChain chain;
  // One type held in the union, one behind a pointer and one array of counted pointers.
  for (ULONG type : {PT_LONG, PT_UNICODE, PT_MV_BINARY}) {
    const PropTransferFormat owned = sampleRecord(type, chain.get());
    SPropValue out{};
    ASSERT_TRUE(owned.copyToSPropValue(out));
    EXPECT_EQ(out.ulPropTag, owned.tag);
    // Equal bytes mean equal pointers, so the copy stays valid only as long as the chain does.
    EXPECT_EQ(std::memcmp(&out.Value, &owned.value, sizeof out.Value), 0) << "a shallow copy";

    // The same tag and value as the owned record, so the refusal below can come only from the
    // storage mode.
    SPropValue borrowedFrom = out;
    const PropTransferFormat borrowed(borrowedFrom, 0, 0, false);
    // A recognisable tag that shows whether a refused copy wrote to its target.
    SPropValue untouched{0x12345678, 0, {}};
    EXPECT_FALSE(borrowed.copyToSPropValue(untouched));
    EXPECT_EQ(untouched.ulPropTag, 0x12345678u);
  }
}

}  // namespace
