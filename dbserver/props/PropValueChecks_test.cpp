// The value checks of property writes: every type's refusals with their exact texts,
// and the array check that names the first refused value.

#include "dbserver/props/PropValueChecks.h"

#include <gtest/gtest.h>

#include <vector>

#include "dbserver/props/testing/AccessorTesting.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;

// Builds a value with zeroed contents, so its pointers are null and its counts 0 until a case
// fills them in. PT_LONG, for example, gives the tag 0x67010003.
SPropValue valueOf(ULONG type) {
  SPropValue value{};
  value.ulPropTag = PROP_TAG(type, 0x6701);
  return value;
}

TEST(PropValueChecksTest, EveryTypeIsRefusedWithItsText) {
  static char16_t text[] = u"x";
  // The null second member lets one array serve two cases: a count of 1 stops after the good
  // member and is accepted, a count of 2 reaches the null and is refused.
  static char16_t* texts[] = {text, nullptr};
  static char narrow[] = "x";
  static char* narrows[] = {narrow, nullptr};
  // The first binary is empty and so valid without a pointer; the second claims 3 bytes but has
  // none. Counts of 1 and 2 therefore separate the accepted case from the refused one.
  static SBinary binaries[] = {{0, nullptr}, {3, nullptr}};
  // Also cast to other element types below. That works because the check compares those pointers
  // with null and does not read the elements.
  static LONG longs[] = {1};
  static GUID guid{};

  struct Case {
    ULONG type;
    // A plain function pointer takes only lambdas without captures, which is why the sample data
    // above is static: static locals can be used without capturing them.
    void (*fill)(SPropValue&);
    const char* refusal;  // null: accepted
  };
  const std::vector<Case> cases = {
      // Plain values are never refused.
      {PT_NULL, [](SPropValue&) {}, nullptr},
      {PT_I2, [](SPropValue&) {}, nullptr},
      {PT_LONG, [](SPropValue&) {}, nullptr},
      {PT_R4, [](SPropValue&) {}, nullptr},
      {PT_DOUBLE, [](SPropValue&) {}, nullptr},
      {PT_CURRENCY, [](SPropValue&) {}, nullptr},
      {PT_APPTIME, [](SPropValue&) {}, nullptr},
      {PT_ERROR, [](SPropValue&) {}, nullptr},
      {PT_BOOLEAN, [](SPropValue&) {}, nullptr},
      {PT_I8, [](SPropValue&) {}, nullptr},
      {PT_SYSTIME, [](SPropValue&) {}, nullptr},
      {PT_OBJECT, [](SPropValue&) {}, " has type PT_OBJECT"},
      {PT_STRING8, [](SPropValue&) {}, ".lpszA is NULL"},
      {PT_STRING8, [](SPropValue& v) { v.Value.lpszA = narrow; }, nullptr},
      {PT_UNICODE, [](SPropValue&) {}, ".lpszW is NULL"},
      {PT_UNICODE, [](SPropValue& v) { v.Value.lpszW = text; }, nullptr},
      {PT_CLSID, [](SPropValue&) {}, ".lpguid is NULL"},
      {PT_CLSID, [](SPropValue& v) { v.Value.lpguid = &guid; }, nullptr},
      {PT_BINARY, [](SPropValue&) {}, nullptr},
      {PT_BINARY, [](SPropValue& v) { v.Value.bin.cb = 2; }, ".bin.lpb is NULL with non-zero count"},
      // Multi-valued: the pointer, then the count, then the members.
      {PT_MV_I2, [](SPropValue& v) { v.Value.MVi.cValues = 1; }, ".MVi.lpi is NULL"},
      {PT_MV_LONG, [](SPropValue& v) { v.Value.MVl.cValues = 1; }, ".MVl.lpl is NULL"},
      {PT_MV_LONG, [](SPropValue& v) { v.Value.MVl.lpl = longs; }, ".MVl.cValues is 0"},
      {PT_MV_LONG,
       [](SPropValue& v) {
         v.Value.MVl = {1, longs};
       },
       nullptr},
      {PT_MV_R4, [](SPropValue&) {}, ".MVflt.lpflt is NULL"},
      {PT_MV_DOUBLE, [](SPropValue&) {}, ".MVdbl.lpdbl is NULL"},
      {PT_MV_CURRENCY, [](SPropValue&) {}, ".MVcur.lpcur is NULL"},
      {PT_MV_APPTIME, [](SPropValue&) {}, ".MVat.lpat is NULL"},
      {PT_MV_I8, [](SPropValue&) {}, ".MVli.lpli is NULL"},
      {PT_MV_I8, [](SPropValue& v) { v.Value.MVli.lpli = reinterpret_cast<LARGE_INTEGER*>(longs); },
       "MVli.cValues is 0"},
      {PT_MV_SYSTIME, [](SPropValue& v) { v.Value.MVft.lpft = reinterpret_cast<FILETIME*>(longs); },
       ".MVft.cValues is 0"},
      {PT_MV_CLSID, [](SPropValue&) {}, ".MVguid.lpguid is NULL"},
      {PT_MV_CLSID, [](SPropValue& v) { v.Value.MVguid.lpguid = &guid; }, ".MVguid.cValues is 0"},
      {PT_MV_STRING8, [](SPropValue&) {}, ".MVszA.lppszA is NULL"},
      {PT_MV_STRING8, [](SPropValue& v) { v.Value.MVszA.lppszA = narrows; }, ".MVszA.cValues is 0"},
      {PT_MV_STRING8,
       [](SPropValue& v) {
         // The count comes first in the braces: two members, the second of them null.
         v.Value.MVszA = {2, narrows};
       },
       ".MVszA has NULL member"},
      {PT_MV_STRING8,
       [](SPropValue& v) {
         v.Value.MVszA = {1, narrows};
       },
       nullptr},
      {PT_MV_UNICODE, [](SPropValue&) {}, ".MVszW.lppszW is NULL"},
      {PT_MV_UNICODE, [](SPropValue& v) { v.Value.MVszW.lppszW = texts; }, ".MVszW.cValues is 0"},
      {PT_MV_UNICODE,
       [](SPropValue& v) {
         v.Value.MVszW = {2, texts};
       },
       ".MVszW has NULL member"},
      {PT_MV_UNICODE,
       [](SPropValue& v) {
         v.Value.MVszW = {1, texts};
       },
       nullptr},
      {PT_MV_BINARY, [](SPropValue&) {}, ".MVbin.lpbin is NULL"},
      {PT_MV_BINARY, [](SPropValue& v) { v.Value.MVbin.lpbin = binaries; }, ".MVbin.cValues is 0"},
      {PT_MV_BINARY,
       [](SPropValue& v) {
         v.Value.MVbin = {2, binaries};
       },
       ".MVbin.lpbin has NULL member with non-zero count"},
      {PT_MV_BINARY,
       [](SPropValue& v) {
         v.Value.MVbin = {1, binaries};
       },
       nullptr},
      // Types that cannot be stored.
      {PT_UNSPECIFIED, [](SPropValue&) {}, " has invalid type"},
      {MV_INSTANCE | PT_MV_LONG, [](SPropValue&) {}, " has invalid type"},
      {MV_FLAG | PT_BOOLEAN, [](SPropValue&) {}, " has invalid type"},
      {0x0099, [](SPropValue&) {}, " has invalid type"},
  };
  for (const Case& c : cases) {
    // Adds the type in hex to a failure message, since the cases share one loop and would
    // otherwise look alike.
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    SPropValue value = valueOf(c.type);
    c.fill(value);
    const auto refusal = checkPropValue(value);
    if (c.refusal == nullptr) {
      // The text is streamed only when the expectation fails, that is when a refusal exists, so an
      // empty optional is not dereferenced.
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
      // ASSERT leaves the test at once, which keeps the next line from dereferencing an empty
      // optional. The cases after it are then not run.
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(*refusal, c.refusal);
    }
  }
}

