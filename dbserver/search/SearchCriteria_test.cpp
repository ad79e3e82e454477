/*
 * Tests the flattening of search criteria in both directions and the codes with which bad input is
 * refused. Small literal blobs, built from 32-bit words, fix the byte layout; a large tree with
 * shared pointers then goes through the writer, the reader and the writer again. The helpers
 * flatten and unflatten carry the data between the two forms, codeOf turns a raised exception into
 * its code, and the expectEqual overloads walk two trees side by side. Sample owns the storage the
 * tree points into, so it has to outlive the record built over it.
 */
#include "dbserver/search/SearchCriteria.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using Bytes = std::vector<BYTE>;

// Lets unique_ptr give the record back through the loader's free, so a failed assertion doesn't
// leak it. unique_ptr doesn't call this for a null record.
struct Freed {
  void operator()(SearchCriteria* record) const { SearchCriteriaLoader::free(record); }
};
using Record = std::unique_ptr<SearchCriteria, Freed>;

// The end check ties the two passes together: if counting and writing disagreed by a byte, each
// test using this helper would show it.
Bytes flatten(const SearchCriteria* record) {
  Bytes bytes(SearchCriteriaWriter::getSize(record));
  const BYTE* end = SearchCriteriaWriter::write(bytes.data(), record);
  EXPECT_EQ(end, bytes.data() + bytes.size());
  return bytes;
}

// A refused read throws out of this function before a Record exists; the blob of a null record
// gives an empty Record.
Record unflatten(const Bytes& bytes) {
  SearchCriteria* record = nullptr;
  SearchCriteriaReader::read(bytes.data(), ULONG(bytes.size()), &record);
  return Record(record);
}

// S_OK means that body raised nothing. An exception of another type isn't caught here and fails
// the test.
HRESULT codeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

void put32(Bytes& bytes, ULONG value) {
  // Low byte first whatever the host order, so the literal blobs check the format and not the
  // machine: 52 becomes 34 00 00 00.
  for (int i = 0; i < 4; ++i) bytes.push_back(BYTE(value >> (8 * i)));
}

Bytes words(std::initializer_list<ULONG> values) {
  Bytes bytes;
  for (ULONG value : values) put32(bytes, value);
  return bytes;
}

// Its sixteen bytes all differ, so a swapped or shifted byte can't go unseen.
const GUID kFolder{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

TEST(SearchCriteriaBlob, WorkedExamplesByteForByte) {
  SRestriction exist{};
  exist.rt = RES_EXIST;
  exist.res.resExist.ulPropTag = 0x0037001F;
  GUID folder = kFolder;
  const SearchCriteria record{&exist, 1, &folder, 5};
  // In order: length 52, record 1, restriction array 2, RES_EXIST with its three words, folder
  // count 1 and folder id array 3. These 36 bytes, the 16 of the GUID and 4 of the state make 56,
  // and the length leaves out its own 4.
  Bytes expected = words({52, 1, 2, 8, 0, 0x0037001F, 0, 1, 3});
  const auto* guidBytes = reinterpret_cast<const BYTE*>(&kFolder);
  expected.insert(expected.end(), guidBytes, guidBytes + 16);
  put32(expected, 5);
  EXPECT_EQ(flatten(&record), expected);
  ASSERT_EQ(expected.size(), 56u);
  const Record read = unflatten(expected);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->restriction->rt, RES_EXIST);
  EXPECT_EQ(read->restriction->res.resExist.ulPropTag, 0x0037001Fu);
  EXPECT_EQ(std::memcmp(read->folderIds, &kFolder, 16), 0);
  EXPECT_EQ(read->searchState, 5u);

  // Without restriction and folders the body is four words: record index 1, null restriction,
  // count 0 and state 0. No index follows the zero count.
  const SearchCriteria empty{nullptr, 0, nullptr, 0};
  EXPECT_EQ(flatten(&empty), words({16, 1, 0, 0, 0}));
  const Record emptyRead = unflatten(words({16, 1, 0, 0, 0}));
  ASSERT_NE(emptyRead, nullptr);
  EXPECT_EQ(emptyRead->restriction, nullptr);
  EXPECT_EQ(emptyRead->folderIds, nullptr);

  EXPECT_EQ(flatten(nullptr), words({4, 0}));
  EXPECT_EQ(unflatten(words({4, 0})), nullptr);
}

