/*
 * Builds a small mail store in memory, writes it to a Firebird database as generated SQL, and
 * keeps the connection open so that statements can run against the same data. makeTestStore fills
 * a TestStore, whose find and children look objects up without SQL; the constructor of
 * RestrictionStoreDatabase turns the same objects into procedure calls and inserts. Objects are
 * written in list order and find their parent by looking up its row, so a parent must come before
 * its children. exec and prepare share one open transaction, which the destructor ends before it
 * disconnects.
 */
#pragma once
// Test support for the restriction translation: a small store with an in-memory copy.
//
// The store, made from the image and filled through the store's property procedures,
// holds two folders, messages with values of every stored type (short and long strings
// and binaries, multi-valued lists, named ids, absent properties, text that tries to
// break out of SQL and regular expressions), read and unread messages, sids, the marker
// property, attachments, recipients and the table "search_hits". TestStore describes
// it; RestrictionStoreDatabase writes it and runs conditions against it.
//
// Object ids are 15 zero bytes and one last byte; the tests name objects by that byte.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbserver/db/testing/StoreDatabase.h"
#include "platform/mapi/MapiConstants.h"

namespace vesk::testing {

// `kind` says which member holds the value and, in write, which store procedure takes it.
// Booleans, times, currency and 64-bit integers travel as Number, a class id as Bytes.
struct TestValue {
  enum Kind { Number, Real, Text, Bytes } kind = Number;
  std::int64_t number = 0;
  double real = 0;
  // May contain NUL bytes, so a literal with one needs its length given, as std::string("'%_\0--",
  // 6) does; otherwise the value would end at the NUL.
  std::string bytes;  // UTF-8 text or binary

