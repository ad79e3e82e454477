// The stored-property writer against a store database from the image: the rows the store
// procedures leave, the cache entries of each cache mode, long values in blobs, refused
// texts, streams and the refusals of unsupported values.

#include "dbserver/props/StoreProps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ErrorReporter.h"
#include "comsupport/DataStream.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "dbserver/props/testing/PropValues.h"
#include "dbserver/props/testing/StoreTransaction.h"
#include "platform/com/Apartment.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/IStatement.h"

namespace {

using namespace vesk::testing;

// One stored row of a property as the procedures left it.
struct Row {
  std::int16_t type = 0;
  std::int32_t index = 0;
  // An empty optional stands for SQL null. The tests rely on telling it from an empty string,
  // since an empty text is stored as a value while an unused column stays null.
  std::optional<std::int64_t> number;
  std::optional<double> real;
  std::optional<std::string> text;
  std::optional<std::string> longText;
  std::optional<std::string> bytes;
  std::optional<std::string> longBytes;
};

// The blob is tied to the attachment and transaction that the statement runs in, so it has to be
// loaded while that transaction is open. A true result from Get means null, and the blob is then
// left unread.
std::optional<std::string> blobColumn(DbTransaction& transaction, const SqlClient::IStatementPtr& statement,
                                      const char* column) {
  SqlClient::IBlobPtr blob =
      SqlClient::BlobFactory(transaction.getConnection()->getAttachment(), transaction.getTransaction());
  if (statement->Get(column, blob)) return std::nullopt;
  std::string content;
  blob->Load(content);
  return content;
}

// Also serves the BINARY column: a std::string carries its length, so zero bytes in the value
// survive.
std::optional<std::string> textColumn(const SqlClient::IStatementPtr& statement, const char* column) {
  std::string value;
  if (statement->Get(column, value)) return std::nullopt;
  return value;
}

// Looks at a stored value from two sides within one open transaction: rows reads what reached the
// database and cached reads what the writer left in the transaction's cache storage. Many tests
// compare both, because a write can get one right and the other wrong.
class StorePropsTest : public StoreTransactionTest {
 protected:
  std::vector<Row> rows(USHORT id) {
    // Ordering by mv_index makes the position in the result the element's index, which the
    // multi-valued tests depend on.
    auto statement = transaction->prepare(
        "select prop_type, mv_index, \"NUMBER\", real_number, \"STRING\", long_string, \"BINARY\", long_binary "
        "from property where object_version = ? and prop_id = ? order by mv_index");
    statement->Set(1, version);
    // The column is a signed 16-bit number, so ids from 0x8000 up are negative there: 0x8005 is
    // 32773 and is looked up as -32763. Without the cast such rows would not be found.
    statement->Set(2, static_cast<std::int16_t>(id));
    statement->Execute();
    std::vector<Row> out;
    while (statement->Fetch()) {
      Row row;
      statement->Get("prop_type", &row.type);
      statement->Get("mv_index", &row.index);
      // Integers of all widths, booleans and times share the NUMBER column, so one 64-bit variable
      // reads them all.
      std::int64_t number = 0;
      if (!statement->Get("NUMBER", &number)) row.number = number;
      double real = 0;
      if (!statement->Get("REAL_NUMBER", &real)) row.real = real;
      row.text = textColumn(statement, "STRING");
      row.longText = blobColumn(*transaction, statement, "LONG_STRING");
      row.bytes = textColumn(statement, "BINARY");
      row.longBytes = blobColumn(*transaction, statement, "LONG_BINARY");
      out.push_back(row);
    }
    return out;
  }