// Compares two property values member by member (pointers by what they point to).
void expectEqual(const SPropValue& a, const SPropValue& b);

// Compares by value and nesting, not by address, since the tree read back lies in other blocks.
void expectEqual(const SRestriction& a, const SRestriction& b, int depth = 0) {
  // Stops a tree that reads back as a cycle from recursing without end.
  ASSERT_LT(depth, 50);
  ASSERT_EQ(a.rt, b.rt);
  switch (a.rt) {
    case RES_AND:
    case RES_OR:
      ASSERT_EQ(a.res.resAnd.cRes, b.res.resAnd.cRes);
      ASSERT_EQ(a.res.resAnd.lpRes == nullptr, b.res.resAnd.lpRes == nullptr);
      // A null array can come with a count of 2, so the pointer decides whether to loop.
      if (a.res.resAnd.lpRes != nullptr) {
        for (ULONG i = 0; i < a.res.resAnd.cRes; ++i)
          expectEqual(a.res.resAnd.lpRes[i], b.res.resAnd.lpRes[i], depth + 1);
      }
      break;
    case RES_NOT:
    case RES_SUBRESTRICTION:
    case RES_COUNT:
      EXPECT_EQ(a.res.resNot.ulReserved, b.res.resNot.ulReserved);
      ASSERT_EQ(a.res.resNot.lpRes == nullptr, b.res.resNot.lpRes == nullptr);
      if (a.res.resNot.lpRes != nullptr) expectEqual(*a.res.resNot.lpRes, *b.res.resNot.lpRes, depth + 1);
      break;
    case RES_CONTENT:
    case RES_PROPERTY:
      EXPECT_EQ(a.res.resContent.ulFuzzyLevel, b.res.resContent.ulFuzzyLevel);
      EXPECT_EQ(a.res.resContent.ulPropTag, b.res.resContent.ulPropTag);
      ASSERT_EQ(a.res.resContent.lpProp == nullptr, b.res.resContent.lpProp == nullptr);
      if (a.res.resContent.lpProp != nullptr) expectEqual(*a.res.resContent.lpProp, *b.res.resContent.lpProp);
      break;
    case RES_COMMENT:
    case RES_ANNOTATION:
      ASSERT_EQ(a.res.resComment.cValues, b.res.resComment.cValues);
      ASSERT_EQ(a.res.resComment.lpRes == nullptr, b.res.resComment.lpRes == nullptr);
      if (a.res.resComment.lpRes != nullptr) expectEqual(*a.res.resComment.lpRes, *b.res.resComment.lpRes, depth + 1);
      ASSERT_EQ(a.res.resComment.lpProp == nullptr, b.res.resComment.lpProp == nullptr);
      if (a.res.resComment.lpProp != nullptr) {
        for (ULONG i = 0; i < a.res.resComment.cValues; ++i) {
          expectEqual(a.res.resComment.lpProp[i], b.res.resComment.lpProp[i]);
        }
      }
      break;
    // The remaining types are three 32-bit words, hence 12 bytes, whatever their members are
    // called.
    default: EXPECT_EQ(std::memcmp(&a.res.resCompareProps, &b.res.resCompareProps, 12), 0);
  }
}

void expectBytes(const void* a, const void* b, std::size_t size) {
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (a != nullptr && size != 0) {
    EXPECT_EQ(std::memcmp(a, b, size), 0);
  }
}

