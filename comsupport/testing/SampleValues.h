/*
 * Builds a list of 32 sample properties whose pointers lead into the arrays of the same object,
 * and offers checks for code that copies them. A test hands all() or array() to the copying code,
 * writes the copy out with MapiText and passes that to expectKeptIn to see which allocation chains
 * hold it. expectCleanOnEveryFailure repeats such a copy with one allocation failing at a time.
 * TrackingAllocator supplies the live chains and the forced failures, and its state is shared by
 * everything that allocates through it.
 */
#pragma once
// Test helper: property values of every type that copies accept, with their data in
// the helper itself (never in MAPI memory), and helpers that check where a copy keeps
// its data.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/testing/MapiText.h"
#include "comsupport/testing/TrackingAllocator.h"
#include "platform/mapi/MapiStructs.h"

namespace vesk::testing {

class SampleValues {
 public:
  // The ids run from 0x10 to 0x2F without repeats, so each tag is unique even where a type occurs
  // twice. The member arrays are already initialized when this body runs, so their addresses can
  // be stored.
  SampleValues() {
    add(PT_UNSPECIFIED, 0x10).Value.l = 1;
    add(PT_NULL, 0x11);
    add(PT_I2, 0x12).Value.i = -7;
    add(PT_LONG, 0x13).Value.l = 123456;
    add(PT_R4, 0x14).Value.flt = 1.5f;
    add(PT_DOUBLE, 0x15).Value.dbl = 2.25;
    add(PT_CURRENCY, 0x16).Value.cur.int64 = 99990000;
    add(PT_APPTIME, 0x17).Value.at = 45000.5;
    add(PT_ERROR, 0x18).Value.err = MAPI_E_NOT_FOUND;
    add(PT_BOOLEAN, 0x19).Value.b = 1;
    add(PT_OBJECT, 0x1A).Value.x = 0;
    add(PT_I8, 0x1B).Value.li.QuadPart = -1234567890123LL;
    add(PT_SYSTIME, 0x1C).Value.ft = FILETIME{0x89ABCDEF, 0x01D00000};
    add(PT_STRING8, 0x1D).Value.lpszA = text8_;
    add(PT_UNICODE, 0x1E).Value.lpszW = text16_;
    add(PT_CLSID, 0x1F).Value.lpguid = &guids_[0];
    SPropValue& binary = add(PT_BINARY, 0x20);
    // The bytes start with a 0, so a copy that treated them as a string instead of using the
    // length would lose all five.
    binary.Value.bin = SBinary{sizeof bytes_, bytes_};
    add(PT_BINARY, 0x21).Value.bin = SBinary{0, nullptr};
    add(PT_MV_I2, 0x22).Value.MVi = SShortArray{3, shorts_};
    add(PT_MV_LONG, 0x23).Value.MVl = SLongArray{2, longs_};
    add(PT_MV_R4, 0x24).Value.MVflt = SRealArray{2, floats_};
    add(PT_MV_DOUBLE, 0x25).Value.MVdbl = SDoubleArray{2, doubles_};
    add(PT_MV_CURRENCY, 0x26).Value.MVcur = SCurrencyArray{1, currencies_};
    add(PT_MV_APPTIME, 0x27).Value.MVat = SAppTimeArray{2, doubles_};
    add(PT_MV_I8, 0x28).Value.MVli = SLargeIntegerArray{2, large_};
    add(PT_MV_SYSTIME, 0x29).Value.MVft = SDateTimeArray{2, times_};
    add(PT_MV_CLSID, 0x2A).Value.MVguid = SGuidArray{2, guids_};
    add(PT_MV_STRING8, 0x2B).Value.MVszA = SLPSTRArray{2, strings8_};
    add(PT_MV_UNICODE, 0x2C).Value.MVszW = SWStringArray{2, strings16_};
    // Empty arrays with a null pointer: a copy may allocate an array here, and MapiText writes
    // both forms alike.
    add(PT_MV_STRING8, 0x2D).Value.MVszA = SLPSTRArray{0, nullptr};
    add(PT_MV_UNICODE, 0x2E).Value.MVszW = SWStringArray{0, nullptr};
    add(PT_MV_BINARY, 0x2F).Value.MVbin = SBinaryArray{3, binaries_};
  }