  // Mode 2 reads the first storage and other modes read the second, so a test has to ask with the
  // mode it stored with.
  PropTransferFormat cached(ULONG tag, int cacheMode = 2) {
    PropTransferFormat target;
    auto& storage = cacheMode == 2 ? transaction->getStorage() : transaction->getSecondStorage();
    storage->getPropertyValue(chain.get(), version, tag, 0, false, target, false);
    return target;
  }
};

TEST_F(StorePropsTest, ScalarsGoToTheirColumnsWithSignedIdsAndAreCached) {
  SPropValue i2 = propOf(PROP_TAG(PT_I2, 0x8005));
  i2.Value.i = -2;
  SPropValue boolean = propOf(PROP_TAG(PT_BOOLEAN, 0x6002));
  boolean.Value.b = 0xFFFF;
  SPropValue time = propOf(PROP_TAG(PT_SYSTIME, 0x6003));
  // The low half comes first in FILETIME. Together the halves make 0x0123456789ABCDEF, so swapped
  // halves would show in the stored number.
  time.Value.ft = {0x89ABCDEF, 0x01234567};
  SPropValue real = propOf(PROP_TAG(PT_R4, 0x6004));
  // 1.5 is exact in binary, so the float can be widened to the double column and compared without
  // a tolerance.
  real.Value.flt = 1.5f;
  SPropValue i8 = propOf(PROP_TAG(PT_I8, 0x6005));
  // The value does not fit in 32 bits, so a cut to a narrower integer would change it.
  i8.Value.li.QuadPart = -(std::int64_t{1} << 40);
  GUID guid = kSampleGuid;
  SPropValue clsid = propOf(PROP_TAG(PT_CLSID, 0x6006));
  clsid.Value.lpguid = &guid;
  for (const SPropValue* value : {&i2, &boolean, &time, &real, &i8, &clsid}) ASSERT_EQ(store(*value), S_OK);

  // Returns an empty row when none is found, so a missing property fails its comparison instead of
  // reading past an empty vector.
  const auto one = [&](USHORT id) {
    auto found = rows(id);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? Row{} : found[0];
  };
  EXPECT_EQ(one(0x8005).number, -2);
  EXPECT_EQ(one(0x8005).type, PT_I2);
  // The boolean keeps its unsigned 16-bit value, 65535, and is not sign-extended to -1.
  EXPECT_EQ(one(0x6002).number, 0xFFFF);
  EXPECT_EQ(one(0x6003).number, 0x0123456789ABCDEF);
  EXPECT_EQ(one(0x6004).real, 1.5);
  EXPECT_EQ(one(0x6005).number, -(std::int64_t{1} << 40));
  // A GUID goes to the BINARY column as its 16 bytes in memory order.
  EXPECT_EQ(one(0x6006).bytes, std::string(reinterpret_cast<const char*>(&guid), 16));
  EXPECT_EQ(one(0x6006).type, PT_CLSID);

  EXPECT_EQ(cached(i2.ulPropTag).value.i, -2);
  EXPECT_EQ(cached(time.ulPropTag).value.ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(*cached(clsid.ulPropTag).value.lpguid, guid);
}

TEST_F(StorePropsTest, TextAndBytesTakeTheLongFormAbove255) {
  struct Case {
    std::size_t units;
    bool isLong;
  };
  // 255 and 256 stand on the two sides of the limit. All rounds write the same two ids, so the
  // single row found each time also shows that the previous round's value was replaced.
  for (const Case c : {Case{0, false}, Case{255, false}, Case{256, true}, Case{4096, true}, Case{9000, true}}) {
    SCOPED_TRACE(c.units);
    std::u16string text;
    // Every seventh unit is U+00E9, which takes two bytes in UTF-8. A text of 255 units has 37 of
    // them and so 292 bytes, yet must stay short: the limit counts UTF-16 units, not stored bytes.
    for (std::size_t i = 0; i < c.units; ++i) text += static_cast<char16_t>(i % 7 == 0 ? 0x00E9 : u'a' + i % 26);
    SPropValue unicode = propOf(PROP_TAG(PT_UNICODE, 0x6010));
    unicode.Value.lpszW = text.data();
    ASSERT_EQ(store(unicode), S_OK);
    const std::string utf8 = utf::utf16ToUtf8(text);
    auto found = rows(0x6010);
    ASSERT_EQ(found.size(), 1u);
    // A long text keeps its first 255 units in the short column beside the blob.
    EXPECT_EQ(found[0].text, utf::utf16ToUtf8(text.substr(0, 255)));
    EXPECT_EQ(found[0].longText, c.isLong ? std::optional<std::string>(utf8) : std::nullopt);

    std::string bytes(c.units, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    SPropValue binary = propOf(PROP_TAG(PT_BINARY, 0x6011));
    binary.Value.bin = {static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
    ASSERT_EQ(store(binary), S_OK);
    found = rows(0x6011);
    ASSERT_EQ(found.size(), 1u);
    // Binary values differ from text here: a long one leaves the short column null and has no
    // prefix there.
    EXPECT_EQ(found[0].bytes, c.isLong ? std::nullopt : std::optional<std::string>(bytes));
    EXPECT_EQ(found[0].longBytes, c.isLong ? std::optional<std::string>(bytes) : std::nullopt);

    // The cache gives the whole text back at all of these lengths, including those that went to a
    // blob.
    const PropTransferFormat text16 = cached(unicode.ulPropTag);
    ASSERT_EQ(text16.state, PropTransferFormat::STATE_VALUE);
    EXPECT_EQ(std::u16string(text16.value.lpszW), text);
  }
}

TEST_F(StorePropsTest, LongTextKeepsSurrogatePairsWholeAcrossPieces) {
  // The pair's high unit has index kStringPiece - 1 and its low unit index kStringPiece, so a cut
  // at the piece size falls between them. Converting the two pieces independently would see two
  // lone surrogates and lose the character.
  std::u16string text(StoreProps::kStringPiece - 1, u'x');
  text += u"\U0001F600";  // its high unit is the last of the first piece
  text += std::u16string(100, u'y');
  SPropValue unicode = propOf(PROP_TAG(PT_UNICODE, 0x6012));
  unicode.Value.lpszW = text.data();
  ASSERT_EQ(store(unicode), S_OK);
  auto found = rows(0x6012);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].longText, utf::utf16ToUtf8(text));
}

TEST_F(StorePropsTest, AnsiTextIsStoredAndCachedAsUnicode) {
  char ansi[] = "caf\xE9 \xFC";
  // The expected text is made with the machine's own ANSI code page, so the test does not depend
  // on which one is set.
  const std::u16string wide = codePageToUtf16(CP_ACP, ansi).value();
  SPropValue string8 = propOf(PROP_TAG(PT_STRING8, 0x6013));
  string8.Value.lpszA = ansi;
  ASSERT_EQ(store(string8), S_OK);
  auto found = rows(0x6013);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, PT_UNICODE);
  EXPECT_EQ(found[0].text, utf::utf16ToUtf8(wide));
  // The lookup uses the Unicode tag because the value was converted before it was stored and
  // cached; the caller's PT_STRING8 type is not kept.
  const PropTransferFormat value = cached(PROP_TAG(PT_UNICODE, 0x6013));
  ASSERT_EQ(value.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(std::u16string(value.value.lpszW), wide);

  // The second element is a null pointer. It is stored as an empty text in a row of its own, so
  // the array keeps its length and the later indexes do not shift.
  char* elements[] = {ansi, nullptr};
  SPropValue mv = propOf(PROP_TAG(PT_MV_STRING8, 0x6014));
  mv.Value.MVszA = {2, elements};
  ASSERT_EQ(store(mv), S_OK);
  found = rows(0x6014);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].type, PT_MV_UNICODE);
  EXPECT_EQ(found[1].text, "");
  const PropTransferFormat list = cached(PROP_TAG(PT_MV_UNICODE, 0x6014));
  ASSERT_EQ(list.state, PropTransferFormat::STATE_VALUE);
  ASSERT_EQ(list.value.MVszW.cValues, 2u);
  EXPECT_EQ(std::u16string(list.value.MVszW.lppszW[0]), wide);
}

