/*
 * Checks cmpValue in three ways: a table of chosen pairs with known signs, pairs that must raise,
 * and large generated sets tested for a consistent order. The small builders make one tagged value
 * each and copy no text or bytes, so the storage behind a value must outlive it. For the generated
 * sets ValuePool owns that storage, and expectStrictWeakOrdering sorts a set, ranks it and
 * compares random pairs with their ranks.
 */
#include "dbserver/tables/PropUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// The builders all use this one id, so the id check in cmpValue passes unless a test changes the
// tag itself.
constexpr ULONG kId = 0x6001;

// cmpValue promises a sign and no magnitude, and memcmp may return any non-zero number, so results
// are reduced to -1, 0 or 1 before they are compared.
int sign(int value) { return (value > 0) - (value < 0); }

// The union is zeroed, so a value made from a type alone can be passed on without setting a
// member, as the refusal test does.
SPropValue value(ULONG type) {
  SPropValue v{};
  v.ulPropTag = PROP_TAG(type, kId);
  return v;
}
SPropValue i2(SHORT x) {
  auto v = value(PT_I2);
  v.Value.i = x;
  return v;
}
SPropValue i4(LONG x) {
  auto v = value(PT_LONG);
  v.Value.l = x;
  return v;
}
SPropValue r4(float x) {
  auto v = value(PT_R4);
  v.Value.flt = x;
  return v;
}
SPropValue r8(double x, ULONG type = PT_DOUBLE) {
  auto v = value(type);
  v.Value.dbl = x;
  return v;
}
SPropValue i8(LONGLONG x) {
  auto v = value(PT_I8);
  v.Value.li.QuadPart = x;
  return v;
}
SPropValue cur(LONGLONG x) {
  auto v = value(PT_CURRENCY);
  v.Value.cur.int64 = x;
  return v;
}
SPropValue boolean(USHORT x) {
  auto v = value(PT_BOOLEAN);
  v.Value.b = x;
  return v;
}
SPropValue error(SCODE x) {
  auto v = value(PT_ERROR);
  v.Value.err = x;
  return v;
}
// The cast only satisfies the struct's non-const pointer. The text is not copied, and cmpValue
// only reads it.
SPropValue narrow(const char* x) {
  auto v = value(PT_STRING8);
  v.Value.lpszA = const_cast<char*>(x);
  return v;
}
SPropValue wide(const char16_t* x) {
  auto v = value(PT_UNICODE);
  v.Value.lpszW = const_cast<char16_t*>(x);
  return v;
}
SPropValue systime(DWORD high, DWORD low) {
  auto v = value(PT_SYSTIME);
  // FILETIME holds its low half first, so the arguments swap places here.
  v.Value.ft = FILETIME{low, high};
  return v;
}
SPropValue clsid(GUID* x) {
  auto v = value(PT_CLSID);
  v.Value.lpguid = x;
  return v;
}
// The value points into the vector, which must stay alive and unchanged while the value is in use.
// An empty vector gives a null pointer with size 0.
SPropValue binary(std::vector<BYTE>& bytes) {
  auto v = value(PT_BINARY);
  v.Value.bin = SBinary{static_cast<ULONG>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  return v;
}

// Gives S_OK when the comparison succeeds, and text is then left as it was. Exceptions of other
// kinds pass through and fail the test.
HRESULT failureOf(const SPropValue& a, const SPropValue& b, std::wstring* text = nullptr) {
  try {
    PropUtils::cmpValue(a, b);
  } catch (const HResultException& e) {
    if (text) *text = e.message();
    return e.getHResult();
  }
  return S_OK;
}

TEST(PropUtils, ComparesEachTypeByItsOwnOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  GUID low{0x01, 0, 0, {0}}, high{0x02, 0, 0, {0}};
  // These are named variables because the binary values in the table keep pointers into them.
  std::vector<BYTE> b12{1, 2}, b123{1, 2, 3}, b13{1, 3}, empty;
  struct Case {
    const char* what;
    SPropValue a, b;
    int expected;
  } cases[] = {
      {"i2 signed", i2(-5), i2(3), -1},
      {"long signed", i4(-100000), i4(5), -1},
      {"long equal", i4(7), i4(7), 0},
      {"r4", r4(2.5f), r4(1.5f), 1},
      {"double", r8(-1.0), r8(1e300), -1},
      {"apptime", r8(2.0, PT_APPTIME), r8(2.0, PT_APPTIME), 0},
      {"NaN equals NaN", r8(nan), r8(nan), 0},
      {"NaN after infinity", r8(nan), r8(std::numeric_limits<double>::infinity()), 1},
      {"number before NaN", r4(1e30f), r4(std::numeric_limits<float>::quiet_NaN()), -1},
      {"i8 signed", i8(-(LONGLONG{1} << 40)), i8(1), -1},
      {"currency signed", cur(-1), cur(0), -1},
      {"boolean unsigned", boolean(1), boolean(0), 1},
      {"errors are equal", error(MAPI_E_NOT_FOUND), error(E_FAIL), 0},
      {"error before value", error(MAPI_E_NOT_FOUND), i4(std::numeric_limits<LONG>::min()), -1},
      {"value after error", wide(u""), error(MAPI_E_NOT_FOUND), 1},
      {"case ignored", wide(u"abc"), wide(u"ABC"), 0},
      {"case ignored narrow", narrow("abc"), narrow("ABC"), 0},
      {"accents count", wide(u"r\u00E9sum\u00E9"), wide(u"resume"), 1},
      {"accents count narrow", narrow("\xE9"), narrow("e"), 1},
      {"locale order", wide(u"\u00E9"), wide(u"f"), -1},
      {"prefix first", wide(u"ab"), wide(u"abc"), -1},
      {"null text first", wide(nullptr), wide(u""), -1},
      {"null texts equal", narrow(nullptr), narrow(nullptr), 0},
      {"systime high first", systime(1, 0), systime(0, 0xFFFFFFFF), 1},
      {"systime low unsigned", systime(5, 0x80000000), systime(5, 1), 1},
      {"clsid bytes", clsid(&low), clsid(&high), -1},
      {"clsid null first", clsid(nullptr), clsid(&low), -1},
      {"binary shorter first", binary(b12), binary(b123), -1},
      {"binary bytes first", binary(b13), binary(b123), 1},
      {"binary empty first", binary(empty), binary(b12), -1},
  };
  // Each pair is compared both ways round, so a row also proves antisymmetry; a row expecting 0
  // must give 0 in both directions.
  for (const auto& c : cases) {
    EXPECT_EQ(sign(PropUtils::cmpValue(c.a, c.b)), c.expected) << c.what;
    EXPECT_EQ(sign(PropUtils::cmpValue(c.b, c.a)), -c.expected) << c.what << " reversed";
  }
}

TEST(PropUtils, RefusesMismatchedAndUnorderedValues) {
  std::wstring text;
  SPropValue other = i4(1);
  // Only the id differs and the type stays PT_LONG, so it is the id check that raises.
  other.ulPropTag = PROP_TAG(PT_LONG, 0x6002);
  EXPECT_EQ(failureOf(i4(1), other, &text), MAPI_E_UNEXPECTED_ID);
  // A tag carries the id in its upper half and the type in its lower: id 0x6001 with PT_LONG (3)
  // prints as 60010003.
  EXPECT_NE(text.find(L"Mismatched ids: 60010003 != 60020003"), std::wstring::npos) << text;
  EXPECT_EQ(failureOf(narrow("a"), wide(u"a"), &text), MAPI_E_UNEXPECTED_ID);
  EXPECT_NE(text.find(L"Mismatched types: 6001001e != 6001001f"), std::wstring::npos) << text;
  // Both sides carry the same tag, so the pair passes the id and type checks and reaches the
  // default branch of the switch.
  for (ULONG type : {PT_NULL, PT_OBJECT, PT_MV_LONG, PT_MV_UNICODE}) {
    EXPECT_EQ(failureOf(value(type), value(type), &text), E_INVALIDARG) << type;
  }
  // text holds the message of the last pass, the one for PT_MV_UNICODE, whose type is 101f.
  EXPECT_NE(text.find(L"Unsupported type: 101f"), std::wstring::npos) << text;
}

// Values of one tag in every shape the generator makes; the tables order rows in
// multi-index containers, which need a strict weak ordering.
class ValuePool {
 public:
  std::vector<SPropValue> texts(std::mt19937& random, std::size_t count) {
    static const std::u16string words[] = {u"apple",
                                           u"Zebra",
                                           u"\u00E9t\u00E9",
                                           u"ete",
                                           u"e\u0301te\u0301",
                                           u"stra\u00DFe",
                                           u"STRASSE",
                                           u"\u03B1\u03B2\u03B3",
                                           u"\u0391\u0392\u0393",
                                           u"\u0434\u043E\u043C",
                                           u"\u0414\u041E\u041C",
                                           u"\u65E5\u672C",
                                           u"\u0627\u0644\u0639",
                                           u"\u05E9\u05DC\u05D5\u05DD",
                                           u"\U0001F600",
                                           u"\U00010428",
                                           u"\U00010400",
                                           u"",
                                           u"\u200B",
                                           u"\x0001",
                                           u"10",
                                           u"9",
                                           u"a-b",
                                           u"ab",
                                           u"\u0130stanbul",
                                           u"\u0131",
                                           u"I",
                                           u"\uFB01",
                                           u"fi",
                                           u"\u00C5ngstr\u00F6m"};
    static const char16_t loneSurrogates[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF};
    std::vector<SPropValue> values;
    // One null text is always present, and it counts towards count.
    values.push_back(wide(nullptr));
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    while (values.size() < count) {
      std::u16string text = words[pick(random)];
      // Six outcomes are drawn, and the sixth keeps the word as it is, so unchanged duplicates
      // turn up and test the ties.
      switch (random() % 6) {
        case 0:
          // Only ASCII letters are raised; the other alphabets get their case pairs from the word
          // list.
          for (auto& c : text)
            if (c < 0x80) c = static_cast<char16_t>(std::toupper(c));
          break;
        case 1: text += words[pick(random)]; break;
        // The position may be anywhere from the start to the end, even between the two halves of a
        // surrogate pair such as the one in U+1F600.
        case 2: text.insert(random() % (text.size() + 1), 1, loneSurrogates[random() % 4]); break;
        // Appends one combining mark from U+0300 to U+036F.
        case 3: text += static_cast<char16_t>(0x0300 + random() % 0x70); break;
        case 4: text = words[pick(random)] + u" " + text; break;
        default: break;
      }
      values.push_back(wide(keep(std::move(text))));
    }
    return values;
  }

  std::vector<SPropValue> narrowTexts(std::mt19937& random, std::size_t count) {
    std::vector<SPropValue> values;
    while (values.size() < count) {
      std::string text;
      const std::size_t length = random() % 5;
      for (std::size_t i = 0; i < length; ++i) {
        // Letters, their other case, accented letters of code page 1252 and its undefined bytes.
        static const char bytes[] = "aAbBeE\xE9\xC9\x81\x8D\x9F\xFF 1";
        // The terminator is left out of the draw, since a zero byte would cut the text short. With
        // a length of 0 to 4 over 14 bytes, equal and empty texts are common.
        text += bytes[random() % (sizeof bytes - 1)];
      }
      narrowKept_.push_back(std::move(text));
      values.push_back(narrow(narrowKept_.back().c_str()));
    }
    return values;
  }

  std::vector<SPropValue> doubles(std::mt19937& random, std::size_t count) {
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               0.0,
                               -0.0,
                               std::numeric_limits<double>::denorm_min()};
    std::vector<SPropValue> values;
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    while (values.size() < count) {
      // About a quarter are special values. Both NaNs must tie, as must 0.0 and -0.0. Rounding to
      // whole numbers lets ordinary values repeat too.
      values.push_back(random() % 4 == 0 ? r8(specials[random() % std::size(specials)]) : r8(std::round(real(random))));
    }
    return values;
  }

  std::vector<SPropValue> binaries(std::mt19937& random, std::size_t count) {
    std::vector<SPropValue> values;
    while (values.size() < count) {
      std::vector<BYTE> bytes(random() % 4);
      // Bytes are 0, 1, 2 or 0xFF. The last would sort before 0 if bytes were compared as signed.
      for (auto& b : bytes) b = static_cast<BYTE>(random() % 3 == 0 ? 0xFF : random() % 3);
      // The vector moves into the pool before its address is taken; a value made from the local
      // would dangle after this pass.
      binaryKept_.push_back(std::move(bytes));
      values.push_back(binary(binaryKept_.back()));
    }
    return values;
  }

 private:
  const char16_t* keep(std::u16string text) {
    wideKept_.push_back(std::move(text));
    return wideKept_.back().c_str();
  }

  // Deques leave their elements in place on push_back. A growing vector would move its strings,
  // and a short string may keep its characters inside the object, so pointers handed out earlier
  // would dangle.
  std::deque<std::u16string> wideKept_;
  std::deque<std::string> narrowKept_;
  std::deque<std::vector<BYTE>> binaryKept_;
};

