// The property accessor over a store database: values written by the stored-property
// writer read back the same from the database, from the cache, inside and after the
// writing transaction; per-property answers; request forms; result merging.

#include "dbserver/props/PropertyAccessor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbConnectionPool.h"
#include "dbserver/props/PropertySetTraits.h"
#include "dbserver/props/testing/StoreTransaction.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace {

using namespace vesk::testing;

std::string hexOf(const void* data, std::size_t size) {
  std::string out;
  // Room for two digits and the closing zero. Bytes are written in memory order, so the tag
  // 0x60010003 reads 03000160 on a little-endian machine.
  char byte[3];
  for (std::size_t i = 0; i < size; ++i) {
    // Where char is signed, a byte such as 0xE1 would without the cast be widened to ffffffe1,
    // which the buffer would cut to ff.
    std::snprintf(byte, sizeof byte, "%02x", static_cast<const unsigned char*>(data)[i]);
    out += byte;
  }
  return out;
}

// A comparable text of a delivered value.
std::string describe(const SPropValue& value) {
  const _PV& v = value.Value;
  std::string out = hexOf(&value.ulPropTag, 4) + ":";
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_LONG: return out + std::to_string(v.l);
    case PT_I8: return out + std::to_string(v.li.QuadPart);
    case PT_DOUBLE: return out + std::to_string(v.dbl);
    case PT_BOOLEAN: return out + std::to_string(v.b);
    case PT_SYSTIME: return out + hexOf(&v.ft, 8);
    case PT_CLSID: return out + hexOf(v.lpguid, 16);
    case PT_ERROR: return out + hexOf(&v.err, 4);
    case PT_BINARY: return out + hexOf(v.bin.lpb, v.bin.cb);
    case PT_UNICODE: return out + hexOf(v.lpszW, std::char_traits<char16_t>::length(v.lpszW) * 2);
    case PT_STRING8: return out + v.lpszA;
    case PT_MV_LONG:
      for (ULONG i = 0; i < v.MVl.cValues; ++i) out += std::to_string(v.MVl.lpl[i]) + ",";
      return out;
    case PT_MV_UNICODE:
      // The comma keeps the borders of the elements visible: {ab, c} and {a, bc} would otherwise
      // give the same text.
      for (ULONG i = 0; i < v.MVszW.cValues; ++i)
        out += hexOf(v.MVszW.lppszW[i], std::char_traits<char16_t>::length(v.MVszW.lppszW[i]) * 2) + ",";
      return out;
    case PT_MV_BINARY:
      for (ULONG i = 0; i < v.MVbin.cValues; ++i) out += hexOf(v.MVbin.lpbin[i].lpb, v.MVbin.lpbin[i].cb) + ",";
      return out;
    // A type without a case shows its tag but not its value, so two different values of it would
    // pass as equal; a new sample type needs a case here.
    default: return out + "?";
  }
}

// Damages a database file as a failing disk would: the line index entry of the record
// that holds `marker` on its data page is blanked, the page's other records stay.
void dropRecordHolding(const std::string& path, const std::string& marker) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Reads an unsigned 16-bit number, low byte first: the bytes 00 20 give 0x2000, which is 8192.
  const auto u16At = [&bytes](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                << 8);
  };
  const std::size_t pageSize = u16At(16);  // of the header page
  const std::size_t found = bytes.find(marker);
  ASSERT_NE(found, std::string::npos);
  // The marker must be in the file exactly once, or the record blanked below might not be the one
  // the test reads.
  ASSERT_EQ(bytes.find(marker, found + 1), std::string::npos);
  // Rounds down to the start of the page: position 20000 with pages of 8192 bytes gives 2 * 8192 =
  // 16384.
  const std::size_t page = found / pageSize * pageSize;
  ASSERT_EQ(bytes[page], 5) << "not a data page";
  const std::size_t records = u16At(page + 22);
  bool dropped = false;
  for (std::size_t i = 0; i < records && !dropped; ++i) {
    // Behind the record count the page has one entry of four bytes for each record: its offset
    // within the page and its length, two bytes each.
    const std::size_t entry = page + 24 + 4 * i;
    const std::size_t offset = page + u16At(entry);
    if (found >= offset && found < offset + u16At(entry + 2)) {
      // Blanking the entry leaves the record's bytes and the other entries in place, so just this
      // one record can no longer be reached.
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(entry), 4, '\0');
      dropped = true;
    }
  }
  ASSERT_TRUE(dropped);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads go through a new accessor over the fixture's transaction, while cached() asks the