void expectEqual(const SPropValue& a, const SPropValue& b) {
  ASSERT_EQ(a.ulPropTag, b.ulPropTag);
  const _PV& x = a.Value;
  const _PV& y = b.Value;
  switch (PROP_TYPE(a.ulPropTag)) {
    case PT_I2:
    case PT_BOOLEAN: EXPECT_EQ(x.i, y.i); break;
    case PT_STRING8:
      ASSERT_EQ(x.lpszA == nullptr, y.lpszA == nullptr);
      if (x.lpszA != nullptr) {
        EXPECT_STREQ(x.lpszA, y.lpszA);
      }
      break;
    case PT_UNICODE:
      ASSERT_EQ(x.lpszW == nullptr, y.lpszW == nullptr);
      if (x.lpszW != nullptr) {
        EXPECT_EQ(std::u16string(x.lpszW), std::u16string(y.lpszW));
      }
      break;
    case PT_CLSID: expectBytes(x.lpguid, y.lpguid, 16); break;
    case PT_BINARY:
      ASSERT_EQ(x.bin.cb, y.bin.cb);
      // With size 0 the pointers may differ: the original can hold an address where the value read
      // back has null.
      if (x.bin.cb != 0) expectBytes(x.bin.lpb, y.bin.lpb, x.bin.cb);
      break;
    case PT_MV_STRING8:
      ASSERT_EQ(x.MVszA.cValues, y.MVszA.cValues);
      for (ULONG i = 0; x.MVszA.lppszA != nullptr && i < x.MVszA.cValues; ++i) {
        EXPECT_STREQ(x.MVszA.lppszA[i], y.MVszA.lppszA[i]);
      }
      break;
    case PT_MV_UNICODE:
      ASSERT_EQ(x.MVszW.cValues, y.MVszW.cValues);
      for (ULONG i = 0; x.MVszW.lppszW != nullptr && i < x.MVszW.cValues; ++i) {
        EXPECT_EQ(std::u16string(x.MVszW.lppszW[i]), std::u16string(y.MVszW.lppszW[i]));
      }
      break;
    case PT_MV_BINARY:
      ASSERT_EQ(x.MVbin.cValues, y.MVbin.cValues);
      for (ULONG i = 0; x.MVbin.lpbin != nullptr && i < x.MVbin.cValues; ++i) {
        ASSERT_EQ(x.MVbin.lpbin[i].cb, y.MVbin.lpbin[i].cb);
        if (x.MVbin.lpbin[i].cb != 0) expectBytes(x.MVbin.lpbin[i].lpb, y.MVbin.lpbin[i].lpb, x.MVbin.lpbin[i].cb);
      }
      break;
    case PT_MV_I2:
      ASSERT_EQ(x.MVi.cValues, y.MVi.cValues);
      // Elements are compared as raw bytes, so the size is the count times the element width, here
      // 2.
      if (x.MVi.cValues != 0) expectBytes(x.MVi.lpi, y.MVi.lpi, 2 * x.MVi.cValues);
      break;
    case PT_MV_LONG:
    case PT_MV_R4:
      ASSERT_EQ(x.MVl.cValues, y.MVl.cValues);
      if (x.MVl.cValues != 0) expectBytes(x.MVl.lpl, y.MVl.lpl, 4 * x.MVl.cValues);
      break;
    case PT_MV_CLSID:
      ASSERT_EQ(x.MVguid.cValues, y.MVguid.cValues);
      if (x.MVguid.cValues != 0) expectBytes(x.MVguid.lpguid, y.MVguid.lpguid, 16 * x.MVguid.cValues);
      break;
    case PT_MV_DOUBLE:
    case PT_MV_CURRENCY:
    case PT_MV_APPTIME:
    case PT_MV_I8:
    case PT_MV_SYSTIME:
      ASSERT_EQ(x.MVli.cValues, y.MVli.cValues);
      if (x.MVli.cValues != 0) expectBytes(x.MVli.lpli, y.MVli.lpli, 8 * x.MVli.cValues);
      break;
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME: EXPECT_EQ(x.li.QuadPart, y.li.QuadPart); break;
    default: EXPECT_EQ(x.ul, y.ul);
  }
}

// Storage for the records of the table, kept alive for the whole test.
struct Sample {
  char text[7] = "shared";
  WCHAR wide[4] = u"wid";
  char empty[1] = "";
  BYTE bytes[5] = {1, 2, 3, 4, 5};
  GUID guid = kFolder;
  SHORT shorts[3] = {-1, 2, 3};
  LONG longs[2] = {7, -8};
  LONGLONG wides[2] = {1LL << 40, -5};
  GUID guids[2] = {kFolder, {}};
  // The first and third entries are one pointer, and a PT_STRING8 value uses the same one, so
  // sharing is tested within an array and across values.
  LPSTR strings[3] = {text, empty, text};
  LPWSTR wideStrings[2] = {wide, wide};
  SBinary binaries[3] = {{5, bytes}, {0, bytes}, {2, bytes}};
  std::vector<SPropValue> values;
  std::vector<SRestriction> children;
  SRestriction extra[2]{};
  SRestriction root{};
  GUID folders[2] = {kFolder, {0xAABBCCDD, 1, 2, {3}}};
};

