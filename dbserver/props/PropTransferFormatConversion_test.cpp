// Property values converted between types, into and out of cache parameters and into
// streams, with the limits of cached values and the text encodings of each road.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/DataStream.h"
#include "comsupport/StreamUtils.h"
#include "dbserver/db/PropTransferFormat.h"
#include "dbserver/props/testing/PropValues.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/text/CodePages.h"

namespace {

using namespace vesk::testing;

// Even a full 32-bit tag would need only thirteen characters and the terminator, so the buffer
// does not cut the label.
std::string typeName(ULONG type) {
  char text[16];
  std::snprintf(text, sizeof text, "type %04x", type);
  return text;
}

// Gives the code of a raised HResultException, or S_OK when the action returns normally. A result
// code that the action merely returns is dropped, so this shows raised failures only; other
// exceptions pass through to the test.
HRESULT hresultOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

// Tells the types whose value is, or contains, a pointer. For these a deep copy has to differ from
// its source byte for byte in the value union, while plain scalars sit in the union itself and
// compare equal after any copy.
bool holdsPointer(ULONG type) {
  return type == PT_STRING8 || type == PT_UNICODE || type == PT_CLSID || type == PT_BINARY || (type & MV_FLAG) != 0;
}

std::vector<ULONG> allTypes() {
  std::vector<ULONG> types(std::begin(kScalarTypes), std::end(kScalarTypes));
  types.insert(types.end(), std::begin(kMultiTypes), std::end(kMultiTypes));
  return types;
}

// Text that code page 1252 holds: Ä ö ü ß and the euro sign, and its bytes there.
const std::u16string kAnsiText = u"\u00C4\u00F6\u00FC \u00DF \u20AC";
const std::string kAnsiBytes = "\xC4\xF6\xFC \xDF \x80";
// The same seven characters take thirteen bytes here but seven in the code page, so a length taken
// from the wrong encoding shows up.
const std::string kUtf8Bytes = "\xC3\x84\xC3\xB6\xC3\xBC \xC3\x9F \xE2\x82\xAC";

class PropTransferFormatConversion : public ::testing::Test {
 protected:
  // The narrow texts expected below are bytes of code page 1252. A fatal failure in SetUp keeps
  // the test body from running, so another system code page gives one clear message instead of
  // many mismatches.
  void SetUp() override { ASSERT_EQ(GetACP(), 1252u); }

