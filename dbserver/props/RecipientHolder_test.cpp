/*
 * Tests the recipient rows against a store database and the value conversions without one.
 * RowValues builds the property row, the fixture's write puts it through a new RecipientHolder,
 * and read fetches chosen tags through another, so what is compared has passed through the table
 * and not through a holder's memory. Further tests cover the SQL texts, refusals with their
 * recorded messages, reads by column alias and the chunked delete. The database tests share the
 * fixture's transaction and allocation chain, and values returned by read point into that chain.
 */
#include "dbserver/props/RecipientHolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/DbError.h"
#include "comsupport/InstanceKey.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/props/testing/StoreTransaction.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace vesk::testing {
namespace {

using ::testing::HasSubstr;

constexpr ULONG kRowId = 0x30000003;
constexpr ULONG kDisplayNameW = 0x3001001F;
// The A and W forms differ in the type half of the tag alone (001E and 001F) and share one Unicode
// column.
constexpr ULONG kDisplayNameA = 0x3001001E;
constexpr ULONG kEmailW = 0x3003001F;
constexpr ULONG kEntryId = 0x0FFF0102;
constexpr ULONG kRecipientType = 0x0C150003;
constexpr ULONG kResponsibility = 0x0E0F000B;
constexpr ULONG kSevenBitNameA = 0x39FF001E;
constexpr ULONG kSevenBitNameW = 0x39FF001F;
constexpr ULONG kSmtpW = 0x39FE001F;
constexpr ULONG kReportTime = 0x00320040;
constexpr ULONG kObjectType = 0x0FFE0003;
constexpr ULONG kInstanceKey = 0x0FF60102;
constexpr ULONG kRowType = 0x0FF50003;
// Ids from 0x8000 upwards are named properties in MAPI, which have no column in the table.
constexpr ULONG kNamedText = 0x8001001F;
// The version that write and rowCount use unless told otherwise, and that read always uses.
constexpr std::int64_t kVersion = 4242;

// Values of one recipient row, with storage for their texts and bytes.
class RowValues {
 public:
  // Each setter returns the object itself, so a whole row can be written as one chain of calls.
  RowValues& integer(ULONG tag, LONG value) {
    SPropValue& added = add(tag);
    added.Value.l = value;
    return *this;
  }
  RowValues& boolean(ULONG tag, bool value) {
    add(tag).Value.b = value ? 1 : 0;
    return *this;
  }
  // The cast keeps the low 32 bits and the shift gives the high ones: 0x01D9000012345678 is split
  // into 0x12345678 and 0x01D90000.
  RowValues& time(ULONG tag, std::uint64_t value) {
    SPropValue& added = add(tag);
    added.Value.ft.dwLowDateTime = static_cast<DWORD>(value);
    added.Value.ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return *this;
  }
  RowValues& wide(ULONG tag, const std::u16string& text) {
    // The string lives in its own heap object, so its data pointer stays valid when the vector
    // grows. Short strings stored directly in the vector would move along with their characters.
    texts_.push_back(std::make_unique<std::u16string>(text));
    add(tag).Value.lpszW = texts_.back()->data();
    return *this;
  }
  RowValues& narrow(ULONG tag, const std::string& text) {
    bytes_.push_back(std::make_unique<std::string>(text));
    add(tag).Value.lpszA = bytes_.back()->data();
    return *this;
  }
  RowValues& binary(ULONG tag, const std::string& bytes) {
    bytes_.push_back(std::make_unique<std::string>(bytes));
    SPropValue& added = add(tag);
    added.Value.bin.cb = static_cast<ULONG>(bytes.size());
    added.Value.bin.lpb = reinterpret_cast<BYTE*>(bytes_.back()->data());
    return *this;
  }
  // The row points into values_, so the RowValues object must outlive it, and a property added
  // afterwards can leave the pointer dangling.
  SRow row() { return {0, static_cast<ULONG>(values_.size()), values_.data()}; }