// Sorts the values and checks that neighbours never descend, that every pair drawn at
// random compares as the classes of equal neighbours say, and that swapping the sides
// negates the answer.
void expectStrictWeakOrdering(std::vector<SPropValue> values, std::mt19937& random, const char* what) {
  // The bound grows with each push, so the added errors are counted as well: 3000 values gain 500
  // errors, not 429. Their codes differ, yet they must all tie and sort to the front.
  for (std::size_t i = 0; i < values.size(); i += 7) values.push_back(error(MAPI_E_NOT_FOUND + static_cast<SCODE>(i)));
  std::stable_sort(values.begin(), values.end(),
                   [](const SPropValue& a, const SPropValue& b) { return PropUtils::cmpValue(a, b) < 0; });
  // Equal neighbours share a rank: steps of 0, -1 and 0 give ranks 0, 0, 1, 1.
  std::vector<std::size_t> rank(values.size(), 0);
  for (std::size_t i = 1; i < values.size(); ++i) {
    const int step = PropUtils::cmpValue(values[i - 1], values[i]);
    // A failed ASSERT returns from this helper only, so the caller still goes on to the next set.
    ASSERT_LE(step, 0) << what << " descends at " << i;
    rank[i] = rank[i - 1] + (step < 0 ? 1 : 0);
  }
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  for (int n = 0; n < 20000; ++n) {
    const std::size_t i = pick(random), j = pick(random);
    // Pairs far apart reveal what neighbours hide, such as a tying with b and b with c while a
    // precedes c. When i equals j, the value must tie with itself.
    const int expected = rank[i] < rank[j] ? -1 : (rank[i] > rank[j] ? 1 : 0);
    ASSERT_EQ(sign(PropUtils::cmpValue(values[i], values[j])), expected) << what << " at " << i << ", " << j;
    ASSERT_EQ(sign(PropUtils::cmpValue(values[j], values[i])), -expected) << what << " at " << j << ", " << i;
  }
}

TEST(PropUtils, GeneratedValuesOfEachTypeAreStrictlyWeaklyOrdered) {
  // The fixed seed makes a failure repeatable. The sets draw from one generator in turn, so
  // changing one count alters the sets after it.
  std::mt19937 random(20261226);
  // The checks copy the values but not what they point to, so the pool must outlive every call
  // below.
  ValuePool pool;
  expectStrictWeakOrdering(pool.texts(random, 3000), random, "texts");
  expectStrictWeakOrdering(pool.narrowTexts(random, 1000), random, "narrow texts");
  expectStrictWeakOrdering(pool.doubles(random, 1000), random, "doubles");
  expectStrictWeakOrdering(pool.binaries(random, 1000), random, "binaries");
}

}  // namespace