TEST_F(StorePropsTest, LoneSurrogatesAreRepairedOnceAndMarked) {
  // The two lengths take the two roads: 10 units fit the short column and 300 go to a blob as
  // well.
  for (std::size_t length : {10u, 300u}) {
    SCOPED_TRACE(length);
    std::u16string text(length, u'a');
    // 0xD800 is a high surrogate and the unit after it is a plain letter, so it has no partner and
    // no UTF-8 form.
    text[3] = 0xD800;
    SPropValue unicode = propOf(PROP_TAG(PT_UNICODE, 0x6015));
    unicode.Value.lpszW = text.data();
    ASSERT_EQ(store(unicode), S_OK);
    std::u16string repaired = text;
    repaired[3] = 0xFFFD;
    auto found = rows(0x6015);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, utf::utf16ToUtf8(repaired.substr(0, 255)));
    if (length > 255) {
      EXPECT_EQ(found[0].longText, utf::utf16ToUtf8(repaired));
    }
    const PropTransferFormat value = cached(unicode.ulPropTag);
    ASSERT_EQ(value.state, PropTransferFormat::STATE_VALUE);
    EXPECT_EQ(std::u16string(value.value.lpszW), repaired);
    // The lower-level call reports the repair as a warning, where store answered S_OK for the same
    // text. The warning also shows that the first write repaired a copy: the caller's buffer still
    // holds the lone surrogate.
    EXPECT_EQ(writer().storeStringProp(unicode.ulPropTag, 0, text.c_str()), VESK_W_INVALID_UNICODE);
  }
}