 private:
  // The reference lasts until the next add, which may reallocate the vector; the setters finish
  // with it before they return.
  SPropValue& add(ULONG tag) {
    SPropValue value{};
    value.ulPropTag = tag;
    values_.push_back(value);
    return values_.back();
  }
  std::vector<SPropValue> values_;
  std::vector<std::unique_ptr<std::u16string>> texts_;
  std::vector<std::unique_ptr<std::string>> bytes_;
};

std::wstring lastError(RecipientHolder& holder, HRESULT hr) {
  _DbError* error = nullptr;
  // An empty text means that nothing was recorded for this code, so a later HasSubstr check fails
  // with a readable message.
  if (holder.getErrorReporter().getLastError(hr, &error) != S_OK || error == nullptr) return {};
  std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
  // The message has been copied by now, so the record can be freed.
  freeDbError(error);
  return text;
}

class RecipientHolderTest : public StoreTransactionTest {
 protected:
  void SetUp() override {
    StoreTransactionTest::SetUp();
    open("CLIENT");
  }

  // fillRecipient, then the save of the row id.
  HRESULT write(RowValues& values, bool insert, ULONG rowId, std::int64_t version = kVersion) {
    // A new holder for each write keeps values of one row from leaking into the next. The row id
    // is handed over for updates as well, so it takes precedence over any PR_ROWID among the
    // values.
    RecipientHolder holder(profile.logger);
    SRow row = values.row();
    ULONG carried = 0;
    // The answer is ignored because most of the test rows carry no row id; the one to save comes
    // in as an argument.
    holder.fillRecipient(&row, carried);
    holder.setObjectVersion(version);
    return holder.saveToTable(insert, &rowId, *transaction);
  }