  static TestValue num(std::int64_t v) { return {Number, v, 0, {}}; }
  static TestValue dbl(double v) { return {Real, 0, v, {}}; }
  static TestValue str(std::string v) { return {Text, 0, 0, std::move(v)}; }
  static TestValue bin(std::string v) { return {Bytes, 0, 0, std::move(v)}; }
};

// A recipient row: its columns by tag ("X%08x" of the tag).
struct TestRecipient {
  // Written to the column X30000003, apart from the tagged columns.
  std::int64_t rowId = 0;
  std::map<ULONG, TestValue> columns;
};

struct TestObject {
  unsigned char id = 0;
  // Messages and attachments are placed by this id; write puts folders under id 0x02 whatever
  // stands here.
  unsigned char parent = 0;  // 0: the store's root
  // Goes into the object_type column as it stands. Compare the text, as children does, not the
  // pointer.
  const char* type = "me";   // "fo", "me", "at"
  std::string displayName;   // folders
  // An empty value is written as SQL null, not as 0.
  std::optional<std::int64_t> deliveryTime;
  // Stored values by tag as stored (PT_UNICODE for text; MV_FLAG for lists).
  std::map<ULONG, std::vector<TestValue>> props;
  std::vector<TestRecipient> recipients;
  bool changed = false;  // a local change not yet synchronized (new)
};

// The rows of "search_hits": {cond, object}.
struct TestHit {
  int cond;
  unsigned char object;
};

// Sets byte 15 of the raw memory, so the result equals testIdBytes byte for byte, whatever the
// layout of the GUID's fields.
inline GUID testGuid(unsigned char last) {
  GUID guid{};
  reinterpret_cast<unsigned char*>(&guid)[15] = last;
  return guid;
}

// The 16 bytes as the char(16) octets columns hold them: 0xB1 gives 15 zero bytes and then B1.
inline std::string testIdBytes(unsigned char last) { return std::string(15, '\0') + static_cast<char>(last); }

// The search folder of the hits.
inline constexpr unsigned char kSearchFolder = 0xE1;

// Tags of the test store's own properties.
inline constexpr ULONG kTagText = PROP_TAG(PT_UNICODE, 0x6700);
inline constexpr ULONG kTagBinary = PROP_TAG(PT_BINARY, 0x6701);
inline constexpr ULONG kTagLong = PROP_TAG(PT_LONG, 0x6702);
inline constexpr ULONG kTagShort = PROP_TAG(PT_I2, 0x6703);
inline constexpr ULONG kTagBool = PROP_TAG(PT_BOOLEAN, 0x6704);
inline constexpr ULONG kTagDouble = PROP_TAG(PT_DOUBLE, 0x6705);
inline constexpr ULONG kTagTime = PROP_TAG(PT_SYSTIME, 0x6706);
// 0xB1 stores 2^40 here, a value that does not fit in 32 bits.
inline constexpr ULONG kTagI8 = PROP_TAG(PT_I8, 0x6707);
inline constexpr ULONG kTagClsid = PROP_TAG(PT_CLSID, 0x6708);
inline constexpr ULONG kTagCurrency = PROP_TAG(PT_CURRENCY, 0x6709);
// The type part of a list tag includes MV_FLAG, so write stores 0x1003 (4099) as the type of this
// one, not 3.
inline constexpr ULONG kTagMvLong = PROP_TAG(PT_MV_LONG, 0x670A);
inline constexpr ULONG kTagMvText = PROP_TAG(PT_MV_UNICODE, 0x670B);
inline constexpr ULONG kTagFloat = PROP_TAG(PT_R4, 0x670C);
// A partner for kTagLong when two properties are compared: equal in 0xB1 (7 and 7), different in
// 0xB2 (8 and 9), absent in the other messages.
inline constexpr ULONG kTagOtherLong = PROP_TAG(PT_LONG, 0x670D);
// Lies in the named range, which starts at 0x8000; as the signed 16-bit id that write stores it
// becomes -32763.
inline constexpr ULONG kTagNamed = PROP_TAG(PT_LONG, 0x8005);
inline constexpr ULONG kTagSubject = PROP_TAG(PT_UNICODE, 0x0037);
inline constexpr ULONG kTagBody = PROP_TAG(PT_UNICODE, 0x1000);
inline constexpr ULONG kTagMessageFlags = PROP_TAG(PT_LONG, 0x0E07);
// write looks for this tag before it looks at the value's kind and uses the sid procedure for it.
inline constexpr ULONG kTagSid = PROP_TAG(PT_BINARY, 0xAF00);
inline constexpr ULONG kTagMarker = PROP_TAG(PT_LONG, 0xAF0F);
inline constexpr ULONG kTagAttachName = PROP_TAG(PT_UNICODE, 0x3707);
inline constexpr ULONG kTagAttachNum = PROP_TAG(PT_LONG, 0x0E21);

struct TestStore {
  std::vector<TestObject> objects;
  std::vector<TestHit> hits;