// transaction's storage directly, so a test can tell what a read left in the cache.
class AccessorTest : public StoreTransactionTest {
 protected:
  void SetUp() override {
    StoreTransactionTest::SetUp();
    object.object = {kTestStoreId, version, 1};
    object.objectType = 0;
    object.store = object.object;
  }

  // Reads the tags into fresh entries; the result of the read goes to `result`.
  std::vector<SPropValue> read(const std::vector<ULONG>& tags, HRESULT* result = nullptr, bool truncate = false) {
    // An entry is filled only while its tag is PR_NULL. Delivered texts and byte strings lie in
    // the memory of the chain, so the entries stay usable after the return for as long as the
    // chain lives.
    std::vector<SPropValue> values(tags.size());
    for (auto& value : values) value.ulPropTag = PR_NULL;
    PropertyAccessor accessor(profile.logger, &reporter);
    const HRESULT hr = accessor.getObjectProps({}, object, static_cast<ULONG>(tags.size()), tags.data(), values.data(),
                                               chain.get(), *transaction, truncate);
    if (result != nullptr) *result = hr;
    return values;
  }

  // Gives STATE_EMPTY when the cache has no answer for the id and STATE_NOT_FOUND when it knows
  // the id to be absent. The tag is built with type 0, so a test need not name the stored type.
  PropTransferFormat cached(USHORT id) {
    PropTransferFormat target;
    transaction->getStorage()->getPropertyValue(chain.get(), version, PROP_TAG(0, id), 0, false, target, false);
    return target;
  }

  void commitAndReopen() {
    transaction->commit();
    transaction = std::make_unique<DbTransaction>(profile.pool(true)->getDbConnection("SYNCHRONIZATOR"));
  }

  ObjectReadInfo object;
};

// The values of the round trip, kept alive for the writes.
struct Samples {
  // The texts lie on both sides of 255 units, the part that a property row keeps of a long text,
  // and the byte strings add the empty case. Both lists are complete before a pointer into them is
  // taken, as a growing vector could move its strings.
  Samples() {
    std::u16string t255(255, u'a'), t256(256, u'b'), t4096(4096, u'c');
    texts = {t255, t256, t4096, u"lone \xD800 surrogate"};
    for (std::size_t size : {0u, 255u, 256u, 4096u}) {
      std::string b(size, '\0');
      // The pattern contains zero bytes too: i = 73 gives 512, stored as 0, so a copy that stops
      // at a zero byte would show.
      for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>(i * 7 + 1);
      bytes.push_back(b);
    }
    // Each sample takes the next id: six single values, four byte strings, four texts and three
    // lists use 0x6100 to 0x6110.
    ULONG id = 0x6100;
    const auto add = [&](ULONG type, const std::function<void(_PV&)>& set) {
      SPropValue value = propOf(PROP_TAG(type, id++));
      set(value.Value);
      values.push_back(value);
    };
    add(PT_LONG, [](_PV& v) { v.l = -123456; });
    add(PT_I8, [](_PV& v) { v.li.QuadPart = 0x123456789ABCLL; });
    add(PT_DOUBLE, [](_PV& v) { v.dbl = 2.25; });
    add(PT_BOOLEAN, [](_PV& v) { v.b = 1; });
    add(PT_SYSTIME, [](_PV& v) { v.ft = {0x11223344, 0x01D00000}; });
    add(PT_CLSID, [this](_PV& v) { v.lpguid = &guid; });
    for (auto& b : bytes)
      add(PT_BINARY, [&b](_PV& v) { v.bin = {static_cast<ULONG>(b.size()), reinterpret_cast<BYTE*>(b.data())}; });
    for (auto& t : texts) add(PT_UNICODE, [&t](_PV& v) { v.lpszW = t.data(); });
    add(PT_MV_LONG, [this](_PV& v) { v.MVl = {3, longs}; });
    add(PT_MV_UNICODE, [this](_PV& v) {
      pointers = {texts[0].data(), texts[2].data()};
      v.MVszW = {2, pointers.data()};
    });
    add(PT_MV_BINARY, [this](_PV& v) {
      bins = {{static_cast<ULONG>(bytes[1].size()), reinterpret_cast<BYTE*>(bytes[1].data())},
              {static_cast<ULONG>(bytes[3].size()), reinterpret_cast<BYTE*>(bytes[3].data())}};
      v.MVbin = {2, bins.data()};
    });
    // What a reader gets back: the lone surrogate as the database stores it.
    expected = values;
    repaired = texts[3];
    // Position 5 is the surrogate, right behind the four letters and the blank; U+FFFD is the
    // Unicode replacement character.
    repaired[5] = 0xFFFD;
    for (auto& value : expected)
      if (value.Value.lpszW == texts[3].data()) value.Value.lpszW = repaired.data();
  }
  std::vector<SPropValue> tags() const { return values; }
  std::vector<ULONG> requested() const {
    std::vector<ULONG> out;
    for (const auto& value : values) out.push_back(value.ulPropTag);
    return out;
  }