  struct Read {
    HRESULT hr;
    std::vector<SPropValue> values;
  };
  Read read(ULONG rowId, const std::vector<ULONG>& tags) {
    // SPropTagArray ends in an array declared with one element, so the storage is sized by hand.
    // Since the structure already counts its first tag, the buffer has room for one tag more than
    // needed.
    std::vector<char> storage(sizeof(SPropTagArray) + tags.size() * sizeof(ULONG));
    auto* array = reinterpret_cast<SPropTagArray*>(storage.data());
    array->cValues = static_cast<ULONG>(tags.size());
    std::memcpy(array->aulPropTag, tags.data(), tags.size() * sizeof(ULONG));
    // The values are zeroed and as many as the tags, because loadFromTable writes by index and
    // does not check the size.
    Read result{S_OK, std::vector<SPropValue>(tags.size())};
    RecipientHolder holder(profile.logger);
    result.hr = holder.loadFromTable(rowId, kVersion, *array, result.values.data(), chain.get(), *transaction);
    return result;
  }
  std::u16string readText(ULONG rowId, ULONG tag) {
    const Read got = read(rowId, {tag});
    EXPECT_EQ(got.hr, S_OK);
    // A value that was not found has its tag changed to PT_ERROR, so the tag is compared before
    // the text pointer is followed.
    return got.values[0].ulPropTag == tag ? std::u16string(got.values[0].Value.lpszW) : u"<missing>";
  }
  std::size_t rowCount(std::int64_t version = kVersion) {
    auto statement = transaction->prepare("select count(*) as n from recipient where object_version = ?");
    statement->Set(1, version);
    statement->Execute();
    // Starts at -1, so a count that was never read shows up as a huge number and not as an empty
    // table.
    std::int32_t count = -1;
    EXPECT_TRUE(statement->Fetch());
    statement->Get("n", count);
    statement->Close();
    return static_cast<std::size_t>(count);
  }
};

TEST_F(RecipientHolderTest, CatalogueAndStatementTexts) {
  EXPECT_EQ(RecipientHolder::recipientPropertyList().size(), 24u);
  const auto& catalogue = RecipientHolder::recipientColumnCatalogue();
  // 24 listed properties less the two computed ones, PR_OBJECT_TYPE and PR_INSTANCE_KEY.
  ASSERT_EQ(catalogue.size(), 22u);
  EXPECT_EQ(catalogue.front(), kRowId);
  // The entry is twelfth in the property list and tenth in the catalogue, since the two computed
  // tags before it drop out. It is listed as 8-bit text and appears here in its Unicode form.
  EXPECT_EQ(catalogue[9], kSevenBitNameW);
  EXPECT_EQ(RecipientHolder::columnTagFor(kDisplayNameA), kDisplayNameW);
  EXPECT_EQ(RecipientHolder::columnTagFor(kObjectType), 0u);
  EXPECT_EQ(RecipientHolder::columnTagFor(kInstanceKey), 0u);
  EXPECT_EQ(RecipientHolder::columnTagFor(kNamedText), 0u);
  // The id 0x3001 has a column, but neither a multi-valued nor a numeric form of it may be stored
  // there.
  EXPECT_EQ(RecipientHolder::columnTagFor(PROP_TAG(PT_MV_UNICODE, 0x3001)), 0u);
  EXPECT_EQ(RecipientHolder::columnTagFor(PROP_TAG(PT_LONG, 0x3001)), 0u);
  EXPECT_EQ(RecipientHolder::recipientColumnName(0x3001001F), "x3001001f");
  EXPECT_THAT(RecipientHolder::recipientInsertSql(),
              HasSubstr("insert into recipient (object_version, x30000003, x3002001f, "));
  EXPECT_THAT(RecipientHolder::recipientInsertSql(), HasSubstr("x5ffa001f) values (?, ?, "));
  // The first assignment is already the second catalogue column: the row id appears in the where
  // clause alone.
  EXPECT_THAT(RecipientHolder::recipientUpdateSql(), HasSubstr("update recipient set x3002001f = ?, "));
  EXPECT_THAT(RecipientHolder::recipientUpdateSql(),
              HasSubstr("x5ffa001f = ? where object_version = ? and x30000003 = ?"));
  EXPECT_EQ(RecipientHolder::recipientDeleteSomeSql(3),
            "delete from recipient where object_version = ? and x30000003 in (?, ?, ?)");
}

// Each stored column read back, in the forms a reader may ask for, with the computed
// and the unknown tags.
TEST_F(RecipientHolderTest, EveryColumnRoundTrips) {
  // 300 bytes is more than the 255 units allowed for texts, which shows that binary values are not
  // cut.
  const std::string entryId(300, '\x07');
  RowValues values;
  values.wide(0x3002001F, u"SMTP")
      .narrow(kDisplayNameA, "Ren\xE9")
      .wide(kEmailW, u"ren@example.com")
      .binary(kEntryId, entryId)
      .integer(kRecipientType, 2)
      .binary(0x300B0102, "SMTP:REN@EXAMPLE.COM")
      .integer(0x39000003, 0)
      .boolean(kResponsibility, true)
      .narrow(kSevenBitNameA, "ren")
      .wide(0x5FF6001F, u"Ren\u00E9 \u4E2D")
      .binary(0x5FF70102, std::string("\0\1\2", 3))
      .integer(0x3A710003, -5)
      .boolean(0x3A40000B, false)
      .wide(kSmtpW, u"ren@example.com")
      .wide(0x3A20001F, u"'Ren'")
      .binary(0x0FF90102, "record")
      .integer(0x5FFF0003, 0x7FFFFFFF)
      .integer(0x5FFD0003, 3)
      .time(kReportTime, 0x01D9000012345678ull)
      .wide(0x1001001F, u"report")
      .wide(0x5FFA001F, u"x")
      .wide(kNamedText, u"dropped");
  ASSERT_EQ(write(values, true, 7), S_OK);

  struct Expected {
    ULONG tag;
    std::function<void(const SPropValue&)> check;
  };
  // Each helper returns a check that holds its expected value by copy, since the check runs long
  // after the helper has returned.
  auto text = [](std::u16string expected) {
    return [expected](const SPropValue& v) { EXPECT_EQ(std::u16string(v.Value.lpszW), expected); };
  };
  auto narrow = [](std::string expected) {
    return [expected](const SPropValue& v) { EXPECT_EQ(std::string(v.Value.lpszA), expected); };
  };
  auto number = [](LONG expected) { return [expected](const SPropValue& v) { EXPECT_EQ(v.Value.l, expected); }; };
  auto flag = [](USHORT expected) { return [expected](const SPropValue& v) { EXPECT_EQ(v.Value.b, expected); }; };
  auto bytes = [](std::string expected) {
    return [expected](const SPropValue& v) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb), expected);
    };
  };
  // Expected values by tag. The row id 7 was not among the written values and comes from the
  // argument of write. Both names are asked for in 8-bit and in Unicode form although each was
  // written once, so the conversion on read is covered too. The last four tags have no column and
  // are computed.
  const std::vector<Expected> table{
      {kRowId, number(7)},
      {0x3002001F, text(u"SMTP")},
      {kDisplayNameW, text(u"Ren\u00E9")},
      {kDisplayNameA, narrow("Ren\xE9")},
      {kEmailW, text(u"ren@example.com")},
      {kEntryId, bytes(entryId)},
      {kRecipientType, number(2)},
      {0x300B0102, bytes("SMTP:REN@EXAMPLE.COM")},
      {0x39000003, number(0)},
      {kResponsibility, flag(1)},
      {kSevenBitNameA, narrow("ren")},
      {kSevenBitNameW, text(u"ren")},
      {0x5FF6001F, text(u"Ren\u00E9 \u4E2D")},
      {0x5FF70102, bytes(std::string("\0\1\2", 3))},
      {0x3A710003, number(-5)},
      {0x3A40000B, flag(0)},
      {kSmtpW, text(u"ren@example.com")},
      {0x3A20001F, text(u"'Ren'")},
      {0x0FF90102, bytes("record")},
      {0x5FFF0003, number(0x7FFFFFFF)},
      {0x5FFD0003, number(3)},
      {kReportTime,
       [](const SPropValue& v) {
         EXPECT_EQ(v.Value.ft.dwHighDateTime, 0x01D90000u);
         EXPECT_EQ(v.Value.ft.dwLowDateTime, 0x12345678u);
       }},
      {0x1001001F, text(u"report")},
      {0x5FFA001F, text(u"x")},
      {kObjectType, number(6)},
      {kRowType, number(1)},
      {PR_NULL, number(0)},
      {kInstanceKey,
       [](const SPropValue& v) {
         ASSERT_EQ(v.Value.bin.cb, 18u);
         // The expected key is built from row id 7 in the same way as getComputedProp does it.
         EXPECT_EQ(InstanceKey(v.Value.bin), InstanceKey(DbUtilities::guidFromNumber(7).get(), 0));
       }},
  };
  std::vector<ULONG> tags;
  for (const auto& expected : table) tags.push_back(expected.tag);
  Read got = read(7, tags);
  // S_OK also says that not one of the tags was missing, because a single one would turn the
  // result into a warning.
  EXPECT_EQ(got.hr, S_OK);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << std::hex << table[i].tag);
    // Has to stop the test on a mismatch: the check below would otherwise follow a text or byte
    // pointer that an error value does not have.
    ASSERT_EQ(got.values[i].ulPropTag, table[i].tag);
    table[i].check(got.values[i]);
  }

  // A named property, a tag outside the list and a listed property asked in another
  // type have nothing to read.
  got = read(7, {kNamedText, PROP_TAG(PT_LONG, 0x3001), kDisplayNameW});
  // The two missing tags cause the warning, while the third is still read, so a gap does not cut
  // the answer short.
  EXPECT_EQ(got.hr, MAPI_W_ERRORS_RETURNED);
  // An error value keeps the property id and changes its type alone, so the caller can still tell
  // which property failed.
  EXPECT_EQ(got.values[0].ulPropTag, PROP_TAG(PT_ERROR, 0x8001));
  EXPECT_EQ(got.values[0].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(got.values[1].ulPropTag, PROP_TAG(PT_ERROR, 0x3001));
  EXPECT_EQ(got.values[2].ulPropTag, kDisplayNameW);
}