  // Returns nullptr for an unknown id. The pointer leads into `objects` and holds only until that
  // vector changes.
  const TestObject* find(unsigned char id) const {
    for (const TestObject& object : objects)
      if (object.id == id) return &object;
    return nullptr;
  }
  // Keeps the order of `objects`. The parent itself is not looked up, so an unknown parent gives
  // an empty result, just like one without children.
  std::vector<const TestObject*> children(unsigned char parent, const char* type) const {
    std::vector<const TestObject*> result;
    for (const TestObject& object : objects)
      if (object.parent == parent && std::string(object.type) == type) result.push_back(&object);
    return result;
  }
};

// The test store's content.
inline TestStore makeTestStore() {
  using V = TestValue;
  TestStore store;
  // Mixes a single quote, an SQL comment mark, the LIKE wildcards, regular expression operators
  // and the \E and \Q marks. Text merely wrapped in \Q...\E would leave its quoting early, at the
  // \E inside.
  const std::string hostile = "it's -- 50% \\E x_y .*+?()[]{}|^$ \\Q";
  // 300 + 9 = 309 characters, over the limit of 255, so it is stored as a long value. The tail
  // lies beyond character 255, so a match on it needs the whole text.
  const std::string longText = std::string(300, 'L') + " tail end";
  // 4 + 290 + 6 = 300 characters, so this subject is stored as a long value too.
  const std::string longSubject = "Re: " + std::string(290, 's') + " final";
  // The order is the order of writing: folders, then messages, then attachments. 0xB5 has no
  // properties at all but does have an attachment, 0xC4, which has none either; 0xB4 is the one
  // object marked as changed.
  store.objects = {
      {0xA1, 0, "fo", "Inbox", {}, {}, {}},
      {0xA2, 0, "fo", "Sent Items", {}, {}, {}},
      {0xB1,
       0xA1,
       "me",
       {},
       5000,
       {{kTagSubject, {V::str("Hello World")}},
        {kTagText, {V::str("short text")}},
        {kTagBinary, {V::bin(std::string("\x01\x02\xFF", 3))}},
        {kTagLong, {V::num(7)}},
        {kTagOtherLong, {V::num(7)}},
        {kTagShort, {V::num(-3)}},
        {kTagBool, {V::num(1)}},
        {kTagDouble, {V::dbl(2.5)}},
        {kTagFloat, {V::dbl(0.5)}},
        {kTagTime, {V::num(1000)}},
        {kTagI8, {V::num(std::int64_t{1} << 40)}},
        {kTagClsid, {V::bin(std::string(15, '\x11') + "\x22")}},
        {kTagCurrency, {V::num(500)}},
        {kTagMvLong, {V::num(7), V::num(9)}},
        {kTagMvText, {V::str("red"), V::str("car")}},
        {kTagNamed, {V::num(55)}},
        {kTagMessageFlags, {V::num(1)}},
        {kTagBody, {V::str("the red car is fast")}},
        {kTagSid, {V::bin("SID-1")}},
        {kTagMarker, {V::num(1)}}},
       {{0, {{0x3001001F, V::str("Ann")}, {0x3003001F, V::str("ann@example.com")}, {0x0C150003, V::num(1)}}},
        {1, {{0x3001001F, V::str("Bob")}, {0x3003001F, V::str("bob@example.org")}, {0x0C150003, V::num(2)}}}}},
      {0xB2,
       0xA1,
       "me",
       {},
       {},
       {{kTagSubject, {V::str(longSubject)}},
        {kTagText, {V::str(longText)}},
        {kTagBinary, {V::bin(std::string(300, '\x07'))}},
        {kTagLong, {V::num(8)}},
        {kTagOtherLong, {V::num(9)}},
        {kTagBool, {V::num(0)}},
        {kTagDouble, {V::dbl(-1.0)}},
        {kTagMvLong, {V::num(8)}},
        {kTagMessageFlags, {V::num(0)}},
        {kTagBody,
         {V::str("Gr\xC3\xBC\xC3\x9F"
                 "e aus K\xC3\xB6ln")}},
        {kTagSid, {V::bin("SID-2")}}},
       {{0, {{0x3001001F, V::str("Carl")}, {0x3003001F, V::str("carl@example.com")}, {0x0C150003, V::num(1)}}}}},
      {0xB3,
       0xA2,
       "me",
       {},
       7000,
       {{kTagSubject, {V::str("gamma 100% _done_")}},
        {kTagText,
         {V::str("Gr\xC3\xBC\xC3\x9F"
                 "e")}},
        {kTagLong, {V::num(100)}},
        {kTagMvLong,
         {V::num(1), V::num(2), V::num(3), V::num(4), V::num(5), V::num(6), V::num(7), V::num(8), V::num(9),
          V::num(10)}},
        {kTagMvText, {V::str("blue")}},
        {kTagBody, {V::str("redcar")}},
        {kTagMarker, {V::num(1)}}},
       {}},
      {0xB4,
       0xA2,
       "me",
       {},
       {},
       {{kTagSubject, {V::str(hostile)}},
        {kTagText, {V::str(hostile)}},
        {kTagBinary, {V::bin(std::string("'%_\0--", 6))}},
        {kTagLong, {V::num(0)}},
        {kTagMessageFlags, {V::num(1)}},
        {kTagBody, {V::str("red  cars " + hostile)}}},
       {},
       true},
      {0xB5, 0xA1, "me", {}, {}, {}, {}},
      {0xC1, 0xB1, "at", {}, {}, {{kTagAttachName, {V::str("report.txt")}}, {kTagAttachNum, {V::num(0)}}}, {}},
      {0xC2, 0xB1, "at", {}, {}, {{kTagAttachName, {V::str("photo.jpg")}}, {kTagAttachNum, {V::num(1)}}}, {}},
      {0xC3, 0xB2, "at", {}, {}, {{kTagAttachName, {V::str("notes.txt")}}}, {}},
      {0xC4, 0xB5, "at", {}, {}, {}, {}},
  };
  // Cond 0 has two hits, the higher id first, so list order and id order differ; cond 1 has one.
  store.hits = {{0, 0xB3}, {0, 0xB2}, {1, 0xB1}};
  return store;
}

// The test store in a database of its own, in one transaction that is rolled back.
class RestrictionStoreDatabase {
 public:
  // The constructor copies everything it needs from `store` into SQL text and keeps no reference
  // to it.
  explicit RestrictionStoreDatabase(const TestStore& store, const char* name = "restrictions.fdb")
      : database_(connectStore(storeDatabase(name), "CLIENT")), transaction_(startTransaction(database_)) {
    // Has to run before the objects are written: id 0x02, passed here, is what write gives as the
    // parent of the folders.
    exec("execute procedure CREATE_STORE(" + idLiteral(0x01) + ", 7, " + idLiteral(0x02) + ", " + idLiteral(0x03) +
         ", " + idLiteral(0x04) + ", " + idLiteral(0x05) + ", 'owner@example.com', " + idLiteral(0x06) + ", 1)");
    for (const TestObject& object : store.objects) write(object);
    exec(
        "create table search_hits (folder_id char(16) character set octets not null, cond smallint not null, "
        "object_id char(16) character set octets not null)");
    // Firebird lets a new table be filled only after the transaction that created it is committed.
    // The commit keeps the objects as well, so the destructor's rollback undoes just what comes
    // after this point.
    transaction_->Commit();
    transaction_->Start();
    for (const TestHit& hit : store.hits)
      exec("insert into search_hits (folder_id, cond, object_id) values (" + idLiteral(kSearchFolder) + ", " +
           std::to_string(hit.cond) + ", " + idLiteral(hit.object) + ")");
  }