  // A copied helper would hold values that still point into the first one's arrays, and they would
  // dangle once that one is gone.
  SampleValues(const SampleValues&) = delete;
  SampleValues& operator=(const SampleValues&) = delete;

  std::vector<SPropValue>& all() { return values_; }
  // The result borrows the vector's storage. It is valid while this object lives and until
  // something added through all() makes the vector grow.
  _SPropValueArray array() { return _SPropValueArray{static_cast<ULONG>(values_.size()), values_.data()}; }

 private:
  // The reference lasts only until the next add, which may move the vector's storage, so the
  // constructor fills in each value at once. PROP_TAG puts the id in the upper half: PT_LONG with
  // id 0x13 gives 0x00130003.
  SPropValue& add(ULONG type, ULONG id) {
    values_.push_back(SPropValue{PROP_TAG(type, id), 0, {}});
    return values_.back();
  }

  char text8_[6] = "hello";
  char16_t text16_[6] = u"w\u00f6rld";
  BYTE bytes_[5] = {0, 1, 0xFE, 0x80, 7};
  SHORT shorts_[3] = {1, -2, 3};
  LONG longs_[2] = {40000, -5};
  float floats_[2] = {0.5f, -8.0f};
  double doubles_[2] = {3.75, -1e300};
  CURRENCY currencies_[1] = {{{1, 2}}};
  LARGE_INTEGER large_[2] = {{{1, 2}}, {{3, -4}}};
  FILETIME times_[2] = {{1, 2}, {3, 4}};
  GUID guids_[2] = {{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}},
                    {0xFFFFFFFF, 0, 0xABCD, {0, 0, 0, 0, 0, 0, 0, 1}}};
  char first_[2] = "a";
  char second_[3] = "bc";
  char* strings8_[2] = {first_, second_};
  char16_t third_[2] = u"x";
  char16_t fourth_[4] = u"y\u00e9z";
  char16_t* strings16_[2] = {third_, fourth_};
  // The empty entry stands between two filled ones, so a copy that stopped at it would lose the
  // third.
  SBinary binaries_[3] = {{2, bytes_}, {0, nullptr}, {5, bytes_}};
  std::vector<SPropValue> values_;
};

// Every pointer the copy follows lies in a live block of one of the given chains.
inline void expectKeptIn(const MapiText& copy, std::initializer_list<const void*> roots) {
  for (const void* p : copy.pointers) {
    const void* root = TrackingAllocator::rootOf(p);
    bool allowed = false;
    // A null root never matches, not even a null among the given roots, so a pointer without a
    // chain always fails the check.
    for (const void* r : roots) allowed = allowed || (root != nullptr && root == r);
    EXPECT_TRUE(allowed) << "a pointer of the copy is outside its chains: " << p;
  }
}

// Runs action with the n-th allocation failing, for n = 1, 2, ... until it succeeds.
// Every failure must raise E_OUTOFMEMORY and leave no chain root behind but those
// alive before. Returns the number of allocations of the successful run.
template <class Action>
int expectCleanOnEveryFailure(Action action) {
  // The roots are compared after failures only, because a successful run may keep its result
  // allocated. The action runs many times and must be repeatable.
  const std::size_t rootsBefore = TrackingAllocator::liveRoots();
  for (int n = 1;; ++n) {
    TrackingAllocator::failAt(n);
    try {
      action();
      TrackingAllocator::failAt(0);
      // Success at n means the n-th allocation was never reached. An action with three allocations
      // fails for n = 1, 2 and 3, succeeds at 4 and gives 3.
      return n - 1;
    } catch (const HResultException& e) {
      EXPECT_EQ(e.getHResult(), E_OUTOFMEMORY) << "allocation " << n;
    }
    EXPECT_EQ(TrackingAllocator::liveRoots(), rootsBefore) << "roots left after allocation " << n << " failed";
    // Ends the loop for an action that raises every time; the first n to get here is 1001.
    if (n > 1000) {
      ADD_FAILURE() << "never succeeded";
      return n;
    }
  }
}

}  // namespace vesk::testing