TEST_F(RecipientHolderTest, TextsAreCutAndUnquotedAsStored) {
  // One character outside the basic plane, which takes two UTF-16 units and can therefore straddle
  // the limit.
  const std::u16string pair = u"\U0001F600";
  struct Case {
    const char* name;
    ULONG tag;
    std::u16string written;
    std::u16string stored;
  };
  // The limit cases turn on the 255th unit. After 254 letters it is the first half of the pair, so
  // 254 units are stored; after 253 letters it is the second half, so the pair fits and just the
  // tail is lost. The apostrophe cases show that unquoting needs both marks, something between
  // them, and the e-mail column.
  const std::vector<Case> cases{
      {"300 characters keep their first 255", kDisplayNameW, std::u16string(300, u'n'), std::u16string(255, u'n')},
      {"255 characters stay whole", kDisplayNameW, std::u16string(255, u'n'), std::u16string(255, u'n')},
      {"a pair that the 255th unit begins goes whole", kDisplayNameW, std::u16string(254, u'n') + pair + u"tail",
       std::u16string(254, u'n')},
      {"a pair that ends at unit 255 stays", kDisplayNameW, std::u16string(253, u'n') + pair + u"tail",
       std::u16string(253, u'n') + pair},
      {"an address in apostrophes is unquoted", kEmailW, u"'ren@example.com'", u"ren@example.com"},
      {"two apostrophes are kept", kEmailW, u"''", u"''"},
      {"one leading apostrophe is kept", kEmailW, u"'ren", u"'ren"},
      {"other texts keep their apostrophes", kDisplayNameW, u"'Ren'", u"'Ren'"},
  };
  // Every case inserts under its own id, from 101 on, since a repeated id would be refused as a
  // duplicate.
  ULONG rowId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowValues values;
    values.wide(c.tag, c.written);
    ASSERT_EQ(write(values, true, ++rowId), S_OK);
    EXPECT_EQ(readText(rowId, c.tag), c.stored);
  }
}