  ~RestrictionStoreDatabase() {
    // The open transaction has to end before the connection is closed.
    transaction_->Rollback();
    database_->Disconnect();
  }

  void exec(const std::string& sql) { SqlClient::StatementFactory(database_, transaction_, sql)->Execute(); }

  // The statement is not run here. It belongs to the open transaction, so it sees the search hits
  // although they are not committed.
  SqlClient::IStatementPtr prepare(const std::string& sql) {
    return SqlClient::StatementFactory(database_, transaction_, sql);
  }

  static std::string idLiteral(unsigned char last) { return bytesLiteral(testIdBytes(last)); }
  // Gives an SQL expression, not a number: versions come from a generator in the database and are
  // not known here. For an id without a row it yields null.
  static std::string versionOf(unsigned char last) {
    return "(select object_version from object where id = " + idLiteral(last) + ")";
  }

 private:
  static std::string bytesLiteral(const std::string& bytes) {
    static const char* const kDigits = "0123456789ABCDEF";
    std::string out = "x'";
    // Reading unsigned keeps both digit indexes within 0 to 15; a signed 0xFF would shift to -1.
    // The bytes 01 02 FF become x'0102FF'.
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out + "'";
  }
  static std::string textLiteral(const std::string& text) {
    std::string out = "'";
    // A quote is doubled, so it's becomes 'it''s'; every other character passes through unchanged.
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }

  void write(const TestObject& object) {
    if (std::string(object.type) == "fo") {
      exec("execute procedure CREATE_FOLDER(" + idLiteral(object.id) + ", " + idLiteral(0x02) + ", " +
           textLiteral(object.displayName) + ", 1, 'F')");
      // A folder ends here: its properties, recipients, delivery time and `changed` are not
      // written.
      return;
    }
    // The select reads the parent's row, so the plain object_version in it becomes the new row's
    // parent_version, while the new version comes from the generator. Without a parent row,
    // nothing is inserted and no error is raised.
    exec(std::string(
             "insert into object (object_version, id, object_type, parent_version, is_visible, delivery_time) ") +
         "select gen_id(GEN_OBJECT_VERSION, 1), " + idLiteral(object.id) + ", '" + object.type + "', object_version, " +
         "'T', " + (object.deliveryTime ? std::to_string(*object.deliveryTime) : "null") +
         " from object where id = " + idLiteral(object.parent));
    const std::string version = versionOf(object.id);
    for (const auto& [tag, values] : object.props) {
      // Ids are stored as signed 16-bit numbers: 0x8005 becomes -32763, while 0x6700 stays 26368.
      const int id = static_cast<std::int16_t>(PROP_ID(tag));
      const std::string type = std::to_string(PROP_TYPE(tag));
      // The index is stored as the position in the list: {7, 9} gives rows 0 and 1, a single value
      // row 0.
      for (std::size_t i = 0; i < values.size(); ++i) {
        const TestValue& value = values[i];
        const std::string head = version + ", " + std::to_string(id) + ", " + type + ", " + std::to_string(i) + ", ";
        // Tested before the kind, because a sid is held as Bytes and would otherwise go to the
        // binary procedures. Its procedure takes no id, type or position.
        if (tag == kTagSid) {
          exec("execute procedure CREATE_SID_PROPERTY(" + version + ", " + bytesLiteral(value.bytes) + ")");
        } else if (value.kind == TestValue::Number) {
          exec("execute procedure CREATE_NUMERIC_PROPERTY(" + head + std::to_string(value.number) + ")");
        } else if (value.kind == TestValue::Real) {
          // std::to_string writes six decimals (2.5 becomes 2.500000), so test values must not
          // need more.
          exec("execute procedure CREATE_REAL_PROPERTY(" + head + std::to_string(value.real) + ")");
        } else if (value.kind == TestValue::Text) {
          if (isLongText(value.bytes))
            exec("execute procedure CREATE_LONG_STRING_PROPERTY(" + head + "null, " + textLiteral(value.bytes) + ")");
          else
            exec("execute procedure CREATE_STRING_PROPERTY(" + head + textLiteral(value.bytes) + ")");
        } else if (value.bytes.size() > 255) {
          // The limit counts bytes here, not characters: the 300-byte value of 0xB2 is stored as a
          // long one.
          exec("execute procedure CREATE_LONG_BINARY_PROPERTY(" + head + bytesLiteral(value.bytes) + ")");
        } else {
          exec("execute procedure CREATE_BINARY_PROPERTY(" + head + bytesLiteral(value.bytes) + ")");
        }
      }
    }
    for (const TestRecipient& recipient : object.recipients) {
      // The two lists grow in step, so that the nth value belongs to the nth column.
      std::string columns = "object_version, X30000003";
      std::string values = version + ", " + std::to_string(recipient.rowId);
      for (const auto& [tag, value] : recipient.columns) {
        // X, eight digits and the NUL take 10 bytes. 0x3001001F gives X3001001f; Firebird folds
        // unquoted names to upper case, so the small letters do no harm.
        char name[16];
        std::snprintf(name, sizeof name, "X%08x", tag);
        columns += std::string(", ") + name;
        values += ", " + (value.kind == TestValue::Number ? std::to_string(value.number)
                          : value.kind == TestValue::Text ? textLiteral(value.bytes)
                                                          : bytesLiteral(value.bytes));
      }
      exec("insert into recipient (" + columns + ") values (" + values + ")");
    }
    // Written as the synchronizator writes: unchanged unless the object says otherwise.
    exec(std::string("update object set is_new = '") + (object.changed ? "T" : "F") +
         "', has_moved = 0, props_changed = 0, nested_changed = 'F' where id = " + idLiteral(object.id));
  }

 public:
  // Text over the short column's 255 characters is stored as a long value.
  static bool isLongText(const std::string& text) {
    // Counts UTF-8 characters by passing over continuation bytes (10xxxxxx): "Grüße" has 7 bytes
    // but counts as 5. A text of exactly 255 characters is still short.
    std::size_t chars = 0;
    for (unsigned char c : text)
      if ((c & 0xC0) != 0x80) ++chars;
    return chars > 255;
  }

 private:
  // Must stay declared before transaction_: members are initialized in this order, and the
  // transaction is started on the database.
  SqlClient::IDatabasePtr database_;
  SqlClient::ITransactionPtr transaction_;
};

}  // namespace vesk::testing