TEST(PropValueChecksTest, TheArrayCheckNamesTheFirstRefusedValue) {
  // Runs the array check and hands back the code and message it raised; the last step below
  // expects S_OK when nothing was raised.
  const auto refusalOf = [](const _SPropValueArray* values) {
    return raisedBy([&] { checkPropValueArrayForSetProps(values); });
  };
  // Value 0 is fine, while values 1 and 2 would both be refused. Only index 1 may appear in the
  // message, which shows that the check stops at the first refusal.
  SPropValue values[3] = {valueOf(PT_LONG), valueOf(PT_MV_I8), valueOf(PT_UNICODE)};
  // Any non-null pointer will do: it gets the value past the pointer test, so that the count of 0
  // is what is refused.
  values[1].Value.MVli.lpli = reinterpret_cast<LARGE_INTEGER*>(values);
  _SPropValueArray array{3, values};
  Raised raised = refusalOf(&array);
  EXPECT_EQ(raised.hr, E_INVALIDARG);
  EXPECT_NE(raised.message.find("propValueArray.props[1]MVli.cValues is 0"), std::string::npos) << raised.message;

  // The values are still there, so the refusal can come only from the count.
  array = {0, values};
  raised = refusalOf(&array);
  EXPECT_EQ(raised.hr, E_INVALIDARG);
  EXPECT_NE(raised.message.find("Invalid argument: propValueArray.count is 0"), std::string::npos) << raised.message;

  // A count without values is refused before anything is read.
  array = {2, nullptr};
  EXPECT_EQ(refusalOf(&array).hr, E_INVALIDARG);

  // With a count of 1 only the valid PT_LONG is examined; the bad values behind it lie outside the
  // array and must not matter.
  array = {1, values};
  EXPECT_EQ(refusalOf(&array).hr, S_OK);
}

}  // namespace