TEST_F(RecipientHolderTest, UpdateRewritesTheWholeRow) {
  RowValues first;
  first.wide(kDisplayNameW, u"Ren").wide(kSmtpW, u"ren@example.com").integer(kRecipientType, 1);
  ASSERT_EQ(write(first, true, 3), S_OK);

  RowValues second;
  // This row carries its own PR_ROWID, so the save below can pass a null row id and still find row
  // 3.
  second.integer(kRowId, 3).wide(kDisplayNameW, u"Renate").integer(kRecipientType, 2);
  RecipientHolder holder(profile.logger);
  SRow row = second.row();
  ULONG carried = 0;
  ASSERT_TRUE(holder.fillRecipient(&row, carried));
  EXPECT_EQ(carried, 3u);
  holder.setObjectVersion(kVersion);
  // Calls the holder directly, because the write helper always passes an id.
  ASSERT_EQ(holder.saveToTable(false, nullptr, *transaction), S_OK);

  const Read got = read(3, {kDisplayNameW, kRecipientType, kSmtpW});
  // The second row has no SMTP address, and an update writes NULL to every column without a value.
  // The address of the first write is therefore gone and reads as not found, which gives the
  // warning.
  EXPECT_EQ(got.hr, MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(std::u16string(got.values[0].Value.lpszW), u"Renate");
  EXPECT_EQ(got.values[1].Value.l, 2);
  EXPECT_EQ(got.values[2].ulPropTag, PROP_TAG(PT_ERROR, 0x39FE));
  // Still one row, so the save changed the existing one and did not add another.
  EXPECT_EQ(rowCount(), 1u);
}

TEST_F(RecipientHolderTest, RefusalsCarryTheirCodeAndText) {
  struct Case {
    const char* name;
    std::function<HRESULT(RecipientHolder&)> run;
    HRESULT expected;
    const wchar_t* text;
  };
  const ULONG rowId = 9;
  // The first case passes a valid row id, so that the missing version is the one thing left to
  // refuse. The next two set the version in order to get past that check to the row id.
  const std::vector<Case> cases{
      {"version not set", [&](RecipientHolder& h) { return h.saveToTable(true, &rowId, *transaction); },
       MAPI_E_NOT_INITIALIZED, L"Parent message versions not set"},
      {"insert without a row id",
       [&](RecipientHolder& h) {
         h.setObjectVersion(kVersion);
         return h.saveToTable(true, nullptr, *transaction);
       },
       E_INVALIDARG, L"Trying to insert new recipient without specified row id"},
      {"update without a row id",
       [&](RecipientHolder& h) {
         h.setObjectVersion(kVersion);
         return h.saveToTable(false, nullptr, *transaction);
       },
       MAPI_E_NOT_INITIALIZED, L"Recipient rowId not set"},
      {"no such row",
       [&](RecipientHolder& h) {
         SPropTagArray tags{1, {kDisplayNameW}};
         SPropValue value{};
         return h.loadFromTable(404, kVersion, tags, &value, chain.get(), *transaction);
       },
       MAPI_E_NOT_FOUND, L"Recipient doesn't exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own holder, so a message recorded by an earlier case cannot satisfy a
    // later one.
    RecipientHolder holder(profile.logger);
    EXPECT_EQ(c.run(holder), c.expected);
    EXPECT_THAT(lastError(holder, c.expected), HasSubstr(c.text));
  }

  RecipientHolder holder(profile.logger);
  ULONG carried = 0;
  // fillRecipient does not turn its refusal into a return code as saveToTable does; the exception
  // reaches the caller.
  EXPECT_THROW(holder.fillRecipient(nullptr, carried), HResultException);
  try {
    // Called again because EXPECT_THROW checks the type of the exception but gives no access to
    // its code.
    holder.fillRecipient(nullptr, carried);
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
  }

  // A value of another type than its column's.
  SPropValue number{};
  // Goes to PropHolder directly, since fillRecipient would drop this tag: columnTagFor finds no
  // column for the id 0x3001 with a numeric type.
  number.ulPropTag = PROP_TAG(PT_LONG, 0x3001);
  RecipientHolder::PropHolder prop;
  try {
    prop.setValue(number, kDisplayNameW);
    // Reached when setValue does not raise; without this line the test would pass silently in that
    // case.
    ADD_FAILURE() << "no refusal";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
    EXPECT_THAT(std::wstring(error.message()), HasSubstr(L"Trying to save prop 0x30010003 as 0x3001001f"));
  }

  // A second insert of one row id is the engine's duplicate, which the caller retries.
  RowValues values;
  values.wide(kDisplayNameW, u"Ren");
  ASSERT_EQ(write(values, true, 1), S_OK);
  EXPECT_EQ(write(values, true, 1), VESK_E_MAYBE_CONCURRENT);
}

// Every property type the holder converts, there and back without the database.
TEST(RecipientPropHolderTest, ConvertsEveryTypeBothWays) {
  // Owns the texts and bytes that toPropValue allocates, so it has to outlive the checks on them.
  MapiChain chain;
  GUID guid = kSampleGuid;
  char ansi[] = "caf\xE9";
  char16_t wide[] = u"\u4E2D\U0001F600";
  BYTE bytes[] = {1, 2, 3};
  struct Case {
    ULONG type;
    std::function<void(SPropValue&)> fill;
    std::function<void(const SPropValue&)> check;
  };
  // Negative numbers show that the sign survives the 64-bit store, and 1LL << 40 that nothing is
  // cut to 32 bits. The fractions are exact in binary, so comparing for equality is sound even
  // after a float has passed through a double.
  const std::vector<Case> cases{
      {PT_I2, [](SPropValue& v) { v.Value.i = -2; }, [](const SPropValue& v) { EXPECT_EQ(v.Value.i, -2); }},
      {PT_LONG, [](SPropValue& v) { v.Value.l = -70000; }, [](const SPropValue& v) { EXPECT_EQ(v.Value.l, -70000); }},
      {PT_R4, [](SPropValue& v) { v.Value.flt = 1.5f; }, [](const SPropValue& v) { EXPECT_EQ(v.Value.flt, 1.5f); }},
      {PT_DOUBLE, [](SPropValue& v) { v.Value.dbl = 2.25; }, [](const SPropValue& v) { EXPECT_EQ(v.Value.dbl, 2.25); }},
      {PT_APPTIME, [](SPropValue& v) { v.Value.at = 3.5; }, [](const SPropValue& v) { EXPECT_EQ(v.Value.at, 3.5); }},
      {PT_CURRENCY, [](SPropValue& v) { v.Value.cur.int64 = -123456789012; },
       [](const SPropValue& v) { EXPECT_EQ(v.Value.cur.int64, -123456789012); }},
      {PT_I8, [](SPropValue& v) { v.Value.li.QuadPart = 1LL << 40; },
       [](const SPropValue& v) { EXPECT_EQ(v.Value.li.QuadPart, 1LL << 40); }},
      {PT_BOOLEAN, [](SPropValue& v) { v.Value.b = 1; }, [](const SPropValue& v) { EXPECT_EQ(v.Value.b, 1); }},
      {PT_STRING8, [&](SPropValue& v) { v.Value.lpszA = ansi; },
       [&](const SPropValue& v) { EXPECT_STREQ(v.Value.lpszA, ansi); }},
      {PT_UNICODE, [&](SPropValue& v) { v.Value.lpszW = wide; },
       [&](const SPropValue& v) { EXPECT_EQ(std::u16string(v.Value.lpszW), std::u16string(wide)); }},
      {PT_SYSTIME,
       [](SPropValue& v) {
         // The top bit makes the stored 64-bit integer negative, which tests that splitting it
         // again yields the same two halves.
         v.Value.ft.dwHighDateTime = 0x80000001u;
         v.Value.ft.dwLowDateTime = 2;
       },
       [](const SPropValue& v) {
         EXPECT_EQ(v.Value.ft.dwHighDateTime, 0x80000001u);
         EXPECT_EQ(v.Value.ft.dwLowDateTime, 2u);
       }},
      {PT_CLSID, [&](SPropValue& v) { v.Value.lpguid = &guid; },
       [&](const SPropValue& v) { EXPECT_EQ(Guid(*v.Value.lpguid), Guid(guid)); }},
      {PT_BINARY,
       [&](SPropValue& v) {
         v.Value.bin.cb = 3;
         v.Value.bin.lpb = bytes;
       },
       [&](const SPropValue& v) {
         ASSERT_EQ(v.Value.bin.cb, 3u);
         EXPECT_EQ(std::memcmp(v.Value.bin.lpb, bytes, 3), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type);
    // 0x6001 is not in the catalogue; PropHolder works with the tags it is given and does not look
    // them up.
    const ULONG tag = PROP_TAG(c.type, 0x6001);
    SPropValue in{};
    in.ulPropTag = tag;
    c.fill(in);
    RecipientHolder::PropHolder holder;
    // 8-bit text is given a Unicode column, as columnTagFor would do, so it is widened here and
    // narrowed again by toPropValue.
    ASSERT_TRUE(holder.setValue(in, c.type == PT_STRING8 ? CHANGE_PROP_TYPE(tag, PT_UNICODE) : tag));
    SPropValue out{};
    out.ulPropTag = tag;
    // Converts straight from what setValue kept; bind and loadFromRow are covered by the tests
    // that use the table.
    ASSERT_TRUE(holder.toPropValue(out, chain.get()));
    c.check(out);
  }

  // Not storable, and a kind that does not fit the asked type.
  SPropValue multi{};
  multi.ulPropTag = PROP_TAG(PT_MV_LONG, 0x6001);
  RecipientHolder::PropHolder holder;
  // The column tag has the same type as the value, so the refusal comes from the multi-value flag
  // and not from a type mismatch.
  EXPECT_FALSE(holder.setValue(multi, multi.ulPropTag));
  SPropValue number{};
  number.ulPropTag = PROP_TAG(PT_LONG, 0x6001);
  ASSERT_TRUE(holder.setValue(number, number.ulPropTag));
  SPropValue asText{};
  asText.ulPropTag = PROP_TAG(PT_UNICODE, 0x6001);
  // The holder has the integer kind, and a number is not turned into text on request.
  EXPECT_FALSE(holder.toPropValue(asText, chain.get()));
}

TEST_F(RecipientHolderTest, ReadsTheTableReadersAliases) {
  RowValues values;
  values.wide(kDisplayNameW, u"Ren").integer(kRecipientType, 1);
  ASSERT_EQ(write(values, true, 5), S_OK);
  // Selects the name column twice, under an alias and under its own name, so that both ways of
  // finding it can be tried on one row.
  auto statement = transaction->prepare(
      "select x3001001f as s0, x0c150003 as agg_1, x3001001f, x39fe001f from recipient "
      "where object_version = ? and x30000003 = ?");
  statement->Set(1, kVersion);
  statement->Set(2, std::int32_t{5});
  statement->Execute();
  // The statement has to stand on a row before the reads below; loadPropFromStatement does not
  // fetch.
  ASSERT_TRUE(statement->Fetch());

  RecipientHolder holder(profile.logger);
  const RecipientRowRef row{5, true};
  SPropValue value{};
  // The alias says where to read and the tag says what to return, so a Unicode column under the
  // name s0 comes back as 8-bit text.
  EXPECT_EQ(holder.loadPropFromStatement(row, *statement, "s0", value, kDisplayNameA, chain.get()), S_OK);
  EXPECT_STREQ(value.Value.lpszA, "Ren");
  EXPECT_EQ(holder.loadPropFromStatement(row, *statement, "agg_1", value, kRecipientType, chain.get()), S_OK);
  EXPECT_EQ(value.Value.l, 1);
  // With an empty alias the column name is made from the tag, here x3001001f.
  EXPECT_EQ(holder.loadPropFromStatement(row, *statement, "", value, kDisplayNameW, chain.get()), S_OK);
  EXPECT_EQ(std::u16string(value.Value.lpszW), u"Ren");
  // The column is in the result but NULL, since no SMTP address was written, and so counts as not
  // found.
  EXPECT_EQ(holder.loadPropFromStatement(row, *statement, "", value, kSmtpW, chain.get()), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(value.ulPropTag, PROP_TAG(PT_ERROR, 0x39FE));
  EXPECT_EQ(value.Value.err, MAPI_E_NOT_FOUND);
  // Not among the selected columns: the key is computed from the row reference, without reading
  // the statement.
  EXPECT_EQ(holder.loadPropFromStatement(row, *statement, "", value, kInstanceKey, chain.get()), S_OK);
  EXPECT_EQ(value.Value.bin.cb, 18u);
  // A default reference has valid set to false, so there is no row to make a key for.
  EXPECT_EQ(holder.loadPropFromStatement({}, *statement, "", value, kInstanceKey, chain.get()), MAPI_W_ERRORS_RETURNED);
  // A column name the result does not have must not look like a success; which code comes back is
  // left open.
  EXPECT_NE(holder.loadPropFromStatement(row, *statement, "nosuch", value, kDisplayNameW, chain.get()), S_OK);
  statement->Close();
}

TEST_F(RecipientHolderTest, DeletesRowsInChunksOfAThousand) {
  RowValues values;
  values.wide(kDisplayNameW, u"r");
  std::vector<ULONG> ids;
  for (ULONG id = 1; id <= 2501; ++id) {
    ASSERT_EQ(write(values, true, id), S_OK);
    // Row 2501 is written but kept off the list, so one row has to survive the delete.
    if (id != 2501) ids.push_back(id);
  }
  // The same row id under the next version, which shows that deletes are confined to their own
  // version.
  ASSERT_EQ(write(values, true, 1, kVersion + 1), S_OK);
  EXPECT_TRUE(RecipientHolder::anyRecipientExists(kVersion, *transaction));

  auto& cache = *transaction->getConnection()->getStatementCache();
  const std::string thousand = RecipientHolder::recipientDeleteSomeSql(1000);
  const std::string half = RecipientHolder::recipientDeleteSomeSql(500);
  // Counters are read before and after and compared as differences, so earlier uses of the same
  // text do not matter.
  const std::uint32_t thousandBefore = cache.useCounter(thousand);
  const std::uint32_t halfBefore = cache.useCounter(half);
  RecipientHolder::deleteRows(kVersion, ids, *transaction);
  // 2500 ids make two statements of 1000 and one of 500. The two full chunks have the same text
  // and so count on one cache entry.
  EXPECT_EQ(cache.useCounter(thousand) - thousandBefore, 2u);
  EXPECT_EQ(cache.useCounter(half) - halfBefore, 1u);
  EXPECT_EQ(rowCount(), 1u);
  EXPECT_EQ(rowCount(kVersion + 1), 1u);

  // An empty list must run no statement and raise nothing.
  RecipientHolder::deleteRows(kVersion, {}, *transaction);
  RecipientHolder::deleteAll(kVersion, *transaction);
  EXPECT_FALSE(RecipientHolder::anyRecipientExists(kVersion, *transaction));
  // Deleting from a version that has no rows left is not an error.
  RecipientHolder::deleteAll(kVersion, *transaction);
  EXPECT_EQ(rowCount(kVersion + 1), 1u);
}

}  // namespace
}  // namespace vesk::testing