SPropValue value(ULONG tag) {
  SPropValue v{};
  v.ulPropTag = tag;
  return v;
}

// One value of every type of the format, with shared and empty members.
void fillValues(Sample& s) {
  auto add = [&](ULONG type, auto set) {
    // Ids count up from 0x6000, so each tag is unique and the id tells the index in values: 0x600D
    // is values[13].
    SPropValue v = value(PROP_TAG(type, 0x6000 + ULONG(s.values.size())));
    set(v.Value);
    s.values.push_back(v);
  };
  add(PT_I2, [](_PV& v) { v.i = -2; });
  add(PT_BOOLEAN, [](_PV& v) { v.b = 1; });
  add(PT_UNSPECIFIED, [](_PV& v) { v.l = 3; });
  add(PT_NULL, [](_PV& v) { v.l = 0; });
  add(PT_LONG, [](_PV& v) { v.l = -4; });
  add(PT_R4, [](_PV& v) { v.flt = 1.5f; });
  add(PT_ERROR, [](_PV& v) { v.err = MAPI_E_NOT_FOUND; });
  add(PT_OBJECT, [](_PV& v) { v.l = 9; });
  add(PT_DOUBLE, [](_PV& v) { v.dbl = 2.25; });
  add(PT_CURRENCY, [](_PV& v) { v.cur.int64 = -77; });
  add(PT_APPTIME, [](_PV& v) { v.at = 3.5; });
  add(PT_I8, [](_PV& v) { v.li.QuadPart = 1LL << 50; });
  add(PT_SYSTIME, [](_PV& v) { v.li.QuadPart = 0x01D0000000000000; });
  // The tests address values by position: this is values[13], so a value inserted above it shifts
  // the indexes they use.
  add(PT_STRING8, [&](_PV& v) { v.lpszA = s.text; });
  add(PT_STRING8, [&](_PV& v) { v.lpszA = s.empty; });
  add(PT_STRING8, [](_PV& v) { v.lpszA = nullptr; });
  add(PT_UNICODE, [&](_PV& v) { v.lpszW = s.wide; });
  add(PT_CLSID, [&](_PV& v) { v.lpguid = &s.guid; });
  add(PT_BINARY, [&](_PV& v) { v.bin = {5, s.bytes}; });
  add(PT_BINARY, [&](_PV& v) { v.bin = {0, s.bytes}; });
  add(PT_BINARY, [](_PV& v) { v.bin = {3, nullptr}; });
  add(PT_MV_I2, [&](_PV& v) { v.MVi = {3, s.shorts}; });
  add(PT_MV_LONG, [&](_PV& v) { v.MVl = {2, s.longs}; });
  add(PT_MV_R4, [&](_PV& v) { v.MVl = {0, s.longs}; });
  add(PT_MV_DOUBLE, [&](_PV& v) { v.MVli = {2, reinterpret_cast<LARGE_INTEGER*>(s.wides)}; });
  add(PT_MV_CURRENCY, [&](_PV& v) { v.MVli = {1, reinterpret_cast<LARGE_INTEGER*>(s.wides)}; });
  add(PT_MV_APPTIME, [&](_PV& v) { v.MVli = {0, nullptr}; });
  add(PT_MV_I8, [](_PV& v) { v.MVli = {2, nullptr}; });
  add(PT_MV_SYSTIME, [&](_PV& v) { v.MVli = {2, reinterpret_cast<LARGE_INTEGER*>(s.wides)}; });
  add(PT_MV_CLSID, [&](_PV& v) { v.MVguid = {2, s.guids}; });
  add(PT_MV_STRING8, [&](_PV& v) { v.MVszA = {3, s.strings}; });
  add(PT_MV_UNICODE, [&](_PV& v) { v.MVszW = {2, s.wideStrings}; });
  add(PT_MV_BINARY, [&](_PV& v) { v.MVbin = {3, s.binaries}; });
  add(PT_MV_BINARY, [](_PV& v) { v.MVbin = {0, nullptr}; });
}