  // The values point into the members of this object, so it has to stay where it was built: the
  // pointers of a copy would still lead into the first one.
  GUID guid = kSampleGuid;
  LONG longs[3] = {4, -5, 6};
  std::vector<std::u16string> texts;
  std::u16string repaired;
  std::vector<std::string> bytes;
  std::vector<LPWSTR> pointers;
  std::vector<SBinary> bins;
  std::vector<SPropValue> values;
  std::vector<SPropValue> expected;
};

TEST_F(AccessorTest, EveryTypeReadsBackTheSameWhereverItIsFound) {
  Samples samples;
  for (const SPropValue& value : samples.values) ASSERT_EQ(store(value), S_OK) << std::hex << value.ulPropTag;
  std::vector<std::string> expected;
  for (const SPropValue& value : samples.expected) expected.push_back(describe(value));
  const auto check = [&](const char* where) {
    SCOPED_TRACE(where);
    HRESULT hr = E_FAIL;
    const std::vector<SPropValue> values = read(samples.requested(), &hr);
    EXPECT_EQ(hr, S_OK);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(describe(values[i]), expected[i]);
  };
  check("the writing transaction's cache");
  // The switch is not tied to this transaction and has to be set back before the later checks. The
  // check uses EXPECT, so a difference found there does not end the test before that happens.
  DbCache::setCacheDisabled(true);
  check("the database, inside the writing transaction, cache off");
  DbCache::setCacheDisabled(false);
  commitAndReopen();
  // The order matters: the first read after the commit goes to the database and caches what it
  // finds, which the second read then gets.
  check("another transaction after the commit, from the database");
  check("another transaction after the commit, from the cache");
}

TEST_F(AccessorTest, ARolledBackWriteLeavesNothing) {
  SPropValue value = propOf(PROP_TAG(PT_LONG, 0x6200));
  value.Value.l = 9;
  // Commits the set-up first, so that the rollback takes back the value alone and the object
  // itself stays.
  commitAndReopen();
  ASSERT_EQ(store(value), S_OK);
  transaction->rollback();
  transaction = std::make_unique<DbTransaction>(profile.pool(true)->getDbConnection("SYNCHRONIZATOR"));
  HRESULT hr = S_OK;
  const auto values = read({value.ulPropTag}, &hr);
  EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(values[0].ulPropTag, PROP_TAG(PT_ERROR, 0x6200));
}

