// DbPropertyConvertor on rows of a store database restored from the carried image, with
// values written by the store procedures: the column of each type, long against short
// columns, named columns and their flags, the blob caps and both targets.

#include "dbserver/props/DbPropertyConvertor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/HResultException.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/props/testing/PropValues.h"

namespace {

using namespace vesk::testing;

// Full tags, type included, because the convertor compares the whole tag when it picks a cap. Its
// own constants sit in an unnamed namespace and cannot be used here.
constexpr ULONG kRtfCompressedTag = 0x10090102;
constexpr ULONG kSearchCriteriaTag = 0xAF140102;

// Each test creates one message, whose version is the key of the rows read back. Values go in
// through the write helpers and come out as real rows, so the convertor's column names are checked
// against the database.
class ConvertorTest : public ::testing::Test {
 protected:
  ConvertorTest() : transaction(store.connection()), convertor(logger) {
    version = createMessage(transaction, testGuid(0xB1));
  }

  // The property row of the id (index 0) as the accessor reads it.
  SqlClient::IRowPtr propertyRow(USHORT id, const char* columns = "*") {
    return firstRow(
        std::string("select ") + columns + " from property where object_version = ? and prop_id = ? and mv_index = 0",
        dbPropId(id));
  }
  // Binds version ahead of the other arguments, so the first placeholder of each statement has to
  // be object_version. A statement that finds no row fails the test without stopping it.
  template <class... Args>
  SqlClient::IRowPtr firstRow(const std::string& sql, const Args&... args) {
    auto statement = sqlClientUtils::bindAndExecute(transaction.prepare(sql), version, args...);
    SqlClient::IRowPtr row;
    EXPECT_TRUE(statement->Fetch(row)) << sql;
    return row;
  }
  // Flags are requested on each call, so a row whose value is found must also carry flags, or
  // flags_ plus the name for a named column.
  HRESULT toValue(const SqlClient::IRowPtr& row, ULONG tag, PropTransferFormat& value, bool shortOnly = false,
                  const char* column = nullptr) {
    return convertor.rowFieldToTransferFormat(row, true, column, tag, value, chain.get(), shortOnly);
  }
  HRESULT toParam(const SqlClient::IRowPtr& row, ULONG tag, QueryParam& param, std::int32_t& truncated) {
    // Starting from -1 shows that the convertor itself resets the mark to 0.
    truncated = -1;
    return convertor.rowFieldToQueryParam(row, nullptr, tag, param, truncated);
  }
  static std::u16string text(const PropTransferFormat& value) {
    return std::u16string(value.value.lpszW, value.length);
  }
  static std::string bytes(const PropTransferFormat& value) {
    return std::string(reinterpret_cast<const char*>(value.value.bin.lpb), value.value.bin.cb);
  }
  // Compares the whole line, so new wording in the convertor's messages breaks these checks. An
  // equal warning from earlier in the same test also counts, unless the log was cleared.
  bool warned(const std::wstring& text) {
    const auto lines = store.profile.logger->lines(logFacility::database);
    return std::any_of(lines.begin(), lines.end(), [&](const DbRecordingLogger::Line& line) {
      return line.severity == logSeverity::warning && line.text == text;
    });
  }