  // The parent for the memory of copied and converted values; the records in a test point into it,
  // so it has to outlive them.
  MapiChain chain;
};

// ---- convertTo and extractElement --------------------------------------------------------

TEST_F(PropTransferFormatConversion, TheHeldTypeIsCopiedShallowOrDeep) {
  for (ULONG type : allTypes()) {
    SCOPED_TRACE(typeName(type));
    const PropTransferFormat record = sampleRecord(type, chain.get());
    PropTransferFormat shallow;
    // S_FALSE marks the shallow case: the record takes over the value with its pointers, and the
    // byte comparison of the unions confirms that nothing was allocated anew.
    ASSERT_EQ(record.convertTo(type, 0, chain.get(), shallow, false), S_FALSE);
    EXPECT_EQ(std::memcmp(&shallow.value, &record.value, sizeof record.value), 0);

    PropTransferFormat deep;
    ASSERT_EQ(record.convertTo(type, 0, chain.get(), deep, true), S_OK);
    EXPECT_EQ(deep.tag, record.tag);
    EXPECT_EQ(deep.storageMode, PropTransferFormat::STORAGE_OWNED);
    if (holdsPointer(type)) {
      EXPECT_NE(std::memcmp(&deep.value, &record.value, sizeof record.value), 0);
    }
    // Different pointers alone would prove little, so each element is also compared by content.
    for (ULONG i = 0; i < record.getValueCount(); ++i) EXPECT_TRUE(elementOf(deep, i) == elementOf(record, i));
    // A copied array is full: the next element moves it.
    if ((type & MV_FLAG) != 0) {
      EXPECT_EQ(deep.capacity, 3u);
      ASSERT_EQ(setValue(deep, chain.get(), tagOf(type), sampleValue(type, 3)), S_OK);
      EXPECT_EQ(deep.capacity, 8u);
      // The fourth element went into the copy's own array. Had the two shared one, the source
      // would be changed by an append to its copy.
      EXPECT_EQ(record.getValueCount(), 3u);
      for (ULONG i = 0; i < 4; ++i) EXPECT_TRUE(elementOf(deep, i) == sampleValue(type, i));
    }
  }

  // A deep copy of a borrowed value lives in the chain but keeps the borrowed mode.
  const std::u16string text = u"borrowed";
  const PropTransferFormat borrowed(tagOf(PT_UNICODE), text, 0, 0, false);
  PropTransferFormat copy;
  ASSERT_EQ(borrowed.convertTo(PT_UNICODE, 0, chain.get(), copy, true), S_OK);
  EXPECT_NE(copy.value.lpszW, text.c_str());
  EXPECT_EQ(std::u16string(copy.value.lpszW), text);
  EXPECT_EQ(copy.storageMode, PropTransferFormat::STORAGE_BORROWED);
}

TEST_F(PropTransferFormatConversion, TextConvertsBetweenNarrowAndWide) {
  PropTransferFormat wide;
  // Set with a truncation mark of 1 and with row flags, so that the checks after the conversion
  // can see both carried over to the narrow value.
  ASSERT_EQ(wide.setString(chain.get(), tagOf(PT_UNICODE), std::u16string_view(kAnsiText), false, 1, kRowFlags), S_OK);
  PropTransferFormat narrow;
  ASSERT_EQ(wide.convertTo(PT_STRING8, 0, chain.get(), narrow, false), S_OK);
  EXPECT_EQ(narrow.tag, tagOf(PT_STRING8));
  EXPECT_EQ(narrow.type, PT_STRING8);
  EXPECT_EQ(std::string(narrow.value.lpszA), kAnsiBytes);
  EXPECT_EQ(narrow.length, kAnsiBytes.size());
  EXPECT_EQ(narrow.isTruncated, 1);
  EXPECT_EQ(narrow.flags, kRowFlags);
  PropTransferFormat back;
  ASSERT_EQ(narrow.convertTo(PT_UNICODE, 0, chain.get(), back, false), S_OK);
  EXPECT_EQ(std::u16string(back.value.lpszW), kAnsiText);
  // The length counts units of the held type: bytes for narrow text, UTF-16 units for wide text.
  // Both are seven for this text.
  EXPECT_EQ(back.length, kAnsiText.size());

  PropTransferFormat wideArray;
  // With a multi-valued tag each setString call appends one element, so three calls build an array
  // of three. The empty text in the middle must survive as an element of its own.
  for (const char16_t* element : {u"\u00C4pfel", u"", u"caf\u00E9"}) {
    ASSERT_EQ(wideArray.setString(chain.get(), tagOf(PT_MV_UNICODE), std::u16string_view(element), false, 0, 0), S_OK);
  }
  PropTransferFormat narrowArray;
  ASSERT_EQ(wideArray.convertTo(PT_MV_STRING8, 0, chain.get(), narrowArray, false), S_OK);
  EXPECT_EQ(narrowArray.type, PT_MV_STRING8);
  ASSERT_EQ(narrowArray.value.MVszA.cValues, 3u);
  // The converted array is allocated for exactly its three elements and has no room to spare.
  EXPECT_EQ(narrowArray.capacity, 3u);
  EXPECT_STREQ(narrowArray.value.MVszA.lppszA[0], "\xC4pfel");
  EXPECT_STREQ(narrowArray.value.MVszA.lppszA[1], "");
  EXPECT_STREQ(narrowArray.value.MVszA.lppszA[2], "caf\xE9");
  PropTransferFormat wideAgain;
  ASSERT_EQ(narrowArray.convertTo(PT_MV_UNICODE, 0, chain.get(), wideAgain, false), S_OK);
  for (ULONG i = 0; i < 3; ++i) EXPECT_TRUE(elementOf(wideAgain, i) == elementOf(wideArray, i)) << i;

  // A converted borrowed value is still borrowed.
  const std::u16string text = u"x";
  PropTransferFormat converted;
  ASSERT_EQ(
      PropTransferFormat(tagOf(PT_UNICODE), text, 0, 0, false).convertTo(PT_STRING8, 0, chain.get(), converted, false),
      S_OK);
  SPropValue untouched{};
  // The refusal of copyToSPropValue shows the borrowed mode from outside: such a value is not
  // handed out as a property value, although the narrow text itself was newly made.
  EXPECT_FALSE(converted.copyToSPropValue(untouched));
}

TEST_F(PropTransferFormatConversion, ElementsAreExtractedAsSingleValues) {
  for (ULONG type : kMultiTypes) {
    SCOPED_TRACE(typeName(type));
    const PropTransferFormat record = sampleRecord(type, chain.get());
    // MV_INSTANCE on top of a multi-valued type asks for one element of the array, chosen by the
    // index argument.
    const ULONG requested = type | MV_INSTANCE;
    for (ULONG i = 0; i < 3; ++i) {
      PropTransferFormat element;
      ASSERT_EQ(record.convertTo(requested, i, chain.get(), element, false), S_OK);
      // The type drops to that of a single value while the tag keeps the requested flags. For
      // PT_MV_LONG the request is 0x3003: the element has type 0x0003, but its tag still ends in
      // 0x3003 and so matches the request.
      EXPECT_EQ(element.type, type & ~MV_FLAG);
      EXPECT_TRUE(element.isMvInstance);
      EXPECT_EQ(element.tag, tagOf(requested));
      // No array stands behind an extracted element, hence no capacity, and it counts as one
      // value.
      EXPECT_EQ(element.capacity, 0u);
      EXPECT_EQ(element.getValueCount(), 1u);
      EXPECT_TRUE(elementOf(element, 0) == sampleValue(type, static_cast<int>(i))) << "element " << i;
      EXPECT_TRUE(element.matchesTag(requested));
    }
    PropTransferFormat pastTheEnd;
    // The samples hold three elements, at indexes 0 to 2, so index 3 is the first one to fail.
    EXPECT_EQ(record.convertTo(requested, 3, chain.get(), pastTheEnd, false), E_FAIL);
  }

  // An element of the other text type goes through the ANSI code page.
  PropTransferFormat narrowArray;
  ASSERT_EQ(narrowArray.setString(chain.get(), tagOf(PT_MV_STRING8), std::u16string_view(kAnsiText), false, 0, 0),
            S_OK);
  PropTransferFormat wideElement;
  ASSERT_EQ(narrowArray.convertTo(PT_MV_UNICODE | MV_INSTANCE, 0, chain.get(), wideElement, false), S_OK);
  EXPECT_EQ(std::u16string(wideElement.value.lpszW), kAnsiText);
  EXPECT_EQ(wideElement.length, kAnsiText.size());
  PropTransferFormat wideArray;
  ASSERT_EQ(wideArray.setString(chain.get(), tagOf(PT_MV_UNICODE), std::u16string_view(kAnsiText), false, 0, 0), S_OK);
  PropTransferFormat narrowElement;
  ASSERT_EQ(wideArray.convertTo(PT_MV_STRING8 | MV_INSTANCE, 0, chain.get(), narrowElement, false), S_OK);
  EXPECT_EQ(std::string(narrowElement.value.lpszA), kAnsiBytes);
  EXPECT_EQ(narrowElement.length, kAnsiBytes.size());
  // ... and so does an instance held as the other text type.
  PropTransferFormat narrowAgain;
  // The source is already a single value marked as an instance, not an array. A request for an
  // instance of the other text type is still met, by converting the text it holds.
  ASSERT_EQ(wideElement.convertTo(PT_MV_STRING8 | MV_INSTANCE, 0, chain.get(), narrowAgain, false), S_OK);
  EXPECT_EQ(std::string(narrowAgain.value.lpszA), kAnsiBytes);
}

TEST_F(PropTransferFormatConversion, PairsThatDoNotConvertAreRefused) {
  const PropTransferFormat number = sampleRecord(PT_LONG, chain.get());
  const PropTransferFormat numbers = sampleRecord(PT_MV_LONG, chain.get());
  const PropTransferFormat text = sampleRecord(PT_UNICODE, chain.get());
  PropTransferFormat instance;
  // Holds the second element only. The last case below needs such a record, to show that an
  // instance does not pass for a plain PT_LONG.
  ASSERT_EQ(numbers.convertTo(PT_MV_LONG | MV_INSTANCE, 1, chain.get(), instance, false), S_OK);
  struct Case {
    const PropTransferFormat* record;
    ULONG requested;
    ULONG index;
    HRESULT result;
  };
  // E_FAIL is kept for requests for an element that an array cannot meet, because of the element
  // type or the index. Other mismatches give MAPI_E_UNEXPECTED_TYPE, also when an instance is
  // asked of a single number. Numbers are not widened: a PT_LONG does not answer a request for
  // PT_I8.
  const Case cases[] = {
      {&number, PT_UNICODE, 0, MAPI_E_UNEXPECTED_TYPE},
      {&number, PT_I8, 0, MAPI_E_UNEXPECTED_TYPE},
      {&number, PT_MV_LONG | MV_INSTANCE, 0, MAPI_E_UNEXPECTED_TYPE},
      {&numbers, PT_MV_I8, 0, MAPI_E_UNEXPECTED_TYPE},
      {&numbers, PT_LONG, 0, MAPI_E_UNEXPECTED_TYPE},
      {&numbers, PT_MV_I8 | MV_INSTANCE, 0, E_FAIL},
      {&numbers, PT_MV_LONG | MV_INSTANCE, 3, E_FAIL},
      {&text, PT_BINARY, 0, MAPI_E_UNEXPECTED_TYPE},
      {&instance, PT_LONG, 0, MAPI_E_UNEXPECTED_TYPE},
  };
  for (const Case& c : cases) {
    PropTransferFormat out;
    EXPECT_EQ(c.record->convertTo(c.requested, c.index, chain.get(), out, false), c.result) << typeName(c.requested);
  }
  PropTransferFormat single = number;
  // A single value has no element to take out, not even at index 0.
  EXPECT_EQ(single.extractElement(PT_LONG, 0, chain.get()), E_FAIL);
  PropTransferFormat out;
  // Narrowing produces new text and so needs memory from the chain, even though no deep copy is
  // asked for.
  EXPECT_EQ(text.convertTo(PT_STRING8, 0, nullptr, out, false), E_INVALIDARG) << "no chain to copy into";
}

// ---- Cache parameters -------------------------------------------------------------------

TEST_F(PropTransferFormatConversion, CacheParametersGiveTheSameValuesBack) {
  for (ULONG type : allTypes()) {
    SCOPED_TRACE(typeName(type));
    const PropTransferFormat record = sampleRecord(type, chain.get());
    PropTransferFormat cached;
    for (ULONG i = 0; i < record.getValueCount(); ++i) {
      const QueryParam param = elementOf(record, i);
      EXPECT_TRUE(param == sampleValue(type, static_cast<int>(i)));
      // For a multi-valued type each call appends one element, which is why the cached record is
      // declared outside this loop. A single-valued type passes through once.
      ASSERT_EQ(cached.setQueryParam(param, kRowFlags, tagOf(type), chain.get(), false, 0), S_OK);
    }
    EXPECT_EQ(cached.tag, record.tag);
    EXPECT_EQ(cached.type, type);
    EXPECT_EQ(cached.flags, kRowFlags);
    EXPECT_EQ(cached.state, PropTransferFormat::STATE_VALUE);
    ASSERT_EQ(cached.getValueCount(), record.getValueCount());
    for (ULONG i = 0; i < record.getValueCount(); ++i) EXPECT_TRUE(elementOf(cached, i) == elementOf(record, i));
    if ((type & MV_FLAG) != 0) {
      QueryParam none;
      // Index 3 lies just past the three elements. The failure differs from that of convertTo,
      // which gives E_FAIL for the same index.
      EXPECT_EQ(record.toQueryParam(none, 3), MAPI_E_NOT_FOUND);
    }
  }

  // Parameters of the types without a parameter form.
  PropTransferFormat error;
  error.setNotFound(tagOf(PT_LONG));
  QueryParam param;
  // Starts with a number so that the empty record has something to clear: S_OK alone would not
  // show that the old value is gone.
  param.setNumber(1);
  for (const PropTransferFormat& record : {PropTransferFormat(), error}) {
    EXPECT_EQ(record.toQueryParam(param, 0), S_OK);
    EXPECT_EQ(param.getType(), QueryParam::qtNone);
  }

  PropTransferFormat target = sampleRecord(PT_LONG, chain.get());
  // The parameter is empty after the loop above. The three calls from here on differ by tag alone:
  // an object tag is declined with S_FALSE, 0x100B (the multi-valued flag on the boolean type)
  // raises, and PR_NULL empties the record whatever it held before.
  EXPECT_EQ(target.setQueryParam(param, 0, tagOf(PT_OBJECT), chain.get(), false, 0), S_FALSE);
  EXPECT_EQ(target.type, PT_LONG) << "untouched";
  EXPECT_EQ(hresultOf([&] { target.setQueryParam(param, 0, tagOf(0x100B), chain.get(), false, 0); }), MAPI_E_NOT_FOUND);
  EXPECT_EQ(target.setQueryParam(param, 0, PR_NULL, chain.get(), false, 0), S_OK);
  EXPECT_EQ(target.state, PropTransferFormat::STATE_EMPTY);
  // A failing setter raises.
  QueryParam number;
  number.setNumber(1);
  // An array element needs memory from the chain, so a null parent fails in the setter. The
  // failure arrives as an exception, not as a result, hence hresultOf.
  EXPECT_EQ(hresultOf([&] { target.setQueryParam(number, 0, tagOf(PT_MV_LONG), nullptr, false, 0); }), E_INVALIDARG);
}

TEST_F(PropTransferFormatConversion, CachedValuesKeepTheirLimits) {
  // The letter é is one unit in UTF-16, one byte in code page 1252 and two bytes in UTF-8, which
  // shows the measure that each limit uses.
  const auto text = [](std::size_t units) {
    QueryParam param;
    param.setString(std::u16string(units, u'\u00E9'));
    return param;
  };
  const auto bytes = [](std::size_t count) {
    QueryParam param;
    param.setBytes(std::string(count, '\x80'), true);
    return param;
  };
  struct Case {
    const char* name;
    QueryParam param;
    ULONG tag;
    bool truncate;
    HRESULT result;
    PropTransferFormat::State state;
    std::size_t size;  // units or bytes held
    std::int32_t truncated;
  };
  const ULONG wide = tagOf(PT_UNICODE);
  const ULONG narrow = tagOf(PT_STRING8);
  const ULONG binary = tagOf(PT_BINARY);
  const auto OOM = PropTransferFormat::STATE_OUT_OF_MEMORY;
  const auto VALUE = PropTransferFormat::STATE_VALUE;
  // A table read cuts text to 255 units but refuses binary values above 255 bytes. In a full read
  // 12288 units make 24576 bytes of UTF-8 and fit, while 12289 make 24578 and do not; the limit
  // holds for narrow text too, though its own form has half the bytes. Plain binary stops at 4096
  // bytes, and the tags 0x1009, 0x1013 and 0xAF14 are let through beyond that. A table read puts
  // 0x1009 under the limit of 255 again.
  const Case cases[] = {
      {"table text cut", text(256), wide, true, S_OK, VALUE, 255, 1},
      {"table narrow text cut", text(5000), narrow, true, S_OK, VALUE, 255, 1},
      {"table text whole", text(255), wide, true, S_OK, VALUE, 255, 0},
      // The text cap counts the bytes of the UTF-8 form: two for each unit here.
      {"text at the limit", text(12288), wide, false, S_OK, VALUE, 12288, 0},
      {"text over the limit", text(12289), wide, false, E_OUTOFMEMORY, OOM, 0, 0},
      {"narrow text over the limit", text(12289), narrow, false, E_OUTOFMEMORY, OOM, 0, 0},
      {"multi-valued text of any length", text(70000), tagOf(PT_MV_UNICODE), false, S_OK, VALUE, 1, 0},
      {"binary at the limit", bytes(4096), binary, false, S_OK, VALUE, 4096, 0},
      {"binary over the limit", bytes(4097), binary, false, E_OUTOFMEMORY, OOM, 0, 0},
      {"table binary", bytes(255), binary, true, S_OK, VALUE, 255, 0},
      {"table binary too long", bytes(256), binary, true, E_OUTOFMEMORY, OOM, 0, 0},
      {"table long binary too long", bytes(256), 0x10090102, true, E_OUTOFMEMORY, OOM, 0, 0},
      {"compressed RTF", bytes(4097), 0x10090102, false, S_OK, VALUE, 4097, 0},
      {"HTML", bytes(0xFFFFFF), 0x10130102, false, S_OK, VALUE, 0xFFFFFF, 0},
      {"HTML over the limit", bytes(0x1000000), 0x10130102, false, E_OUTOFMEMORY, OOM, 0, 0},
      {"search criteria", bytes(5000), 0xAF140102, false, S_OK, VALUE, 5000, 0},
      {"multi-valued binary", bytes(5000), tagOf(PT_MV_BINARY), false, S_OK, VALUE, 1, 0},
      {"multi-valued binary over the limit", bytes(0x1000000), tagOf(PT_MV_BINARY), false, E_OUTOFMEMORY, OOM, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own chain, which keeps the HTML value, one byte short of 16 MiB, out of
    // the fixture's chain.
    MapiChain values;
    PropTransferFormat record;
    EXPECT_EQ(record.setQueryParam(c.param, kRowFlags, c.tag, values.get(), c.truncate, 0), c.result);
    EXPECT_EQ(record.state, c.state);
    EXPECT_EQ(record.isTruncated, c.truncated);
    if (c.state == OOM) {
      // A refused value turns the record into an error entry: the property id stays, the type
      // becomes PT_ERROR and the value holds the code. There is no length left to compare, so the
      // case ends here.
      EXPECT_EQ(record.tag, CHANGE_PROP_TYPE(c.tag, PT_ERROR));
      EXPECT_EQ(record.value.err, E_OUTOFMEMORY);
      continue;
    }
    switch (record.type) {
      case PT_UNICODE: EXPECT_EQ(record.length, c.size); break;
      case PT_STRING8: EXPECT_EQ(record.length, c.size); break;
      case PT_BINARY: EXPECT_EQ(record.value.bin.cb, c.size); break;
      // Only the multi-valued cases get here; for them the size in the table counts elements, so
      // it is 1 however long the element is.
      default: EXPECT_EQ(record.getValueCount(), c.size);
    }
  }

  // A truncated entry does not answer a full read: the record stays as it was.
  for (const QueryParam& param : {text(10), bytes(10)}) {
    const ULONG tag = param.getType() == QueryParam::qtString ? wide : binary;
    PropTransferFormat empty;
    // The last argument marks the cache entry as truncated. S_OK comes back although nothing was
    // set, so the state, not the result, tells whether the entry answered the read.
    EXPECT_EQ(empty.setQueryParam(param, 0, tag, chain.get(), false, 1), S_OK);
    EXPECT_EQ(empty.state, PropTransferFormat::STATE_EMPTY);
    PropTransferFormat held = sampleRecord(PT_LONG, chain.get());
    EXPECT_EQ(held.setQueryParam(param, 0, tag, chain.get(), false, 2), S_OK);
    EXPECT_EQ(held.type, PT_LONG);
    // For a table read it is good enough, and stays marked.
    PropTransferFormat table;
    EXPECT_EQ(table.setQueryParam(param, 0, tag, chain.get(), true, 2), S_OK);
    EXPECT_EQ(table.state, PropTransferFormat::STATE_VALUE);
    // The mark is passed on as given, 2 and not 1, although ten units or bytes need no cutting
    // here.
    EXPECT_EQ(table.isTruncated, 2);
  }
}

TEST_F(PropTransferFormatConversion, InvalidUnicodeIsRepairedForTheCache) {
  // A lone high surrogate, a lone low one and then a valid pair. Each lone half becomes one U+FFFD
  // and the pair stays, so the length remains six units.
  const std::u16string text{u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00};
  const std::u16string repaired{u'a', 0xFFFD, u'b', 0xFFFD, 0xD83D, 0xDE00};
  QueryParam param;
  // The last constructor argument marks the text for repair when it is read out as a parameter;
  // the second call below passes false and gets the lone surrogates back unchanged.
  ASSERT_EQ(PropTransferFormat(tagOf(PT_UNICODE), text, 0, 0, true).toQueryParam(param, 0), S_OK);
  EXPECT_EQ(param.getWString(), repaired);
  ASSERT_EQ(PropTransferFormat(tagOf(PT_UNICODE), text, 0, 0, false).toQueryParam(param, 0), S_OK);
  EXPECT_EQ(param.getWString(), text) << "kept when not marked";

  // The MAPI structures take pointers to non-const text, hence the casts.
  LPWSTR elements[] = {const_cast<char16_t*>(u"ok"), const_cast<char16_t*>(text.c_str())};
  SPropValue prop{tagOf(PT_MV_UNICODE), 0, {}};
  prop.Value.MVszW = {2, elements};
  const PropTransferFormat multi(prop, 0, 0, true);
  // The mark covers the whole array, and an element is repaired as it is read: the broken one at
  // index 1 changes, the valid one at index 0 does not.
  ASSERT_EQ(multi.toQueryParam(param, 1), S_OK);
  EXPECT_EQ(param.getWString(), repaired);
  ASSERT_EQ(multi.toQueryParam(param, 0), S_OK);
  EXPECT_EQ(param.getWString(), u"ok");
}

// ---- Text encodings -----------------------------------------------------------------------

TEST_F(PropTransferFormatConversion, NarrowTextIsAnsiOnEveryRoad) {
  // A way to arrive at a narrow value. The loop below holds each of them to the same checks, so a
  // new way needs only another entry.
  struct Road {
    const char* name;
    std::function<PropTransferFormat()> make;
    std::string narrow;  // the bytes a client gets as PT_STRING8
  };
  void* parent = chain.get();
  const Road roads[] = {
      {"wide text set",
       [&] {
         PropTransferFormat r;
         EXPECT_EQ(r.setString(parent, tagOf(PT_STRING8), std::u16string_view(kAnsiText), false, 0, 0), S_OK);
         return r;
       },
       kAnsiBytes},
      {"UTF-8 text set",
       [&] {
         PropTransferFormat r;
         EXPECT_EQ(r.setString(parent, tagOf(PT_STRING8), std::string_view(kUtf8Bytes), false, 0, 0), S_OK);
         return r;
       },
       kAnsiBytes},
      {"wide value converted",
       [&] {
         PropTransferFormat wide;
         EXPECT_EQ(wide.setString(parent, tagOf(PT_UNICODE), std::string_view(kUtf8Bytes), false, 0, 0), S_OK);
         // Checks the step in between, so that a fault in decoding the UTF-8 input is not blamed
         // on the narrowing after it.
         EXPECT_EQ(std::u16string(wide.value.lpszW), kAnsiText);
         PropTransferFormat r;
         EXPECT_EQ(wide.convertTo(PT_STRING8, 0, parent, r, false), S_OK);
         return r;
       },
       kAnsiBytes},
      {"cached text",
       [&] {
         QueryParam param;
         param.setBytes(kUtf8Bytes, false);
         PropTransferFormat r;
         EXPECT_EQ(r.setQueryParam(param, 0, tagOf(PT_STRING8), parent, false, 0), S_OK);
         return r;
       },
       kAnsiBytes},
      {"characters the code page lacks",
       [&] {
         PropTransferFormat r;
         // Replacement goes by character, not by UTF-16 unit: the Omega and the surrogate pair are
         // three units but give two question marks.
         EXPECT_EQ(r.setString(parent, tagOf(PT_STRING8), std::u16string_view(u"\u03A9\U0001F600"), false, 0, 0), S_OK);
         return r;
       },
       "??"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const PropTransferFormat narrow = road.make();
    ASSERT_EQ(narrow.type, PT_STRING8);
    // Built from the record's own length, not up to the terminator, so a length counted in UTF-8
    // bytes or UTF-16 units would show.
    EXPECT_EQ(std::string(narrow.value.lpszA, narrow.length), road.narrow);
    // ... and it reads back as the same wide text.
    PropTransferFormat wide;
    ASSERT_EQ(narrow.convertTo(PT_UNICODE, 0, parent, wide, false), S_OK);
    QueryParam cached;
    ASSERT_EQ(narrow.toQueryParam(cached, 0), S_OK);
    // The two ways back to wide text, conversion and cache, have to agree with each other. For the
    // last road both give question marks, since the lost characters cannot be recovered.
    EXPECT_EQ(cached.getWString(), std::u16string(wide.value.lpszW));
  }
  EXPECT_EQ(PropTransferFormat::utf8ToAnsi(kUtf8Bytes.data(), kUtf8Bytes.size()), kAnsiBytes);
  EXPECT_EQ(PropTransferFormat::utf8ToAnsi("", 0), "");
}

// A client's multi-valued narrow text goes into the cache (as the writer caches it: the
// client's array, cached as wide text) and comes back to a client asking for narrow text
// unchanged, whether the cache entry is read as wide text and converted or read as
// narrow text directly; a value set from wide text converts back to the same text.
TEST_F(PropTransferFormatConversion, MultiValuedNarrowTextSurvivesWriteAndRead) {
  const std::vector<std::string> written = {"\xC4pfel", "caf\xE9", "\x80 5", ""};
  std::vector<LPSTR> elements;
  // The client's array points into the strings of written, which must therefore stay unchanged
  // while incoming is in use.
  for (const std::string& element : written) elements.push_back(const_cast<char*>(element.c_str()));
  SPropValue client{tagOf(PT_MV_STRING8), 0, {}};
  client.Value.MVszA = {static_cast<ULONG>(elements.size()), elements.data()};
  const PropTransferFormat incoming(client, 0, kRowFlags, false);

  std::vector<QueryParam> cache;
  for (ULONG i = 0; i < incoming.getValueCount(); ++i) cache.push_back(elementOf(incoming, i));
  // The code page byte C4 becomes the two bytes C3 84; caching the client's bytes as they came
  // would leave text that is not valid UTF-8.
  EXPECT_EQ(cache[0].getString(), "\xC3\x84pfel") << "cached as UTF-8 of the text";

  PropTransferFormat asWide;
  PropTransferFormat asNarrow;
  for (const QueryParam& param : cache) {
    // Each round appends one element to both records, so after the loop each holds the four texts
    // in the written order.
    ASSERT_EQ(asWide.setQueryParam(param, kRowFlags, tagOf(PT_MV_UNICODE), chain.get(), false, 0), S_OK);
    ASSERT_EQ(asNarrow.setQueryParam(param, kRowFlags, tagOf(PT_MV_STRING8), chain.get(), false, 0), S_OK);
  }
  PropTransferFormat converted;
  ASSERT_EQ(asWide.convertTo(PT_MV_STRING8, 0, chain.get(), converted, false), S_OK);
  for (const PropTransferFormat* read : {&converted, &asNarrow}) {
    SPropValue out{};
    ASSERT_TRUE(read->copyToSPropValue(out));
    EXPECT_EQ(out.ulPropTag, tagOf(PT_MV_STRING8));
    // Four elements are expected, the empty last one included; the count is asserted first because
    // the loop below indexes by it.
    ASSERT_EQ(out.Value.MVszA.cValues, written.size());
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(std::string(out.Value.MVszA.lppszA[i]), written[i]);
  }

  // Narrow text from the client converted to wide text as a whole array.
  PropTransferFormat wide;
  ASSERT_EQ(incoming.convertTo(PT_MV_UNICODE, 0, chain.get(), wide, false), S_OK);
  EXPECT_EQ(std::u16string(wide.value.MVszW.lppszW[0]), u"\u00C4pfel");

  // Set from wide text, converted back.
  PropTransferFormat fromWide;
  // One call with a multi-valued tag gives an array of one element. The same text is set as a
  // single value further down, to cover both forms.
  ASSERT_EQ(fromWide.setString(chain.get(), tagOf(PT_MV_STRING8), std::u16string_view(kAnsiText), false, 0, 0), S_OK);
  PropTransferFormat back;
  ASSERT_EQ(fromWide.convertTo(PT_MV_UNICODE, 0, chain.get(), back, false), S_OK);
  EXPECT_EQ(std::u16string(back.value.MVszW.lppszW[0]), kAnsiText);
  PropTransferFormat single;
  ASSERT_EQ(single.setString(chain.get(), tagOf(PT_STRING8), std::u16string_view(kAnsiText), false, 0, 0), S_OK);
  PropTransferFormat singleBack;
  ASSERT_EQ(single.convertTo(PT_UNICODE, 0, chain.get(), singleBack, false), S_OK);
  EXPECT_EQ(std::u16string(singleBack.value.lpszW), kAnsiText);
}

// ---- Streams ------------------------------------------------------------------------------

std::string contentOf(IStream* stream) {
  // Reads from the start wherever the position was, and moves it. Checks of the position therefore
  // have to come before this call.
  streamUtils::rewind(stream);
  std::string bytes;
  char piece[4096];
  // A short read does not end the loop, only a failed one or one of zero bytes. SUCCEEDED also
  // lets S_FALSE through, which a stream may return with its last bytes.
  for (ULONG done = 0; SUCCEEDED(stream->Read(piece, sizeof piece, &done)) && done != 0;) bytes.append(piece, done);
  return bytes;
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void.
ComPtr<IStream> newStream() {
  ComPtr<IStream> stream;
  EXPECT_EQ(DataStream::create(StreamStorageKind::Memory, false, false, false, stream.put(), nullptr, 0), S_OK);
  return stream;
}

TEST_F(PropTransferFormatConversion, TextAndBinaryValuesAreWrittenToStreams) {
  // The added character is missing from code page 1252, so the narrow stream must end in a
  // question mark.
  const std::u16string text = kAnsiText + u"\U0001F600";
  const PropTransferFormat wide(tagOf(PT_UNICODE), text, 0, 0, false);
  ComPtr<IStream> stream = newStream();
  // PT_UNSPECIFIED writes the value in the type it is held in, here wide text.
  ASSERT_EQ(wide.writeToStream(PT_UNSPECIFIED, stream.get(), true), S_OK);
  EXPECT_EQ(streamUtils::longPos(stream.get()), 0u) << "rewound";
  // The stream holds the bare UTF-16 units without a terminator: nine units, eighteen bytes.
  EXPECT_EQ(contentOf(stream.get()), std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));

  stream = newStream();
  ASSERT_EQ(wide.writeToStream(PT_STRING8, stream.get(), false), S_OK);
  // Without rewinding the position stays behind the last byte written: seven bytes of text and one
  // question mark make eight.
  EXPECT_EQ(streamUtils::longPos(stream.get()), kAnsiBytes.size() + 1) << "not rewound";
  EXPECT_EQ(contentOf(stream.get()), kAnsiBytes + "?");

  // The length is given because the first byte is zero; a writer that stopped at a terminator
  // would produce an empty stream.
  const std::string raw("\0\x80\xFF", 3);
  stream = newStream();
  ASSERT_EQ(PropTransferFormat(tagOf(PT_BINARY), raw, 0, 0).writeToStream(PT_BINARY, stream.get(), true), S_OK);
  EXPECT_EQ(contentOf(stream.get()), raw);

  const std::string narrowText = kAnsiBytes;
  const PropTransferFormat narrow(tagOf(PT_STRING8), narrowText, 0, 0);
  struct Case {
    const PropTransferFormat* record;
    ULONG requested;
  };
  const PropTransferFormat number = sampleRecord(PT_LONG, chain.get());
  // Narrow text is refused as a source even for its own type, and so is a number. Wide text can be
  // written as wide or narrow text but not as binary.
  for (const Case& c : {Case{&narrow, PT_STRING8}, Case{&narrow, PT_UNICODE}, Case{&narrow, PT_UNSPECIFIED},
                        Case{&wide, PT_BINARY}, Case{&number, PT_UNSPECIFIED}}) {
    EXPECT_EQ(c.record->writeToStream(c.requested, newStream().get(), true), MAPI_E_NO_SUPPORT)
        << typeName(c.requested);
  }
  // The type alone would be accepted, so the failure comes from the null stream.
  EXPECT_EQ(wide.writeToStream(PT_UNICODE, nullptr, true), E_INVALIDARG);
}

}  // namespace