TEST_F(AccessorTest, AbsentAndTooLargeValuesAnswerPerProperty) {
  // Too long for a read that does not truncate: the 30000 units give E_OUTOFMEMORY in their own
  // entry, while the read as a whole returns just a warning.
  std::u16string huge(30000, u'h');
  SPropValue text = propOf(PROP_TAG(PT_UNICODE, 0x6300));
  text.Value.lpszW = huge.data();
  ASSERT_EQ(store(text, 0), S_OK);
  HRESULT hr = S_OK;
  const auto values = read({PROP_TAG(PT_LONG, 0x6301), text.ulPropTag, PROP_TAG(PT_OBJECT, 0x6302)}, &hr);
  EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(values[0].ulPropTag, PROP_TAG(PT_ERROR, 0x6301));
  EXPECT_EQ(values[0].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(values[1].ulPropTag, PROP_TAG(PT_ERROR, 0x6300));
  EXPECT_EQ(values[1].Value.err, E_OUTOFMEMORY);
  EXPECT_EQ(values[2].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(cached(0x6301).state, PropTransferFormat::STATE_NOT_FOUND);
  // An absent id is remembered, but a value refused for its size is not, so the cache gives no
  // answer for it.
  EXPECT_EQ(cached(0x6300).state, PropTransferFormat::STATE_EMPTY);
}

TEST_F(AccessorTest, RequestFormsAndEntriesLeftAlone) {
  char ansi[] = "gr\xFC\xDF";
  const std::u16string wide = codePageToUtf16(CP_ACP, ansi).value();
  std::u16string text = wide;
  SPropValue unicode = propOf(PROP_TAG(PT_UNICODE, 0x6400));
  unicode.Value.lpszW = text.data();
  ASSERT_EQ(store(unicode, 0), S_OK);
  LONG three[] = {10, 20, 30};
  SPropValue list = propOf(PROP_TAG(PT_MV_LONG, 0x6401));
  list.Value.MVl = {3, three};
  ASSERT_EQ(store(list, 0), S_OK);
  // Counted from 0: instance 2 of {10, 20, 30} is 30.
  object.mvInstanceIndex = 2;

  // Two positions ask for the same id: the one without a type gets the stored type, the other a
  // conversion to PT_STRING8.
  std::vector<ULONG> tags = {PROP_TAG(PT_UNSPECIFIED, 0x6400), PROP_TAG(PT_STRING8, 0x6400),
                             PROP_TAG(PT_MV_LONG | MV_INSTANCE, 0x6401), PR_NULL, PROP_TAG(PT_LONG, 0x6402)};
  std::vector<SPropValue> values(tags.size());
  for (auto& value : values) value.ulPropTag = PR_NULL;
  values[4].ulPropTag = PROP_TAG(PT_LONG, 0x7777);  // already filled: left as it is
  PropertyAccessor accessor(profile.logger, &reporter);
  // S_OK although 0x6402 was never stored: its entry was filled beforehand and is not looked up,
  // and a PR_NULL tag gives no error either.
  EXPECT_EQ(accessor.getObjectProps({}, object, static_cast<ULONG>(tags.size()), tags.data(), values.data(),
                                    chain.get(), *transaction, false),
            S_OK);
  EXPECT_EQ(values[0].ulPropTag, PROP_TAG(PT_UNICODE, 0x6400));
  EXPECT_EQ(std::u16string(values[0].Value.lpszW), wide);
  EXPECT_EQ(values[1].ulPropTag, PROP_TAG(PT_STRING8, 0x6400));
  EXPECT_STREQ(values[1].Value.lpszA, ansi);
  EXPECT_EQ(values[2].ulPropTag, tags[2]);  // one element, under the instance tag
  EXPECT_EQ(values[2].Value.l, 30);
  EXPECT_EQ(values[3].ulPropTag, PR_NULL);
  EXPECT_EQ(values[4].ulPropTag, PROP_TAG(PT_LONG, 0x7777));
}

TEST_F(AccessorTest, AReadCachesEveryMissSoTheNextNeedsNoStatement) {
  SPropValue number = propOf(PROP_TAG(PT_LONG, 0x6500));
  number.Value.l = 77;
  ASSERT_EQ(store(number, 0), S_OK);
  std::u16string subject = u"subject";
  SPropValue inlineText = propOf(PROP_TAG(PT_UNICODE, 0x0037));
  inlineText.Value.lpszW = subject.data();
  ASSERT_EQ(store(inlineText, 0), S_OK);
  const std::vector<ULONG> tags = {number.ulPropTag, inlineText.ulPropTag, PROP_TAG(PT_LONG, 0x6501)};
  // The writes left no answer in the cache, so the states found after the read come from the read.
  for (USHORT id : {0x6500, 0x0037, 0x6501}) EXPECT_EQ(cached(id).state, PropTransferFormat::STATE_EMPTY);
  read(tags);
  EXPECT_EQ(cached(0x6500).state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(cached(0x0037).state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(cached(0x6501).state, PropTransferFormat::STATE_NOT_FOUND);

  // The database no longer agrees, but the next read is answered by the cache alone.
  transaction->executeImmediate("delete from property where object_version = " + std::to_string(version));
  // The row of 0x6500 is gone, so the 77 can only come from the cache.
  const auto values = read(tags);
  EXPECT_EQ(values[0].Value.l, 77);
  EXPECT_EQ(std::u16string(values[1].Value.lpszW), subject);
}

TEST_F(AccessorTest, ABrokenRowIsADatabaseErrorOnClientReadsAndIsNotCached) {
  // A long text keeps its whole value in a blob of its own record; the row keeps the first
  // 255 units, without the marker.
  const std::string marker = "blob-of-the-broken-row";
  // The marker starts at unit 256, behind the 255 units that the row keeps, so the file has it
  // once, in the record of the blob.
  std::u16string longText(255, u'a');
  longText += utf::utf8ToUtf16(marker);
  SPropValue text = propOf(PROP_TAG(PT_UNICODE, 0x6900));
  text.Value.lpszW = longText.data();
  ASSERT_EQ(store(text, 0), S_OK);
  SPropValue number = propOf(PROP_TAG(PT_LONG, 0x6901));
  number.Value.l = 5;
  ASSERT_EQ(store(number, 0), S_OK);
  transaction->commit();
  transaction.reset();

  // A copy of the database whose blob record is lost, opened on pools of its own.
  const std::string damaged = (std::filesystem::path(profile.storePath).parent_path() / "damaged.fdb").string();
  std::filesystem::copy_file(profile.storePath, damaged);
  dropRecordHolding(damaged, marker);
  const auto pool = boost::make_shared<DbConnectionPool>(damaged, profile.logger);
  // Both roles read the same damage; they differ in whether the reader asks for database errors to
  // be reported, and so in the overall result.
  for (const char* role : {"CLIENT", "SYNCHRONIZATOR"}) {
    SCOPED_TRACE(role);
    const bool client = std::string(role) == "CLIENT";
    transaction = std::make_unique<DbTransaction>(pool->getDbConnection(role));
    object.reportDatabaseErrors = client;
    HRESULT hr = S_OK;
    const auto values = read({text.ulPropTag, number.ulPropTag}, &hr);
    EXPECT_EQ(hr, client ? VESK_W_DB_SQL_ERROR : MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(values[0].ulPropTag, PROP_TAG(PT_ERROR, 0x6900));
    EXPECT_EQ(values[0].Value.err, MAPI_E_NOT_FOUND);
    EXPECT_EQ(values[1].Value.l, 5);
    // A failed read does not prove the property absent, so nothing is cached and a later read has
    // to ask the database again.
    EXPECT_EQ(cached(0x6900).state, PropTransferFormat::STATE_EMPTY);
    EXPECT_EQ(cached(0x6901).state, PropTransferFormat::STATE_VALUE);
    // Ends the transaction before the next role begins and before the local pool goes out of
    // scope.
    transaction.reset();
  }
  // The engine's own refusal, logged as such for each read.
  int logged = 0;
  for (const auto& line : profile.logger->lines(logFacility::database))
    logged += line.text.find(L"corrupted or unreadable database?") != std::wstring::npos ? 1 : 0;
  // One line for each role, which also shows that the second read was not answered from the first.
  EXPECT_EQ(logged, 2);
}

TEST_F(AccessorTest, SingleStoredPropertyAndItsRefusals) {
  SPropValue number = propOf(PROP_TAG(PT_LONG, 0x6600));
  number.Value.l = 3;
  ASSERT_EQ(store(number), S_OK);
  PropertyAccessor accessor(profile.logger, &reporter);
  SPropValue value = propOf(PR_NULL);
  EXPECT_EQ(accessor.getSingleStoredProp(object, number.ulPropTag, value, chain.get(), *transaction, false), S_OK);
  EXPECT_EQ(value.Value.l, 3);
  // The call before filled the entry, so its tag is no longer PR_NULL and the same request is
  // refused.
  EXPECT_EQ(accessor.getSingleStoredProp(object, number.ulPropTag, value, chain.get(), *transaction, false),
            E_INVALIDARG);
  // A single read does not resolve the version, unlike getObjectProps(), and refuses 0.
  ObjectReadInfo unresolved = object;
  unresolved.object.version = 0;
  SPropValue empty = propOf(PR_NULL);
  EXPECT_EQ(accessor.getSingleStoredProp(unresolved, number.ulPropTag, empty, chain.get(), *transaction, false),
            E_INVALIDARG);
  // A whole read resolves the version first.
  object.object.version = 0;
  EXPECT_EQ(read({number.ulPropTag})[0].Value.l, 3);
  EXPECT_EQ(object.object.version, version);
}

TEST_F(AccessorTest, RowsDeletedOnAClientAreHiddenFromClientsOnly) {
  for (const char* role : {"SYNCHRONIZATOR", "CLIENT"}) {
    SCOPED_TRACE(role);
    version = 0;
    open(role);
    object.object.version = version;
    SPropValue number = propOf(PROP_TAG(PT_LONG, 0x6800));
    number.Value.l = 8;
    ASSERT_EQ(store(number, 0), S_OK);
    transaction->executeImmediate("update property set flags = 2 where object_version = " + std::to_string(version));
    const bool client = std::string(role) == "CLIENT";
    // Nothing is cleared between the two reads: the first fills the cache, so the flag has to
    // count for the cached value as well, or the second read would show the row to a client.
    for (const char* source : {"database", "cache"}) {
      SCOPED_TRACE(source);
      HRESULT hr = E_FAIL;
      const SPropValue value = read({number.ulPropTag}, &hr)[0];
      EXPECT_EQ(hr, client ? MAPI_W_ERRORS_RETURNED : S_OK);
      EXPECT_EQ(value.ulPropTag, client ? PROP_TAG(PT_ERROR, 0x6800) : number.ulPropTag);
    }
  }
}

// A computer whose value stays empty.
class EmptyComputer final : public PropertyComputer {
 public:
  USHORT getPropType() const noexcept override { return PT_LONG; }
  void computeFromRow(const SpecialStoragePtr&, const SqlClient::IRowPtr&, void*, ULONG, const ObjectReadInfo&, bool,
                      std::vector<ComputedPropValue>& results) const override {
    // Adds one result in its default state, with neither a value nor a reason for its absence.
    results.emplace_back();
  }
};

TEST_F(AccessorTest, AComputedValueLeftEmptyIsNotFound) {
  static const EmptyComputer computer;
  static const PropertyDescriptor table[] = {{PROP_TAG(PT_LONG, 0x6700), DESC_COMPUTED, &computer},
                                             {kDescriptorEnd, 0, nullptr}};
  const PropertySetTraits traits(table, nullptr, false);
  const ULONG tags[] = {PROP_TAG(PT_LONG, 0x6700)};
  SPropValue value = propOf(PR_NULL);
  PropertyAccessor accessor(profile.logger, &reporter);
  // Calls the step directly with one request, id 0x6700 at position 0, so that no other source can
  // answer for the computer.
  EXPECT_EQ(accessor.fillComputedProperties({}, object, tags, &value, chain.get(), traits, {{0x6700, {0}}},
                                            *transaction, false),
            MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(value.ulPropTag, PROP_TAG(PT_ERROR, 0x6700));
  EXPECT_EQ(value.Value.err, MAPI_E_NOT_FOUND);
}

TEST(PropertyAccessorMerge, FailuresThenDatabaseErrorsThenErrorsReturned) {
  struct Case {
    HRESULT accumulated, next, expected;
  };
  // Two failures give the later one, so E_FAIL and then MAPI_E_NOT_FOUND ends as MAPI_E_NOT_FOUND,
  // while a warning after E_FAIL leaves E_FAIL. The two warnings are tried in both orders, since
  // their rank and not their position decides.
  for (const Case c :
       {Case{S_OK, MAPI_W_ERRORS_RETURNED, MAPI_W_ERRORS_RETURNED},
        Case{VESK_W_DB_SQL_ERROR, MAPI_W_ERRORS_RETURNED, VESK_W_DB_SQL_ERROR},
        Case{MAPI_W_ERRORS_RETURNED, VESK_W_DB_SQL_ERROR, VESK_W_DB_SQL_ERROR},
        Case{E_FAIL, MAPI_E_NOT_FOUND, MAPI_E_NOT_FOUND}, Case{E_FAIL, VESK_W_DB_SQL_ERROR, E_FAIL},
        Case{MAPI_W_ERRORS_RETURNED, S_OK, MAPI_W_ERRORS_RETURNED}, Case{S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY}}) {
    EXPECT_EQ(PropertyAccessor::mergeResult(c.accumulated, c.next), c.expected)
        << std::hex << c.accumulated << " " << c.next;
  }
}

}  // namespace