TEST_F(StorePropsTest, MultiValuedValuesReplaceTheWholeStoredArray) {
  LONG three[] = {7, -8, 9};
  SPropValue mv = propOf(PROP_TAG(PT_MV_LONG, 0x6020));
  mv.Value.MVl = {3, three};
  ASSERT_EQ(store(mv), S_OK);
  auto found = rows(0x6020);
  ASSERT_EQ(found.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].index, i);
    EXPECT_EQ(found[i].type, PT_MV_LONG);
    EXPECT_EQ(found[i].number, three[i]);
  }
  // One element replaces three, so the rows with index 1 and 2 must go too. An update of matching
  // indexes alone would leave -8 and 9 behind.
  mv.Value.MVl = {1, three};
  ASSERT_EQ(store(mv), S_OK);
  EXPECT_EQ(rows(0x6020).size(), 1u);

  // An empty array leaves no rows behind, so what the cache holds is what the database holds.
  mv.Value.MVl = {0, three};
  ASSERT_EQ(store(mv), S_OK);
  EXPECT_TRUE(rows(0x6020).empty());
  const PropTransferFormat empty = cached(mv.ulPropTag);
  // Either answer agrees with a database without rows: no cached value, or a cached array of zero
  // elements.
  EXPECT_TRUE(empty.state != PropTransferFormat::STATE_VALUE || empty.value.MVl.cValues == 0);

  // A zero count with a null pointer is a valid empty element. It is stored as an empty value,
  // which keeps its place in the array.
  SBinary bins[] = {{0, nullptr}, {3, reinterpret_cast<BYTE*>(const_cast<char*>("abc"))}};
  SPropValue mvBin = propOf(PROP_TAG(PT_MV_BINARY, 0x6021));
  mvBin.Value.MVbin = {2, bins};
  ASSERT_EQ(store(mvBin), S_OK);
  found = rows(0x6021);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].bytes, "");
  EXPECT_EQ(found[1].bytes, "abc");

  SPropValue nullArray = propOf(PROP_TAG(PT_MV_DOUBLE, 0x6022));
  // A null array is refused once its count is not zero, since the two elements it promises could
  // not be read.
  nullArray.Value.MVdbl = {2, nullptr};
  EXPECT_EQ(store(nullArray), E_INVALIDARG);
}

TEST_F(StorePropsTest, RefusedValuesWriteNothing) {
  struct Case {
    ULONG tag;
    HRESULT expected;
  };
  // S_OK does not mean that something was written: PT_NULL with id 0 and PT_ERROR are accepted and
  // skipped. The other cases are refused, so all of them must leave the same empty rows and cache.
  for (const Case c : {Case{PROP_TAG(PT_NULL, 0), S_OK}, Case{PROP_TAG(PT_NULL, 0x6030), MAPI_E_INVALID_TYPE},
                       Case{PROP_TAG(PT_ERROR, 0x6030), S_OK}, Case{PROP_TAG(PT_OBJECT, 0x6030), E_INVALIDARG},
                       Case{PROP_TAG(0x0033, 0x6030), MAPI_E_INVALID_TYPE},
                       Case{PROP_TAG(MV_FLAG | PT_BOOLEAN, 0x6030), MAPI_E_INVALID_TYPE},
                       Case{PROP_TAG(PT_CLSID, 0x6030), E_INVALIDARG}}) {
    SCOPED_TRACE(c.tag);
    SPropValue value = propOf(c.tag);
    EXPECT_EQ(store(value), c.expected);
    EXPECT_TRUE(rows(0x6030).empty());
    // Type 0 is PT_UNSPECIFIED, so the lookup names no type and would find a value cached under
    // another type than the one tried.
    EXPECT_NE(cached(PROP_TAG(0, 0x6030)).state, PropTransferFormat::STATE_VALUE);
  }
  SPropValue binary = propOf(PROP_TAG(PT_BINARY, 0x6030));
  binary.Value.bin = {4, nullptr};
  EXPECT_EQ(store(binary), E_INVALIDARG);
  // Five units fit the short column, and the long form refuses such a text instead of making a
  // blob for it.
  EXPECT_EQ(writer().storeLongStringProp(PROP_TAG(PT_UNICODE, 0x6030), 0, u"short", 5), E_INVALIDARG);
}