// A tree with every restriction type: a comment holding all the values first, then one
// property restriction for each value (the first shares the comment's array), a content
// restriction sharing a value with one of them, and a NOT sharing an AND's array.
SearchCriteria fillTree(Sample& s) {
  // Must be complete before pointers to the values are taken, as a push_back could move them.
  fillValues(s);
  s.extra[0].rt = RES_EXIST;
  s.extra[0].res.resExist = {0, 0x0037001F, 0};
  s.extra[1].rt = RES_BITMASK;
  s.extra[1].res.resBitMask = {BMR_EQZ, 0x0E070003, 0x4};
  auto add = [&](ULONG type, auto set) {
    SRestriction r{};
    r.rt = type;
    set(r.res);
    s.children.push_back(r);
  };
  // Later entries point at children[1] to children[3], so the vector must not reallocate while it
  // grows. With 34 values 48 children are added, within the 54 reserved.
  s.children.reserve(s.values.size() + 20);
  // The comment comes first so that the whole array of values is written under one index before
  // single values are referred to. Its address is also that of values[0], so the first property
  // restriction refers to a known item, while values[1] and later ones are written anew.
  add(RES_COMMENT, [&](auto& res) { res.resComment = {ULONG(s.values.size()), &s.extra[1], s.values.data()}; });
  for (SPropValue& v : s.values) {
    add(RES_PROPERTY, [&](auto& res) { res.resProperty = {RELOP_EQ, v.ulPropTag, &v}; });
  }
  add(RES_CONTENT, [&](auto& res) { res.resContent = {FL_SUBSTRING, s.values[13].ulPropTag, &s.values[13]}; });
  add(RES_COMPAREPROPS, [](auto& res) { res.resCompareProps = {RELOP_LT, 0x00370003, 0x00380003}; });
  add(RES_BITMASK, [](auto& res) { res.resBitMask = {BMR_NEZ, 0x0E070003, 0x10}; });
  add(RES_SIZE, [](auto& res) { res.resSize = {RELOP_GT, 0x0E080003, 100}; });
  add(RES_EXIST, [](auto& res) { res.resExist = {0, 0x0037001F, 0}; });
  add(RES_OR, [](auto& res) { res.resOr = {0, nullptr}; });    // empty
  add(RES_AND, [](auto& res) { res.resAnd = {2, nullptr}; });  // a null pointer with a count
  add(RES_AND, [&](auto& res) { res.resAnd = {2, s.extra}; });
  add(RES_NOT, [&](auto& res) { res.resNot = {0, s.extra}; });
  // An element other than the first is used, because &s.children[0] is the address of the array
  // still being written and would make a cycle.
  add(RES_SUBRESTRICTION, [&](auto& res) { res.resSub = {0x0E12000D, &s.children[1]}; });
  add(RES_COUNT, [&](auto& res) { res.resCount = {3, &s.children[2]}; });
  add(RES_ANNOTATION, [&](auto& res) { res.resAnnotation = {0, &s.children[3], nullptr}; });
  add(RES_COMMENT, [](auto& res) { res.resComment = {0, nullptr, nullptr}; });
  s.root.rt = RES_AND;
  s.root.res.resAnd = {ULONG(s.children.size()), s.children.data()};
  return SearchCriteria{&s.root, 2, s.folders, kSearchRunning | kSearchRecursive};
}