  // The order of these members matters: the transaction is built from the store's connection, and
  // the convertor keeps a reference to the logger pointer itself, which must be set up before it
  // and destroyed after it.
  StoreFixture store;
  boost::shared_ptr<ILogger> logger = store.profile.logger;
  DbTransaction transaction;
  DbPropertyConvertor convertor;
  MapiChain chain;
  std::int64_t version = 0;
};

TEST_F(ConvertorTest, EachTypeFromItsColumnIntoBothTargets) {
  const std::string guid(reinterpret_cast<const char*>(&kSampleGuid), 16);
  writeNumber(transaction, version, 0x6601, PT_LONG, -42);
  writeNumber(transaction, version, 0x6602, PT_SYSTIME, 0x01D9ABCD12345678);
  writeReal(transaction, version, 0x6603, PT_DOUBLE, 2.5);
  // The literal is split because a hex escape takes in all hex digits that follow, so the final e
  // would otherwise become part of the escape before it.
  writeString(transaction, version, 0x6604,
              "Gr\xC3\xBC\xC3\x9F"
              "e");
  // The length is given because the zero byte in the middle would end a plain C string.
  writeBinary(transaction, version, 0x6605, PT_BINARY, std::string("\x01\x00\x02", 3));
  writeBinary(transaction, version, 0x6606, PT_CLSID, guid);

  struct Case {
    ULONG tag;
    QueryParam::Type paramType;
  };
  // The tag's type fixes the kind of parameter: PT_LONG and PT_SYSTIME both become qtNumber, while
  // a GUID becomes qtGuid although it is read from the binary column.
  for (const Case& c :
       {Case{PROP_TAG(PT_LONG, 0x6601), QueryParam::qtNumber}, Case{PROP_TAG(PT_SYSTIME, 0x6602), QueryParam::qtNumber},
        Case{PROP_TAG(PT_DOUBLE, 0x6603), QueryParam::qtDouble},
        Case{PROP_TAG(PT_UNICODE, 0x6604), QueryParam::qtString},
        Case{PROP_TAG(PT_BINARY, 0x6605), QueryParam::qtBinary},
        Case{PROP_TAG(PT_CLSID, 0x6606), QueryParam::qtGuid}}) {
    SCOPED_TRACE(c.tag);
    const auto row = propertyRow(static_cast<USHORT>(PROP_ID(c.tag)));
    PropTransferFormat value;
    ASSERT_EQ(toValue(row, c.tag, value), S_OK);
    EXPECT_EQ(value.state, PropTransferFormat::STATE_VALUE);
    EXPECT_EQ(value.tag, c.tag);
    EXPECT_EQ(value.flags, 1);  // written on a client connection
    EXPECT_EQ(value.isTruncated, 0);
    QueryParam param;
    std::int32_t truncated = 0;
    ASSERT_EQ(toParam(row, c.tag, param, truncated), S_OK);
    EXPECT_EQ(truncated, 0);
    EXPECT_EQ(param.getType(), c.paramType);
    switch (PROP_TYPE(c.tag)) {
      case PT_LONG:
        EXPECT_EQ(value.value.l, -42);
        EXPECT_EQ(param.getNumber(), -42);
        break;
      case PT_SYSTIME:
        // The 64-bit 0x01D9ABCD12345678 is cut in two: the low 32 bits go to dwLowDateTime, the
        // high 32 to dwHighDateTime.
        EXPECT_EQ(value.value.ft.dwLowDateTime, 0x12345678u);
        EXPECT_EQ(value.value.ft.dwHighDateTime, 0x01D9ABCDu);
        break;
      case PT_DOUBLE: EXPECT_EQ(param.getDouble(), 2.5); break;
      case PT_UNICODE:
        EXPECT_EQ(text(value), u"Gr\u00FC\u00DFe");
        EXPECT_EQ(param.getString(),
                  "Gr\xC3\xBC\xC3\x9F"
                  "e");
        break;
      case PT_BINARY: EXPECT_EQ(bytes(value), std::string("\x01\x00\x02", 3)); break;
      case PT_CLSID: EXPECT_EQ(param.getGuid(), Guid(kSampleGuid)); break;
    }
  }

  // Types without a column, and a NULL value column, are missing properties.
  const auto row = propertyRow(0x6604);
  // The row does hold a text, but the tag's type alone picks the column, so neither type finds one
  // and the record keeps its empty state.
  for (const ULONG tag : {PROP_TAG(PT_OBJECT, 0x6604), PROP_TAG(PT_ERROR, 0x6604)}) {
    PropTransferFormat value;
    QueryParam param;
    std::int32_t truncated = 0;
    EXPECT_EQ(toValue(row, tag, value), MAPI_E_NOT_FOUND);
    EXPECT_EQ(value.state, PropTransferFormat::STATE_EMPTY);
    EXPECT_EQ(toParam(row, tag, param, truncated), MAPI_E_NOT_FOUND);
  }
  PropTransferFormat value;
  // Property 0x6604 was written as text, which leaves its number column NULL, and that is the
  // column a PT_LONG tag reads.
  EXPECT_EQ(toValue(row, PROP_TAG(PT_LONG, 0x6604), value), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(warned(L"Column number is null"));
  QueryParam param;
  std::int32_t truncated = 0;
  EXPECT_EQ(toParam(propertyRow(0x6601), PROP_TAG(PT_UNICODE, 0x6601), param, truncated), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(warned(L"Column string is null (and long_string probably too)"));
  EXPECT_EQ(toParam(propertyRow(0x6601), PROP_TAG(PT_BINARY, 0x6601), param, truncated), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(warned(L"Both BINARY and LONG_BINARY columns are NULL"));

  // A NULL flags column reads as flags 0.
  const auto noFlags = propertyRow(0x6601, "number, cast(null as smallint) as flags");
  EXPECT_EQ(toValue(noFlags, PROP_TAG(PT_LONG, 0x6601), value), S_OK);
  EXPECT_EQ(value.flags, 0);
}

TEST_F(ConvertorTest, LongTextUpToItsCapIsReadWholeAndAboveItRefused) {
  // 24576 is 0x6000, the cap for a single text, and one byte per character makes bytes and
  // characters agree. The second text is one byte over.
  writeLongString(transaction, version, 0x6610, std::string(24576, 'a'));
  writeLongString(transaction, version, 0x6611, std::string(24577, 'b'));
  const ULONG fits = PROP_TAG(PT_UNICODE, 0x6610);
  const ULONG tooLong = PROP_TAG(PT_UNICODE, 0x6611);

  PropTransferFormat value;
  ASSERT_EQ(toValue(propertyRow(0x6610), fits, value), S_OK);
  EXPECT_EQ(value.length, 24576u);
  EXPECT_EQ(value.isTruncated, 0);
  PropTransferFormat refused;
  EXPECT_EQ(toValue(propertyRow(0x6611), tooLong, refused), E_OUTOFMEMORY);
  EXPECT_EQ(refused.state, PropTransferFormat::STATE_OUT_OF_MEMORY);
  EXPECT_TRUE(warned(L"Refusing to read too large blob: size=24577, max=24576"));

  // Into the cache the too-long text leaves its short part, marked truncated.
  QueryParam param;
  std::int32_t truncated = 0;
  // After the refused blob the short column is read, so the result is S_OK and the mark alone
  // tells that the text is not whole.
  ASSERT_EQ(toParam(propertyRow(0x6611), tooLong, param, truncated), S_OK);
  EXPECT_EQ(param.getString(), std::string(255, 'b'));
  EXPECT_EQ(truncated, 1);
  ASSERT_EQ(toParam(propertyRow(0x6610), fits, param, truncated), S_OK);
  EXPECT_EQ(param.getString().size(), 24576u);
  EXPECT_EQ(truncated, 0);

  // A table read takes the short column only.
  PropTransferFormat shortValue;
  // The same over-cap row succeeds now, because shortOnly skips the blob and with it the cap. The
  // 255 bytes reach the short limit, so the mark is set.
  ASSERT_EQ(toValue(propertyRow(0x6611), tooLong, shortValue, true), S_OK);
  EXPECT_EQ(shortValue.length, 255u);
  EXPECT_EQ(shortValue.isTruncated, 1);
}

TEST_F(ConvertorTest, ATableReadMarksShortTextsOf255BytesOrMoreTruncated) {
  struct Case {
    USHORT id;
    std::string text;
    std::int32_t truncated;
  };
  std::string twoByte;
  // 150 characters of two bytes each make 300 bytes. The limit counts bytes, so this text is
  // marked although it has fewer than 255 characters.
  for (int i = 0; i < 150; ++i) twoByte += "\xC3\xA9";
  const Case cases[] = {{0x6620, std::string(254, 'x'), 0}, {0x6621, std::string(255, 'y'), 1}, {0x6622, twoByte, 1}};
  for (const Case& c : cases) writeString(transaction, version, c.id, c.text);
  for (const Case& c : cases) {
    PropTransferFormat value;
    ASSERT_EQ(toValue(propertyRow(c.id), PROP_TAG(PT_UNICODE, c.id), value, true), S_OK);
    EXPECT_EQ(value.isTruncated, c.truncated) << c.text.size() << " bytes";
  }
}

TEST_F(ConvertorTest, AGuidOfFifteenBytesIsNotFoundAsAValueAndRefusedAsAParameter) {
  writeBinary(transaction, version, 0x6630, PT_BINARY, std::string(15, '\x07'));
  // Written as PT_BINARY and read as PT_CLSID: both use the binary column, which is how a GUID of
  // the wrong length gets into the row.
  const ULONG tag = PROP_TAG(PT_CLSID, 0x6630);
  PropTransferFormat value;
  EXPECT_EQ(toValue(propertyRow(0x6630), tag, value), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(warned(L"There is not GUID in column binary"));
  QueryParam param;
  std::int32_t truncated = 0;
  // Caught by hand rather than with EXPECT_THROW, so that the code carried by the exception can be
  // checked.
  try {
    toParam(propertyRow(0x6630), tag, param, truncated);
    ADD_FAILURE() << "a 15-byte GUID was taken";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
  }
}

TEST_F(ConvertorTest, BinaryCapsDependOnTheTarget) {
  // 5000 bytes lie between the caps of 4096 and 16777215, so the outcome depends on which of them
  // the tag selects.
  const std::string body(5000, '\x5A');
  writeLongBinary(transaction, version, 0x1009, body);
  writeLongBinary(transaction, version, 0xAF14, body);
  writeLongBinary(transaction, version, 0x6640, body);

  struct Case {
    ULONG tag;
    HRESULT intoValue;
    HRESULT intoParam;
  };
  // Compressed RTF has the large cap just for a client, the search criteria tag for both targets,
  // and the ordinary tag for neither.
  for (const Case& c : {Case{kRtfCompressedTag, S_OK, E_OUTOFMEMORY}, Case{kSearchCriteriaTag, S_OK, S_OK},
                        Case{PROP_TAG(PT_BINARY, 0x6640), E_OUTOFMEMORY, E_OUTOFMEMORY}}) {
    SCOPED_TRACE(c.tag);
    const auto row = propertyRow(static_cast<USHORT>(PROP_ID(c.tag)));
    PropTransferFormat value;
    EXPECT_EQ(toValue(row, c.tag, value), c.intoValue);
    if (c.intoValue == S_OK) {
      EXPECT_EQ(bytes(value), body);
    }
    QueryParam param;
    std::int32_t truncated = 0;
    EXPECT_EQ(toParam(row, c.tag, param, truncated), c.intoParam);
    if (c.intoParam == S_OK) {
      EXPECT_EQ(param.getString(), body);
    }
    if (c.intoParam != S_OK) {
      EXPECT_EQ(param.getType(), QueryParam::qtNone);
    }
  }
}

TEST_F(ConvertorTest, ANamedInlineColumnIsCompletedFromItsLongColumnWhereTheRowCarriesIt) {
  // 300 characters overflow the short column of 255, so the lengths below tell which column was
  // read.
  const std::string subject(300, 's');
  writeLongString(transaction, version, 0x0037, subject);
  const ULONG tag = PROP_TAG(PT_UNICODE, 0x0037);

  // An object-row read that carries the long column gets the whole subject.
  const auto objectRow =
      firstRow("select x0037001f, long_x0037001f, flags_x0037001f from object where object_version = ?");
  PropTransferFormat value;
  ASSERT_EQ(toValue(objectRow, tag, value, false, "x0037001f"), S_OK);
  EXPECT_EQ(value.length, 300u);
  EXPECT_EQ(value.isTruncated, 0);
  EXPECT_EQ(value.flags, 1);

  // A table read, or a sort column without its long form, stays short and says so.
  PropTransferFormat tableValue;
  ASSERT_EQ(toValue(objectRow, tag, tableValue, true, "x0037001f"), S_OK);
  EXPECT_EQ(tableValue.length, 255u);
  EXPECT_EQ(tableValue.isTruncated, 1);
  // No long_s1 is selected, so s1 has no long form even with shortOnly off. flags_s1 has to be
  // there, because it is read without a check that the row has it.
  const auto sortRow = firstRow(
      "select x0037001f as s1, cast(null as smallint) as flags_s1 from object "
      "where object_version = ?");
  PropTransferFormat sortValue;
  ASSERT_EQ(toValue(sortRow, tag, sortValue, false, "s1"), S_OK);
  EXPECT_EQ(sortValue.length, 255u);
  EXPECT_EQ(sortValue.isTruncated, 1);
  EXPECT_EQ(sortValue.flags, 0);

  // A named column that is NULL is missing, without a warning.
  const auto nullRow = firstRow(
      "select cast(null as varchar(255) character set utf8) as s2, cast(null as blob sub_type 1) as long_s2 "
      "from object where object_version = ?");
  PropTransferFormat missing;
  // Emptied so that the check below sees just the lines of this one read.
  store.profile.logger->clear();
  // long_s2 exists but is NULL, so both forms are tried before the value counts as missing. The
  // row needs no flags_s2, as flags are read only after a value was found.
  EXPECT_EQ(toValue(nullRow, tag, missing, false, "s2"), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(store.profile.logger->lines(logFacility::database).empty());
}

TEST(BlobCap, SizesCompareAsUnsignedNumbers) {
  EXPECT_FALSE(detail::blobExceedsCap(4096, 4096));
  EXPECT_TRUE(detail::blobExceedsCap(4097, 4096));
  EXPECT_FALSE(detail::blobExceedsCap(1 << 30, 0));
  // 2 GiB and more, as the engine's signed size answers them.
  EXPECT_TRUE(detail::blobExceedsCap(static_cast<int>(0x80000000u), 0xFFFFFF));
  // As an unsigned 32-bit number -1 is 4294967295; a signed comparison would let it slip under the
  // cap.
  EXPECT_TRUE(detail::blobExceedsCap(-1, 0xFFFFFF));
}

}  // namespace