TEST_F(StorePropsTest, CacheModesChooseTheStorage) {
  SPropValue value = propOf(PROP_TAG(PT_LONG, 0x6040));
  value.Value.l = 41;
  // Mode 0 writes the row and leaves the cache alone, so the database holds 41 while the cache has
  // no entry.
  ASSERT_EQ(store(value, 0), S_OK);
  EXPECT_EQ(rows(0x6040).at(0).number, 41);
  EXPECT_EQ(cached(value.ulPropTag).state, PropTransferFormat::STATE_EMPTY);

  value.Value.l = 42;
  ASSERT_EQ(store(value, 1), S_OK);
  EXPECT_EQ(cached(value.ulPropTag, 1).value.l, 42);
  // Still empty after a mode 1 write: the value went to the second storage and did not reach the
  // first.
  EXPECT_EQ(cached(value.ulPropTag).state, PropTransferFormat::STATE_EMPTY);

  DbCache::setCacheDisabled(true);
  value.Value.l = 43;
  ASSERT_EQ(store(value, 2), S_OK);
  // Caching is switched on again before the lookup, so the empty answer shows that the write
  // stored no entry and not merely that reading was off. The switch is static and would otherwise
  // reach later tests.
  DbCache::setCacheDisabled(false);
  EXPECT_EQ(cached(value.ulPropTag).state, PropTransferFormat::STATE_EMPTY);
  EXPECT_EQ(rows(0x6040).at(0).number, 43);
}

TEST_F(StorePropsTest, InlineTextGoesToTheObjectRow) {
  std::u16string subject(300, u's');
  SPropValue value = propOf(PROP_TAG(PT_UNICODE, 0x0037));
  value.Value.lpszW = subject.data();
  ASSERT_EQ(store(value), S_OK);
  // This property has columns in the object table, so the property table must hold no row for it,
  // or there would be two copies to keep in step.
  EXPECT_TRUE(rows(0x0037).empty());
  // The column names carry the tag, 0x0037001F. At 300 units the subject is long: the short column
  // holds the first 255 and the blob column all of it.
  auto statement = transaction->prepare("select X0037001F, LONG_X0037001F from object where object_version = ?");
  statement->Set(1, version);
  statement->Execute();
  ASSERT_TRUE(statement->Fetch());
  EXPECT_EQ(textColumn(statement, "X0037001F"), std::string(255, 's'));
  EXPECT_EQ(blobColumn(*transaction, statement, "LONG_X0037001F"), std::string(300, 's'));
}

class StreamValues : public StorePropsTest {
 protected:
  // Long texts are converted by the multi-language service, which needs COM.
  void SetUp() override {
    // S_OK is demanded, so the thread must not have initialized COM already: a repeated call would
    // answer S_FALSE.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    StorePropsTest::SetUp();
  }
  void TearDown() override {
    // The transaction is released first, so that what it holds goes away while COM is still
    // initialized.
    transaction.reset();
    CoUninitialize();
  }
  ComPtr<IStream> streamOf(const std::string& bytes) {
    ComPtr<IStream> stream;
    EXPECT_EQ(DataStream::create(StreamStorageKind::Memory, false, false, false, stream.put(), bytes.data(),
                                 static_cast<ULONG>(bytes.size())),
              S_OK);
    return stream;
  }
};