TEST(SearchCriteriaBlob, EveryTypeRoundTripsWithSharedPointers) {
  Sample sample;
  const SearchCriteria record = fillTree(sample);
  const Bytes bytes = flatten(&record);
  const Record read = unflatten(bytes);
  ASSERT_NE(read, nullptr);
  expectEqual(*record.restriction, *read->restriction);
  EXPECT_EQ(read->folderCount, 2u);
  expectBytes(read->folderIds, sample.folders, 32);
  EXPECT_EQ(read->searchState, record.searchState);
  // Byte equality also checks the sharing: a pointer split into two would take a new index and a
  // second body.
  EXPECT_EQ(flatten(read.get()), bytes);

  // What was one pointer is one pointer again; empties are null, a null with a count keeps it.
  const SRestriction* children = read->restriction->res.resAnd.lpRes;
  // The comment and 34 property restrictions come first, so after is 35, the content restriction;
  // after + 6 is the AND with a null array, after + 7 the AND over extra and after + 8 the NOT.
  const std::size_t after = sample.values.size() + 1;
  const SPropValue* values = children[0].res.resComment.lpProp;
  EXPECT_EQ(children[1].res.resProperty.lpProp, values);
  // Written on its own, as only the array's address was known, so the copy lies outside the array.
  EXPECT_NE(children[2].res.resProperty.lpProp, &values[1]);
  EXPECT_EQ(children[after].res.resContent.lpProp, children[14].res.resProperty.lpProp);
  EXPECT_EQ(children[after + 8].res.resNot.lpRes, children[after + 7].res.resAnd.lpRes);
  EXPECT_EQ(values[30].Value.MVszA.lppszA[0], values[30].Value.MVszA.lppszA[2]);
  EXPECT_EQ(values[30].Value.MVszA.lppszA[0], values[13].Value.lpszA);
  EXPECT_EQ(values[31].Value.MVszW.lppszW[1], values[16].Value.lpszW);
  EXPECT_EQ(values[32].Value.MVbin.lpbin[2].lpb, values[18].Value.bin.lpb);
  EXPECT_STREQ(values[14].Value.lpszA, "");
  EXPECT_EQ(values[15].Value.lpszA, nullptr);
  // The source pointer here isn't null; the format keeps no index for a size of 0, so it comes
  // back as null.
  EXPECT_EQ(values[19].Value.bin.cb, 0u);
  EXPECT_EQ(values[19].Value.bin.lpb, nullptr);
  EXPECT_EQ(values[20].Value.bin.cb, 3u);
  EXPECT_EQ(values[20].Value.bin.lpb, nullptr);
  EXPECT_EQ(values[23].Value.MVl.lpl, nullptr);
  EXPECT_EQ(values[27].Value.MVli.cValues, 2u);
  EXPECT_EQ(values[27].Value.MVli.lpli, nullptr);
  EXPECT_EQ(children[after + 6].res.resAnd.cRes, 2u);
  EXPECT_EQ(children[after + 6].res.resAnd.lpRes, nullptr);
}

TEST(SearchCriteriaBlob, TypesOutsideTheFormatAreRefused) {
  for (ULONG type : {ULONG(0x100A), PT_SRESTRICTION, PT_ACTIONS, ULONG(0x2003), ULONG(0x3003)}) {
    SPropValue v = value(PROP_TAG(type, 1));
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {RELOP_EQ, v.ulPropTag, &v};
    const SearchCriteria record{&r, 0, nullptr, 0};
    EXPECT_EQ(codeOf([&] { SearchCriteriaWriter::getSize(&record); }), MAPI_E_CORRUPT_DATA) << type;
    // Laid out as the writer would do it, with zeros behind the tag of the value: a type read as
    // one word would leave just the folder count and state and succeed, so only the type can cause
    // the refusal.
    Bytes blob = words({0, 1, 2, RES_PROPERTY, RELOP_EQ, v.ulPropTag, 3, v.ulPropTag, 0, 0, 0});
    EXPECT_EQ(codeOf([&] { unflatten(blob); }), MAPI_E_CORRUPT_DATA) << type;
  }
  SRestriction bad{};
  // No case of the switch in writer or reader takes 13, so both end in the default.
  bad.rt = 13;
  const SearchCriteria record{&bad, 0, nullptr, 0};
  EXPECT_EQ(codeOf([&] { SearchCriteriaWriter::getSize(&record); }), MAPI_E_CORRUPT_DATA);
  EXPECT_EQ(codeOf([&] { unflatten(words({0, 1, 2, 13, 0, 0})); }), MAPI_E_CORRUPT_DATA);
}

TEST(SearchCriteriaBlob, CutAnywhereFailsAndExtraBytesChangeNothing) {
  Sample sample;
  const SearchCriteria record = fillTree(sample);
  const Bytes bytes = flatten(&record);
  // Takes each proper prefix, so every field in turn is the one cut off.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    // A non-null marker that is never dereferenced; it shows whether a failed read touched the out
    // pointer.
    SearchCriteria* out = reinterpret_cast<SearchCriteria*>(&sample);
    EXPECT_EQ(codeOf([&] { SearchCriteriaReader::read(bytes.data(), ULONG(size), &out); }), MAPI_E_CORRUPT_DATA)
        << size;
    ASSERT_EQ(out, reinterpret_cast<SearchCriteria*>(&sample));  // left as it was; leaks show under ASan
  }
  Bytes longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  // Changes the low byte of the length field, which the reader skips without using.
  longer[0] ^= 0x55;
  SearchCriteria* out = nullptr;
  const BYTE* end = SearchCriteriaReader::read(longer.data(), ULONG(longer.size()), &out);
  const Record read(out);
  EXPECT_EQ(end, longer.data() + bytes.size());
  EXPECT_EQ(flatten(read.get()), bytes);
}

TEST(SearchCriteriaBlob, InconsistentReferencesAreRefused) {
  const std::vector<Bytes> blobs = {
      // a 1-byte string (index 3) reused as an array of restrictions
      words({0, 1, 2, RES_AND, 2, 3, RES_PROPERTY, 0, 0x1E, 4, 0x1E, 5, 0, RES_NOT, 0, 5, 0, 0}),
      // the string "ab" reused as a binary of 8 bytes
      [] {
        // Record 1 and array 2 hold an AND of two children in array 3. The first has value array
        // 4, whose string is index 5 with length 2.
        Bytes b = words({0, 1, 2, RES_AND, 2, 3, RES_PROPERTY, 0, 0x1E, 4, 0x1E, 5, 2});
        b.insert(b.end(), {'a', 'b'});
        // The second child claims 8 bytes at index 5, where the reader holds 3: two characters and
        // a terminator. The two zeros at the end are folder count and state, so nothing else in
        // the blob is wrong.
        Bytes rest = words({RES_PROPERTY, 0, 0x102, 6, 0x102, 8, 5, 0, 0});
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
      }(),
      // a restriction whose NOT points at itself (a cycle)
      words({0, 1, 2, RES_NOT, 0, 2, 0, 0}),
      // the record reused as a restriction
      words({0, 1, 1, 0, 0}),
      // the record's restriction array of one reused as an array of two
      words({0, 1, 2, RES_AND, 2, 3, RES_AND, 1, 4, RES_EXIST, 0, 0, 0, RES_OR, 2, 4, 0, 0}),
  };
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(codeOf([&] { unflatten(blobs[i]); }), MAPI_E_CORRUPT_DATA) << i;
  }
  // A huge count with few bytes behind it fails without allocating it.
  EXPECT_EQ(codeOf([&] { unflatten(words({0, 1, 2, RES_AND, 0x07FFFFFF, 3, 0})); }), MAPI_E_CORRUPT_DATA);
}

TEST(SearchCriteriaBlob, NestingIsBounded) {
  std::vector<SRestriction> chain(400);
  // Makes 399 NOTs, each pointing at the next element, with RES_EXIST as the last.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].rt = RES_NOT;
    chain[i].res.resNot.lpRes = &chain[i + 1];
  }
  chain.back().rt = RES_EXIST;
  const SearchCriteria deep{chain.data(), 0, nullptr, 0};
  EXPECT_EQ(codeOf([&] { SearchCriteriaWriter::getSize(&deep); }), MAPI_E_CORRUPT_DATA);
  // Starts at chain[200] and so has 200 levels, which must pass where 400 must not; the test
  // expects the limit to lie between.
  const SearchCriteria fits{&chain[chain.size() - 200], 0, nullptr, 0};
  EXPECT_NE(unflatten(flatten(&fits)), nullptr);

  Bytes blob = words({0, 1});
  // Each level is a new index, a NOT and its reserved word, so the nesting goes on to 1000 without
  // a repeated index.
  for (ULONG i = 0; i < 1000; ++i) {
    Bytes level = words({i + 2, RES_NOT, 0});
    blob.insert(blob.end(), level.begin(), level.end());
  }
  EXPECT_EQ(codeOf([&] { unflatten(blob); }), MAPI_E_CORRUPT_DATA);

  // A cycle in the caller's tree is refused by the writer too.
  SRestriction self{};
  self.rt = RES_NOT;
  // The address of self is entered as an array of one before its body is written; the NOT then
  // meets it again while it is incomplete.
  self.res.resNot.lpRes = &self;
  const SearchCriteria cyclic{&self, 0, nullptr, 0};
  EXPECT_EQ(codeOf([&] { SearchCriteriaWriter::getSize(&cyclic); }), MAPI_E_CORRUPT_DATA);
}

}  // namespace