TEST_F(StreamValues, ShortAndLongByTheByteLimitsAndTheFirstChunkCached) {
  struct Case {
    ULONG type;
    std::size_t bytes;
    bool isLong;
    bool truncated;
  };
  // The limit for a stream is in bytes of its own encoding. For PT_UNICODE 510 bytes are 255 units
  // and stay short, while 512 bytes are 256 units and go long; the one-byte types change over
  // between 255 and 256. The 40000 and 70000 byte cases are large enough for the cached part to be
  // cut.
  for (const Case c :
       {Case{PT_BINARY, 255, false, false}, Case{PT_BINARY, 256, true, false}, Case{PT_BINARY, 40000, true, true},
        Case{PT_STRING8, 255, false, false}, Case{PT_STRING8, 256, true, false}, Case{PT_UNICODE, 510, false, false},
        Case{PT_UNICODE, 512, true, false}, Case{PT_UNICODE, 70000, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.bytes);
    std::string bytes(c.bytes, '\0');
    // Unicode content is laid out in little-endian order by hand: byte 0 is 'a', byte 1 is zero,
    // byte 2 is 'b', and so on. The other types take one letter per byte.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = c.type == PT_UNICODE ? (i % 2 == 0 ? static_cast<char>('a' + i / 2 % 26) : '\0')
                                      : static_cast<char>('a' + i % 26);
    const ULONG tag = PROP_TAG(c.type, 0x1013);  // PR_HTML's id: its cached bytes have no 4 KB cap
    ComPtr<IStream> stream = streamOf(bytes);
    ASSERT_EQ(writer().storeStreamProp(tag, stream.get()), S_OK);
    std::string whole = bytes;
    // Only the Unicode bytes need converting for the comparison. The PT_STRING8 content is plain
    // ASCII, which has the same bytes in UTF-8.
    if (c.type == PT_UNICODE) {
      std::u16string units(bytes.size() / 2, u'\0');
      std::memcpy(units.data(), bytes.data(), bytes.size());
      whole = utf::utf16ToUtf8(units);
    }
    auto found = rows(0x1013);
    ASSERT_EQ(found.size(), 1u);
    if (c.type == PT_BINARY) {
      EXPECT_EQ(found[0].longBytes.has_value(), c.isLong);
      EXPECT_EQ(c.isLong ? found[0].longBytes : found[0].bytes, whole);
    } else {
      EXPECT_EQ(found[0].type, PT_UNICODE);
      // With ASCII content a byte is a character, so cutting the expected UTF-8 at 255 matches a
      // cut at 255 units.
      EXPECT_EQ(found[0].text, whole.substr(0, 255));
      EXPECT_EQ(found[0].longText.has_value(), c.isLong);
      if (c.isLong) {
        EXPECT_EQ(found[0].longText, whole);
      }
    }
    // A truncated entry gives no value to a full read (a miss, or too large a text); a
    // whole one does.
    const PropTransferFormat value = cached(c.type == PT_BINARY ? tag : PROP_TAG(PT_UNICODE, 0x1013));
    if (c.truncated) {
      EXPECT_NE(value.state, PropTransferFormat::STATE_VALUE);
      continue;
    }
    ASSERT_EQ(value.state, PropTransferFormat::STATE_VALUE);
    if (c.type == PT_BINARY)
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.value.bin.lpb), value.value.bin.cb), whole);
    else
      EXPECT_EQ(utf::utf16ToUtf8(value.value.lpszW), whole);
  }
  EXPECT_EQ(writer().storeStreamProp(PROP_TAG(PT_LONG, 0x6050), streamOf("x").get()), E_INVALIDARG);
  EXPECT_EQ(writer().storeStreamProp(PROP_TAG(PT_BINARY, 0x6050), nullptr), E_INVALIDARG);
}

TEST_F(StorePropsTest, ClientConnectionsCacheRowFlagOne) {
  version = 0;  // the first transaction rolls back with the store
  open("CLIENT");
  SPropValue value = propOf(PROP_TAG(PT_LONG, 0x6060));
  value.Value.l = 5;
  ASSERT_EQ(store(value), S_OK);
  // The value is stored by the same call as in the other tests, so the flag comes from the
  // connection being a client's and not from an argument.
  EXPECT_EQ(cached(value.ulPropTag).flags, 1);
}

}  // namespace
