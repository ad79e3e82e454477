// Restrictions translated into conditions and run by the engine on the test store: each
// query returns exactly the rows the in-memory evaluator finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "common/ILogger.h"
#include "comsupport/EntryId.h"
#include "comsupport/InstanceKey.h"
#include "dbserver/query/ConditionRoot.h"
#include "dbserver/query/FullTextQuery.h"
#include "dbserver/query/RestrictionProcessor.h"
#include "dbserver/query/RestrictionProcessorOwner.h"
#include "dbserver/query/RestrictionText.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/query/testing/RestrictionEvaluator.h"
#include "dbserver/query/testing/RestrictionStore.h"
#include "dbserver/query/testing/SilentLogger.h"
#include "dbserver/search/FtsQueryHelper.h"
#include "dbserver/search/IndexedFieldsHelper.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "dbserver/search/testing/FakeIndexedObject.h"
#include "dbserver/search/testing/IndexTableFixture.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

using namespace vesk::testing;
using F = SqlAstFactory;
using Ids = std::set<std::int64_t>;

// Each tag holds the property id in its upper 16 bits and the type in the lower 16: 0x0E12000D is
// id 0x0E12 with type 0x000D, PT_OBJECT.
constexpr ULONG kRecipients = 0x0E12000D;
constexpr ULONG kAttachments = 0x0E13000D;
constexpr ULONG kDisplayName = 0x3001001F;
constexpr ULONG kEmail = 0x3003001F;
constexpr ULONG kRecipientType = 0x0C150003;
constexpr ULONG kParentDisplay = 0x0E05001F;
constexpr ULONG kParentEntryId = 0x0E090102;
constexpr ULONG kObjectType = 0x0FFE0003;
constexpr ULONG kAccess = 0x0FF40003;
constexpr ULONG kDeliveryTime = 0x0E060040;
constexpr ULONG kRowType = 0x0FF50003;
constexpr ULONG kIgnoreCase = FL_IGNORECASE;

// The query's view of the running search and the full-text index, set per test.
class TestOwner : public RestrictionProcessorOwner {
 public:
  // The narrower return type is allowed because ServerSearchConditions implements the interface
  // and is fully declared here.
  const ServerSearchConditions* getServerSearchConditions() const override { return criteria; }
  // An empty set is given out as null, which is the interface's way to say that no absent ids are
  // known.
  const std::set<std::uint16_t>* getAbsentPropIds() const override { return absent.empty() ? nullptr : &absent; }
  std::string getMvInstanceAlias() const override { return mvAlias; }
  const FullTextQuery* getFullTextQuery() const override { return fullText; }

  // A plain pointer that the owner does not free, like fullText below. A test points it at a local
  // of its own, which has to live until the last translation.
  const ServerSearchConditions* criteria = nullptr;
  std::set<std::uint16_t> absent;
  std::string mvAlias;
  const FullTextQuery* fullText = nullptr;
};

// Compares two answers over one TestStore: the rows SQL returns from database_, which is made from
// store_, and the rows RestrictionEvaluator finds in store_ directly. A test builds trees with b,
// sets owner to the situation it wants and calls run or expectAll. Each statement is left in
// lastSql, so a failing comparison can print it.
class RestrictionProcessorTest : public ::testing::Test {
 protected:
  RestrictionProcessorTest() : store_(makeTestStore()), database_(std::make_unique<RestrictionStoreDatabase>(store_)) {}

  // The joins get their numbers through counter, so a test that sets it back to 0 sees p000 as the
  // first property alias again.
  JoinerPtr messages() {
    return SqlTableJoiner::create(2, "object_visible_view", "o", "object_version", "object_visible_view o", &counter);
  }

  // The processor stays in the fixture so that a test can question it afterwards, as with
  // getCountLimit; the next translation replaces it. The logger passed is null, which the
  // processor has to accept.
  ConditionPtr translate(const JoinerPtr& joiner, const SRestriction& restriction, std::int32_t kind = 2,
                         bool fullTextMode = false) {
    processor = createRestrictionProcessor(&owner, nullptr, joiner, kind, fullTextMode);
    return processor->processRestriction(restriction, false);
  }

  // "SELECT o.id FROM" the joins " WHERE " the condition, for the messages. A second
  // translation, optimised, must select the same.
  Ids run(const SRestriction& restriction, bool fullTextMode = false, const char* table = "object_visible_view") {
    const auto query = [&](bool optimize) {
      // Each pass needs a joiner of its own, because translating a restriction adds joins to the
      // joiner it is given.
      const JoinerPtr joiner =
          SqlTableJoiner::create(2, table, "o", "object_version", std::string(table) + " o", &counter);
      // This has to run before select, which writes the joins out: by then the joiner must hold
      // every join the condition refers to.
      const ConditionPtr condition = translate(joiner, restriction, 2, fullTextMode);
      // The extra object_type condition keeps the result to messages. It is the right side of the
      // AND, so its parameter follows those of the restriction.
      return select("SELECT o.id FROM ", joiner,
                    F::createAndNode(
                        condition, F::createEqualsNode(F::createColumnRef("o", "object_type"), textParam("me"), false)),
                    true, optimize);
    };
    return rawAndOptimized(query);
  }

  // The recipient table of one message: its rows' ids.
  Ids runRecipients(const SRestriction& restriction, unsigned char owner) {
    // Rows are named by their X30000003 column instead of an id. The owning message is fixed by a
    // raw condition on o.object_version, passed as the text of a column reference with an empty
    // alias.
    const auto query = [&](bool optimize) {
      const JoinerPtr joiner = SqlTableJoiner::create(6, "recipient", "o", "object_version", "recipient o", &counter);
      const ConditionPtr condition = translate(joiner, restriction, 6);
      return select(
          "SELECT o.X30000003 FROM ", joiner,
          F::createAndNode(condition, F::createLeafNode(F::createColumnRef(
                                          "", "o.object_version = " + RestrictionStoreDatabase::versionOf(owner)))),
          false, optimize);
    };
    return rawAndOptimized(query);
  }

  // The raw query's ids, once the optimised query gave the same; lastSql is the raw one.
  template <class Query>
  Ids rawAndOptimized(const Query& query) {
    // The optimised query runs first so that lastSql ends up with the raw text, which callers
    // print and search.
    const Ids optimized = query(true);
    const std::string optimizedSql = lastSql;
    const Ids raw = query(false);
    EXPECT_EQ(optimized, raw) << "optimised\n" << lastSql << "\n" << optimizedSql;
    return raw;
  }

  // Writes head, joins and WHERE clause in that order and runs the statement. Optimising comes
  // before the text and the parameters are taken, so that both describe the same tree.
  Ids select(const std::string& head, const JoinerPtr& joiner, const ConditionPtr& condition, bool ids, bool optimize) {
    ConditionRoot root;
    root.setCondition(joiner, condition);
    if (optimize) root.optimize(logger);
    std::string sql = head;
    joiner->appendJoinsSql(sql);
    root.appendWhereClause(sql);
    lastSql = sql;
    auto statement = database_->prepare(sql);
    // Placeholders are numbered by their place in the text. The joins stand before the WHERE
    // clause, so their parameters take the first numbers and the condition's parameters continue
    // from the number returned.
    const int next = root.bindWhereParams(*statement, joiner->bindJoinParams(*statement, 1));
    // next is one past the last number bound: three placeholders leave it at 4. A different count
    // means that text and bound values have drifted apart. At 1 nothing was bound and the check is
    // skipped.
    if (next > 1) {
      EXPECT_EQ(next, statement->Parameters() + 1) << sql;
    }
    statement->Execute();
    Ids result;
    while (statement->Fetch()) {
      if (ids) {
        std::string id;
        statement->Get(1, id);
        // Test objects are told apart by the last byte of their id. Without the cast a signed char
        // would turn 0xB1 into -79, which no expected set holds.
        result.insert(static_cast<unsigned char>(id.back()));
      } else {
        std::int64_t row = 0;
        statement->Get(1, row);
        result.insert(row);
      }
    }
    return result;
  }

  static QueryParam textParam(const char* text) {
    QueryParam param;
    param.setString(text, 0);
    return param;
  }

  // Kind 2 makes the evaluator look at the same kind of rows as run does.
  Ids expected(const SRestriction& restriction) const {
    return RestrictionEvaluator(store_, 2).matchingIds(restriction);
  }

  // Each restriction and its NOT return the evaluator's ids.
  void expectAll(const std::vector<std::pair<std::string, SRestriction*>>& table, bool withNot = true) {
    for (const auto& [name, restriction] : table) {
      // The negated form is what exposes SQL's third truth value. A comparison with a missing
      // property is unknown, and NOT unknown still drops the row, so a translation can be right
      // for the plain form and wrong for its NOT.
      std::vector<SRestriction*> forms = {restriction};
      if (withNot) forms.push_back(b.notOf(restriction));
      for (SRestriction* form : forms) {
        const std::string label = (form == restriction ? "" : "NOT ") + name;
        // A translation or statement that throws is recorded under its label, and the remaining
        // entries still run.
        try {
          EXPECT_EQ(run(*form), expected(*form)) << label << "\n" << lastSql;
        } catch (const std::exception& error) {
          ADD_FAILURE() << label << ": " << error.what() << "\n" << lastSql;
        }
      }
    }
  }

  // The order of the members matters: store_ has to exist before the constructor makes database_
  // from it, and processor, declared after owner, is destroyed before the owner it points to.
  TestStore store_;
  std::unique_ptr<RestrictionStoreDatabase> database_;
  RestrictionBuilder b;
  TestOwner owner;
  std::uint32_t counter = 0;
  RestrictionProcessorPtr processor;
  SilentLogger logger;
  std::string lastSql;
};

// Only the object part varies with id; the store part is testGuid(0x01) for each entry id made
// here.
std::string entryIdOf(unsigned char id, _ObjectType kind) {
  return EntryId::fromComponents(testGuid(0x01), kind, testGuid(id)).bytes();
}

// Puts each scalar type under the relational operators. An ordered value gives six restrictions;
// with their NOT forms, each run raw and optimised, that makes 24 queries. An unordered value
// gives two restrictions and 8 queries.
TEST_F(RestrictionProcessorTest, EveryTypeAndOperatorMatchesTheEvaluator) {
  std::vector<std::pair<std::string, SRestriction*>> table;
  struct Scalar {
    const char* name;
    // A function, so that each restriction gets a fresh value instead of sharing one structure
    // with the others.
    std::function<SPropValue*()> value;
    // False limits the value to RELOP_EQ and RELOP_NE, the last two operators of the loop below.
    bool ordered;
  };
  const std::vector<Scalar> scalars = {
      {"long 7", [&] { return b.num(kTagLong, 7); }, true},
      {"long 8", [&] { return b.num(kTagLong, 8); }, true},
      {"i2 -3", [&] { return b.num(kTagShort, -3); }, true},
      {"bool 1", [&] { return b.num(kTagBool, 1); }, false},
      {"bool 0", [&] { return b.num(kTagBool, 0); }, false},
      {"double 2.5", [&] { return b.real(kTagDouble, 2.5); }, true},
      {"float 0.5", [&] { return b.real(kTagFloat, 0.5); }, true},
      {"systime 1000", [&] { return b.num(kTagTime, 1000); }, true},
      {"i8 2^40", [&] { return b.num(kTagI8, std::int64_t{1} << 40); }, true},
      {"currency 500", [&] { return b.num(kTagCurrency, 500); }, true},
      {"named 55", [&] { return b.num(kTagNamed, 55); }, true},
      {"clsid",
       [&] {
         // The bytes are copied in memory order, which avoids the mixed byte order of the GUID's
         // integer fields: fifteen times 0x11, then 0x22.
         return b.guid(kTagClsid, [] {
           GUID g;
           std::memcpy(&g, (std::string(15, '\x11') + "\x22").data(), 16);
           return g;
         }());
       },
       true},
      {"binary", [&] { return b.bin(kTagBinary, std::string("\x01\x02\xFF", 3)); }, true},
      {"long binary", [&] { return b.bin(kTagBinary, std::string(300, '\x07')); }, false},
      {"sid", [&] { return b.bin(kTagSid, "SID-2"); }, false},
      {"text", [&] { return b.str(kTagText, "SHORT TEXT"); }, false},
      {"text m", [&] { return b.str(kTagText, "m"); }, true},
      {"text wildcard", [&] { return b.str(kTagText, "gr%"); }, false},
      {"text one char", [&] { return b.str(kTagText, "short_text"); }, false},
      {"ansi text",
       [&] {
         // The literal is split before the E because a hex escape takes every hex digit that
         // follows: \x9F and E written together would be read as \x9FE. The id 0x6700 is that of
         // kTagText, so the ANSI form asks for the same property.
         return b.str(PROP_TAG(PT_STRING8, 0x6700),
                      "GR\xC3\x9C\xC3\x9F"
                      "E");
       },
       false},
      {"long text", [&] { return b.str(kTagText, std::string(300, 'l') + " TAIL END"); }, false},
      {"subject", [&] { return b.str(kTagSubject, "hello world"); }, false},
      {"subject %", [&] { return b.str(kTagSubject, "gamma 100%"); }, false},
      {"long subject", [&] { return b.str(kTagSubject, "Re: " + std::string(290, 's') + " final"); }, false},
      {"message flags", [&] { return b.num(kTagMessageFlags, 1); }, true},
  };
  for (const Scalar& scalar : scalars)
    for (ULONG relop = RELOP_LT; relop <= RELOP_NE; ++relop)
      if (scalar.ordered || relop >= RELOP_EQ) {
        // The restriction takes its tag from the value itself, since a property restriction whose
        // two types differ is refused.
        SPropValue* value = scalar.value();
        table.emplace_back(std::string(scalar.name) + " relop " + std::to_string(relop),
                           b.prop(relop, value->ulPropTag, value));
      }
  expectAll(table);
}

// Covers the property restrictions that are not one comparison with one stored value: lists,
// instance keys, entry ids and computed tags, followed by existence tests.
TEST_F(RestrictionProcessorTest, MultiValuedListsInstanceKeysAndComputedTags) {
  std::vector<std::pair<std::string, SRestriction*>> table;
  // The list of ten is the longest one accepted (kMaxMvValues); FailuresCarryTheirCodeAndText
  // shows eleven being refused.
  std::vector<std::vector<LONG>> lists = {{8}, {7}, {7, 9}, {7, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3}};
  for (const auto& list : lists)
    for (ULONG relop = RELOP_LT; relop <= RELOP_NE; ++relop)
      table.emplace_back("mv list of " + std::to_string(list.size()) + " relop " + std::to_string(relop),
                         b.prop(relop, kTagMvLong, b.mvLong(kTagMvLong, list)));
  table.emplace_back("mv text", b.prop(RELOP_EQ, kTagMvText, b.mvText(kTagMvText, {"red", "car"})));
  table.emplace_back("mv text differs", b.prop(RELOP_NE, kTagMvText, b.mvText(kTagMvText, {"blue"})));

  // The key carries the object's id and the index of an expanded value. The index is 0 and
  // owner.mvAlias is empty, as no multi-valued column is expanded here.
  const std::string key = InstanceKey(testGuid(0xB2), 0).toBytes();
  table.emplace_back("instance key =", b.prop(RELOP_EQ, PR_INSTANCE_KEY, b.bin(PR_INSTANCE_KEY, key)));
  table.emplace_back("instance key !=", b.prop(RELOP_NE, PR_INSTANCE_KEY, b.bin(PR_INSTANCE_KEY, key)));
  table.emplace_back("entry id", b.prop(RELOP_EQ, PR_ENTRYID, b.bin(PR_ENTRYID, entryIdOf(0xB3, otMessage))));
  table.emplace_back("parent entry id",
                     b.prop(RELOP_EQ, kParentEntryId, b.bin(kParentEntryId, entryIdOf(0xA2, otFolder))));
  table.emplace_back("object type", b.prop(RELOP_EQ, kObjectType, b.num(kObjectType, 5)));
  table.emplace_back("access", b.prop(RELOP_NE, kAccess, b.num(kAccess, 7)));
  table.emplace_back("parent display", b.prop(RELOP_EQ, kParentDisplay, b.str(kParentDisplay, "Sent Items")));
  table.emplace_back("delivery time", b.prop(RELOP_GT, kDeliveryTime, b.num(kDeliveryTime, 6000)));
  // Existence is tested in different ways: kTagSubject is a column of the object row, while
  // kTagText is reached through a joined property row.
  for (ULONG tag : {kDeliveryTime, kObjectType, PR_INSTANCE_KEY, kRowType, kTagSubject, kTagText, kTagBinary, kTagSid,
                    kTagNamed, kTagMvLong, kTagMarker, PROP_TAG(PT_LONG, 0x6799)})
    table.emplace_back("exist " + std::to_string(tag), b.exist(tag));
  // An AND of a test and its negation can hold for no row, and the OR after it holds for each one.
  // The SQL of the contradiction is checked in FailuresCarryTheirCodeAndText.
  table.emplace_back("exist and not exist", b.andOf({b.exist(kTagLong), b.notOf(b.exist(kTagLong))}));
  table.emplace_back("exist or not exist", b.orOf({b.exist(kTagBinary), b.notOf(b.exist(kTagBinary))}));
  expectAll(table);
}

TEST_F(RestrictionProcessorTest, BitmasksSizesAndComparedProperties) {
  std::vector<std::pair<std::string, SRestriction*>> table;
  for (ULONG rel : {BMR_EQZ, BMR_NEZ}) {
    table.emplace_back("read flag " + std::to_string(rel), b.bitmask(rel, kTagMessageFlags, 1));
    // With two bits in the mask, BMR_NEZ holds when either is set and BMR_EQZ only when both are
    // clear. Flags of 1 give 1 & 3 = 1, so they pass BMR_NEZ although bit 2 is missing.
    table.emplace_back("flags 3 " + std::to_string(rel), b.bitmask(rel, kTagMessageFlags, 3));
    table.emplace_back("long bit 1 " + std::to_string(rel), b.bitmask(rel, kTagLong, 1));
    table.emplace_back("long bit 4 " + std::to_string(rel), b.bitmask(rel, kTagLong, 4));
  }
  for (ULONG relop = RELOP_LT; relop <= RELOP_NE; ++relop) {
    table.emplace_back("size text " + std::to_string(relop), b.size(relop, kTagText, 40));
    table.emplace_back("size binary " + std::to_string(relop), b.size(relop, kTagBinary, 10));
    // A PT_LONG takes 4 bytes, exactly the limit, and a PT_DOUBLE takes 8, above it. Between them
    // the fixed sizes reach both the equal and the greater case.
    table.emplace_back("size long " + std::to_string(relop), b.size(relop, kTagLong, 4));
    table.emplace_back("size double " + std::to_string(relop), b.size(relop, kTagDouble, 4));
    table.emplace_back("compare longs " + std::to_string(relop), b.compare(relop, kTagLong, kTagOtherLong));
  }
  // Less than 1 is the comparison that a missing value would pass if it were counted as size 0, so
  // these two entries pin down how absence is treated.
  table.emplace_back("size absent binary", b.size(RELOP_LT, PROP_TAG(PT_BINARY, 0x6798), 1));
  table.emplace_back("size absent string", b.size(RELOP_LT, PROP_TAG(PT_UNICODE, 0x6798), 1));
  expectAll(table);
}

TEST_F(RestrictionProcessorTest, ContentFormsMatchTheEvaluator) {
  std::vector<std::pair<std::string, SRestriction*>> table;
  // The texts are chosen for what the comparison forms could misread: % and _ are LIKE wildcards,
  // \E ends a quoted part of a regular expression, accented letters take two bytes in UTF-8, and
  // the text of 300 letters is longer than a varchar(255) holds.
  const std::vector<std::pair<ULONG, std::string>> texts = {
      {kTagText, "short text"},
      {kTagText, "SHORT"},
      {kTagText, "gr\xC3\xBC"},
      {kTagText, "L"},
      {kTagText, "tail end"},
      {kTagText, "x_y"},
      {kTagText, "50%"},
      {kTagSubject, "hello"},
      {kTagSubject, "Hello World"},
      {kTagSubject, "re: sss"},
      {kTagSubject, "final"},
      {kTagBody, "red car"},
      {kTagBody, "RED"},
      {kTagBody, "red ca"},
      {kTagBody, "k\xC3\xB6ln"},
      {kTagSubject, "\\E x_y"},
      {kTagText, std::string(300, 'L')},
      {kParentDisplay, "box"},
  };
  // The 18 texts, 5 levels and 2 case settings make 180 restrictions, which expectAll doubles with
  // their NOT forms. Level 0x10 is answered by property_matches, as SqlOfTheSpelledOutForms shows
  // for the body.
  for (const auto& [tag, text] : texts)
    for (ULONG level : {FL_FULLSTRING, FL_SUBSTRING, FL_PREFIX, 0x10u, 0x20u})
      for (ULONG ignore : {0u, kIgnoreCase}) {
        // Cutting the text to 20 bytes keeps the label of the 300-letter entry readable; the
        // restriction gets the whole text.
        table.emplace_back(
            "content " + std::to_string(tag) + " '" + text.substr(0, 20) + "' level " + std::to_string(level | ignore),
            b.content(level | ignore, tag, b.str(tag, text)));
      }
  for (ULONG level : {FL_FULLSTRING, FL_SUBSTRING, FL_PREFIX}) {
    table.emplace_back("binary content " + std::to_string(level),
                       b.content(level, kTagBinary, b.bin(kTagBinary, std::string("\x01\x02", 2))));
    table.emplace_back("long binary content " + std::to_string(level),
                       b.content(level, kTagBinary, b.bin(kTagBinary, std::string(5, '\x07'))));
  }
  table.emplace_back("ansi content", b.content(FL_SUBSTRING | kIgnoreCase, PROP_TAG(PT_STRING8, 0x1000),
                                               b.str(PROP_TAG(PT_STRING8, 0x1000),
                                                     "GR\xC3\x9C\xC3\x9F"
                                                     "E")));
  expectAll(table);
  // Below the first NOT the underNot flag stays set, while the two negations cancel out. The rows
  // must still be those of the plain content restriction, with messages that lack the property
  // left out.
  const auto notNot = b.notOf(b.notOf(b.content(FL_SUBSTRING, kTagText, b.str(kTagText, "text"))));
  EXPECT_EQ(run(*notNot), expected(*notNot));
}

TEST_F(RestrictionProcessorTest, SubRestrictionsOnRecipientsAndAttachments) {
  // A sub-restriction holds when at least one child row matches, so a NOT inside it differs from
  // the NOT that expectAll puts around it. A message to ann and bob has a recipient who is not
  // ann, but it is not a message without ann.
  std::vector<std::pair<std::string, SRestriction*>> table = {
      {"recipient named ann", b.sub(kRecipients, b.prop(RELOP_EQ, kDisplayName, b.str(kDisplayName, "ANN")))},
      {"recipient ansi name",
       b.sub(kRecipients, b.prop(RELOP_EQ, PROP_TAG(PT_STRING8, 0x3001), b.str(PROP_TAG(PT_STRING8, 0x3001), "carl")))},
      {"recipient at example.com",
       b.sub(kRecipients, b.content(FL_SUBSTRING | kIgnoreCase, kEmail, b.str(kEmail, "EXAMPLE.COM")))},
      {"recipient word", b.sub(kRecipients, b.content(0x10, kEmail, b.str(kEmail, "bob")))},
      {"recipient type", b.sub(kRecipients, b.bitmask(BMR_NEZ, kRecipientType, 2))},
      {"recipient exists", b.sub(kRecipients, b.exist(kEmail))},
      {"recipient object type", b.sub(kRecipients, b.prop(RELOP_EQ, kObjectType, b.num(kObjectType, 6)))},
      {"recipient unknown column", b.sub(kRecipients, b.prop(RELOP_NE, kTagBody, b.str(kTagBody, "x")))},
      {"recipient not ann", b.sub(kRecipients, b.notOf(b.prop(RELOP_EQ, kDisplayName, b.str(kDisplayName, "ann"))))},
      {"attachment txt",
       b.sub(kAttachments, b.content(FL_SUBSTRING | kIgnoreCase, kTagAttachName, b.str(kTagAttachName, ".TXT")))},
      {"attachment number", b.sub(kAttachments, b.exist(kTagAttachNum))},
      {"attachment number 1", b.sub(kAttachments, b.prop(RELOP_EQ, kTagAttachNum, b.num(kTagAttachNum, 1)))},
      {"two sub-restrictions",
       b.andOf({b.sub(kRecipients, b.exist(kEmail)),
                b.sub(kAttachments, b.prop(RELOP_NE, kTagAttachNum, b.num(kTagAttachNum, 0)))})},
      {"count", b.count(2, b.comment(b.annotation(b.exist(kTagLong))))},
  };
  expectAll(table);
  // This relies on the count entry being the last in the table: processor is then the one that
  // translated its NOT form, which shows that a count below a RES_NOT is recorded too.
  EXPECT_EQ(processor->getCountLimit(), 2u);
  // With two counts in one tree the one translated last wins. The children are taken in order, so
  // 5 replaces 3.
  run(*b.orOf({b.count(3, b.exist(kTagLong)), b.count(5, b.exist(kTagText))}));
  EXPECT_EQ(processor->getCountLimit(), 5u);
}

TEST_F(RestrictionProcessorTest, RecipientTableRows) {
  // In the wildcard entry the % is an ordinary character, so a% is no prefix test. The body tag
  // has no recipient column, so existence is FALSE and RELOP_NE is TRUE for each recipient of the
  // message.
  const std::vector<std::pair<std::string, SRestriction*>> table = {
      {"name", b.prop(RELOP_EQ, PROP_TAG(PT_STRING8, 0x3001), b.str(PROP_TAG(PT_STRING8, 0x3001), "bob"))},
      {"name wildcard", b.prop(RELOP_EQ, kDisplayName, b.str(kDisplayName, "a%"))},
      {"type", b.prop(RELOP_GT, kRecipientType, b.num(kRecipientType, 1))},
      {"exist email", b.exist(kEmail)},
      {"exist body", b.exist(kTagBody)},
      {"unknown column", b.prop(RELOP_NE, kTagBody, b.str(kTagBody, "x"))},
      {"email content", b.content(FL_PREFIX | kIgnoreCase, kEmail, b.str(kEmail, "ANN@"))},
      {"email words", b.content(0x20, kEmail, b.str(kEmail, "example"))},
      {"bitmask", b.bitmask(BMR_EQZ, kRecipientType, 1)},
      {"size", b.size(RELOP_GT, kDisplayName, 6)},
      {"row type", b.exist(kRowType)},
  };
  // Both sides are limited to the recipients of message 0xB1, the SQL by its version and the
  // evaluator by its id.
  for (const auto& [name, restriction] : table)
    for (SRestriction* form : {restriction, b.notOf(restriction)})
      EXPECT_EQ(runRecipients(*form, 0xB1), RestrictionEvaluator(store_, 6).matchingIds(*form, 0xB1)) << name << "\n"
                                                                                                      << lastSql;
}

// Pins the exact SQL, because a change that still returns the right rows in the test store could
// lose the way a condition is spelled out.
TEST_F(RestrictionProcessorTest, SqlOfTheSpelledOutForms) {
  auto sql = [&](SRestriction* r) {
    // Starting from 0 keeps the alias at p000 whichever restrictions were translated before.
    counter = 0;
    std::string out;
    translate(messages(), *r)->appendSql(out);
    return out;
  };
  // The value is bound twice, once for the comparison of the upper-cased column and once for the
  // LIKE with the unicode_ci collation. A row has to pass both.
  EXPECT_EQ(sql(b.prop(RELOP_EQ, kTagSubject, b.str(kTagSubject, "Hello"))),
            "(o.X0037001f IS NOT NULL AND (upper(o.X0037001f) collate utf8 = upper(cast(? as varchar(255) character "
            "set utf8))) AND o.X0037001f collate unicode_ci like ?)");
  // A value that contains % gets the LIKE alone; the upper-cased comparison is left out.
  EXPECT_EQ(sql(b.prop(RELOP_EQ, kTagSubject, b.str(kTagSubject, "100%"))),
            "(o.X0037001f IS NOT NULL AND o.X0037001f collate unicode_ci like ?)");
  // Under a NOT the match is wrapped in iif. If both columns are null, the LIKE gives null, iif
  // turns that into 0, 0 = 1 is false, and the NOT selects the row. Without the iif the null would
  // pass through the NOT and the row would be lost.
  EXPECT_EQ(sql(b.notOf(b.content(FL_SUBSTRING, kTagText, b.str(kTagText, "x")))),
            "NOT (iif((p000.long_string is null and p000.string like ?) or (p000.long_string is not null and "
            "p000.long_string like ?), 1, 0) = 1)");
  // A property with a long column is read from it when it is filled and from the short column
  // otherwise. The one client value fills three placeholders here.
  EXPECT_EQ(
      sql(b.content(FL_FULLSTRING | kIgnoreCase, kTagSubject, b.str(kTagSubject, "Meeting"))),
      "(upper(o.X0037001f) collate utf8 = upper(cast(? as varchar(255) character set utf8)) and ((o.long_X0037001f "
      "is null and o.X0037001f collate unicode_ci like ?) or (o.long_X0037001f is not null and o.long_X0037001f "
      "collate unicode_ci like ?)))");
  // A prefix reads the long value where the short one is missing.
  EXPECT_EQ(sql(b.content(FL_PREFIX | kIgnoreCase, kTagSubject, b.str(kTagSubject, "Re"))),
            "(((o.long_X0037001f is null and upper(o.X0037001f) collate utf8 starting with upper(cast(? as "
            "varchar(255) character set utf8)) and o.X0037001f collate unicode_ci starting with ?) or "
            "(o.long_X0037001f is not null and o.long_X0037001f collate unicode_ci starting with ?)))");
  // A computed property has no column to compare, so a subselect on its procedure takes the place
  // of the left side.
  EXPECT_EQ(sql(b.prop(RELOP_EQ, kParentDisplay, b.str(kParentDisplay, "Inbox"))),
            "(select val from computed_get_parent_display(o.object_version)) = ?");
  // The cast is as wide as the encoded pattern: the pattern for red car, spelled out in the next
  // check, has 44 characters, and a header of 5 like the one checked last makes 49.
  EXPECT_EQ(sql(b.content(0x10 | kIgnoreCase, kTagBody, b.str(kTagBody, "red car"))),
            "(property_matches(p000.string, p000.long_string, CAST(? AS VARCHAR(49) CHARACTER SET UTF8)) = 1)");
  // Nothing is required after the last word, so this pattern also finds red carpet. Words may be
  // parted by one or more characters that are neither letters nor digits.
  EXPECT_EQ(restrictionText::buildWordPrefixPattern("red car"), "(\\A|[^[:alnum:]])\\Qred\\E[^[:alnum:]]+\\Qcar\\E");
  // An \E inside the text would end the quoting early. The text is therefore split there: a is
  // quoted, the backslash is escaped on its own with the E after it, and b is quoted again. The
  // closing group demands the end of the word.
  EXPECT_EQ(restrictionText::buildWholeWordsPattern("a\\Eb"),
            "(\\A|[^[:alnum:]])\\Qa\\E\\\\E\\Qb\\E([^[:alnum:]]|\\z)");
  // The header begins with the pattern's length in hexadecimal: 26 characters are 1a.
  EXPECT_EQ(restrictionText::encodeMatchPattern(std::string(26, 'x'), true).substr(0, 5), "1a,1:");
}

// Each text contains something with a meaning in SQL, LIKE or regular expressions. It must select
// the evaluator's rows, so it counts as plain characters, and no part of it may show up in the
// statement.
TEST_F(RestrictionProcessorTest, HostileTextStaysOutOfTheSqlAndMatchesOnlyItself) {
  const std::vector<std::string> hostile = {
      "it's -- 50% \\E x_y .*+?()[]{}|^$ \\Q", "it's", "--", "\\E x_y", "' or 1=1 --", ".*+?()[]{}|^$"};
  for (const std::string& text : hostile) {
    std::vector<SRestriction*> forms = {b.prop(RELOP_EQ, kTagText, b.str(kTagText, text)),
                                        b.prop(RELOP_EQ, kTagSubject, b.str(kTagSubject, text))};
    for (ULONG level : {FL_FULLSTRING, FL_SUBSTRING, FL_PREFIX, 0x10u, 0x20u})
      for (ULONG tag : {kTagText, kTagBody}) forms.push_back(b.content(level | kIgnoreCase, tag, b.str(tag, text)));
    // The length is given because the value has a zero byte in the middle; taken as a C string it
    // would end after three of its six bytes.
    forms.push_back(b.prop(RELOP_EQ, kTagBinary, b.bin(kTagBinary, std::string("'%_\0--", 6))));
    for (SRestriction* form : forms) {
      EXPECT_EQ(run(*form), expected(*form)) << text << "\n" << lastSql;
      // Only bound values may carry the text. The quote and the comment sign are looked for
      // separately, in case just a piece of the text were written into the SQL.
      EXPECT_EQ(lastSql.find(text), std::string::npos) << lastSql;
      EXPECT_EQ(lastSql.find("it's"), std::string::npos) << lastSql;
      EXPECT_EQ(lastSql.find("--"), std::string::npos) << lastSql;
    }
  }
  // The whole hostile subject matches its own message alone.
  EXPECT_EQ(run(*b.content(0x20, kTagSubject, b.str(kTagSubject, hostile.front()))), Ids{0xB4});
  EXPECT_EQ(run(*b.content(FL_FULLSTRING, kTagSubject, b.str(kTagSubject, hostile.front()))), Ids{0xB4});
}

// The word levels send a pattern whose length grows with the text, so long texts are tried on both
// sides of what the match functions take.
TEST_F(RestrictionProcessorTest, LongPatternsAndWordsFitTheMatchFunctions) {
  const std::string words = std::string(400, 'L');
  // 300 letters are accepted and found in the one message whose text is that long; 1100 letters,
  // below, are refused.
  EXPECT_EQ(run(*b.content(0x10, kTagText, b.str(kTagText, words.substr(0, 300)))), Ids{0xB2});
  EXPECT_EQ(run(*b.content(0x20, kTagText, b.str(kTagText, "tail end"))), Ids{0xB2});
  try {
    // Translation has to refuse this pattern with a MAPI code; a shortened pattern would match
    // other rows, and an engine error would not carry the code.
    run(*b.content(0x10, kTagText, b.str(kTagText, std::string(1100, 'x'))));
    ADD_FAILURE() << "a pattern beyond the match functions' size was accepted";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), MAPI_E_TOO_COMPLEX);
  }
}

// Walks through the flags of one ServerSearchConditions object and compares the rows after each
// change. Every search translates anew, so it sees the flags as they are at that moment. The
// inserted search_hits rows stand for what a running search records, and the same restriction
// gives different rows as they come and go.
TEST_F(RestrictionProcessorTest, ServerHitsFollowTheFlags) {
  // The body condition is criterion 0, the attachment names criterion 1.
  SRestriction* body = b.content(FL_SUBSTRING | kIgnoreCase, kTagBody, b.str(kTagBody, "red"));
  SRestriction* names = b.sub(kAttachments, b.content(FL_SUBSTRING, kTagAttachName, b.str(kTagAttachName, "zzz")));
  // The position in this OR numbers the criteria, and that number is the cond value under which
  // search_hits holds the answers: body 0, names 1.
  ServerSearchConditions criteria(testGuid(kSearchFolder), b.orOf({body, names}));
  ASSERT_EQ(criteria.getCriteria().size(), 2u);
  owner.criteria = &criteria;
  // These searches read object_with_parent_view in place of the default view.
  auto search = [&](SRestriction* r) { return run(*r, false, "object_with_parent_view"); };
  // Unmarked messages (B2, B4, B5) are matched locally (B4), the marked ones (B1, B3) by
  // the hits of cond 0 (B2, B3).
  EXPECT_EQ(search(body), (Ids{0xB3, 0xB4})) << lastSql;
  criteria.setListsExact(true);  // exact lists: the marker row's presence decides
  EXPECT_EQ(search(body), (Ids{0xB3, 0xB4})) << lastSql;
  criteria.setServerAnswered(false);  // no answers yet: local only
  // Evaluated locally, B1 matches as well. Above it was left out because it is marked and not
  // among the hits, which overrule the local result. B2 is a hit, but it is unmarked and its body
  // does not match.
  EXPECT_EQ(search(body), (Ids{0xB1, 0xB3, 0xB4})) << lastSql;
  criteria.setServerAnswered(true);
  // The hits hold for unchanged messages (B2, B3); the changed B4 is matched locally in a
  // nested select.
  criteria.setListsForAllFolders(true);
  EXPECT_EQ(search(body), (Ids{0xB2, 0xB3, 0xB4})) << lastSql;
  EXPECT_NE(lastSql.find(" IN (SELECT "), std::string::npos);
  // Listed changes make B2 changed, and its body does not match.
  criteria.setOwnAnswersMarked(true);
  // A row with cond -3 names one changed message, here B2.
  const std::string changedRow = "insert into search_hits (folder_id, cond, object_id) values (" +
                                 RestrictionStoreDatabase::idLiteral(kSearchFolder) + ", -3, " +
                                 RestrictionStoreDatabase::idLiteral(0xB2) + ")";
  database_->exec(changedRow);
  EXPECT_EQ(search(body), (Ids{0xB3, 0xB4})) << lastSql;
  // The row is taken out again and the flags are set back, so that the next case starts from the
  // same hits as the first.
  database_->exec("delete from search_hits where cond = -3");
  criteria.setListsForAllFolders(false);
  criteria.setOwnAnswersMarked(false);
  // Messages of listed folders (A1: B1, B2, B5) take the unchanged-hits form, the others
  // the hits form.
  criteria.setListsPerMailFolder(true);
  // The flag alone changes nothing: no folder is listed yet, so each message still takes the hits
  // form.
  EXPECT_EQ(search(body), (Ids{0xB3, 0xB4})) << lastSql;
  // A row with cond -5 names a listed folder. With A1 listed, B2 counts as unchanged and its hit
  // holds, while B1 has no hit and stays out. B3 and B4 lie elsewhere and keep their earlier
  // answers.
  database_->exec("insert into search_hits (folder_id, cond, object_id) values (" +
                  RestrictionStoreDatabase::idLiteral(kSearchFolder) + ", -5, " +
                  RestrictionStoreDatabase::idLiteral(0xA1) + ")");
  EXPECT_EQ(search(body), (Ids{0xB2, 0xB3, 0xB4})) << lastSql;
  database_->exec("delete from search_hits where cond = -5");
  criteria.setListsPerMailFolder(false);
  // Attachment names of marked messages come from the hits of cond 1 (B1).
  EXPECT_EQ(search(names), (Ids{0xB1})) << lastSql;
  // The search folder's id is written into the statement as a literal, unlike client values, which
  // are bound.
  EXPECT_NE(lastSql.find("x'000000000000000000000000000000E1'"), std::string::npos);
}

// In full-text mode the MATCH text answers the text conditions and the SQL must not narrow the
// result. These runs have no MATCH text, so neutral SQL returns each message.
TEST_F(RestrictionProcessorTest, FullTextModeKeepsTheSqlNeutral) {
  FtsQueryHelper fullText;
  owner.fullText = &fullText;
  SRestriction* content = b.content(FL_SUBSTRING, kTagBody, b.str(kTagBody, "red"));
  SRestriction* property = b.prop(RELOP_EQ, kTagSubject, b.str(kTagSubject, "x"));
  // The row type exists for each message, so this is the whole set to compare with.
  const Ids all = run(*b.exist(kRowType));
  for (SRestriction* r : {content, property}) {
    // Without a NOT the condition becomes TRUE, under one it becomes FALSE and under two TRUE
    // again. After the negations each tree is true, so no row is dropped.
    EXPECT_EQ(run(*r, true), all);
    EXPECT_EQ(run(*b.notOf(r), true), all);
    EXPECT_EQ(run(*b.notOf(b.notOf(r)), true), all);
    // The negated part adds nothing to the AND, which leaves the binary property to decide.
    EXPECT_EQ(run(*b.andOf({b.notOf(r), b.exist(kTagBinary)}), true), run(*b.exist(kTagBinary)));
  }
  // hasFullTextCondition needs no translation, so the processor is made directly with the mode
  // switched on.
  processor = createRestrictionProcessor(&owner, nullptr, messages(), 2, true);
  EXPECT_TRUE(processor->hasFullTextCondition(*b.notOf(content)));
  EXPECT_FALSE(processor->hasFullTextCondition(*b.exist(kTagLong)));
  // Outside full-text mode the same restriction is evaluated locally.
  EXPECT_EQ(run(*content), expected(*content));
}

// A search answered in part by the full-text index: the daemon's candidates for the
// match text, joined with the translation in full-text mode, are the evaluator's rows;
// where the index cannot answer soundly the search is not run in full-text mode.
TEST_F(RestrictionProcessorTest, IndexCandidatesWithFullTextModeMatchTheEvaluator) {
  FtsQueryHelper fullText;
  owner.fullText = &fullText;
  IndexTableFixture daemon;
  // The daemon gets one row for each message of the store, built by the code that writes the real
  // index statement.
  for (const TestObject& object : store_.objects) {
    if (std::string(object.type) != "me") continue;
    FakeIndexedObject row;
    row.guid = Guid(testGuid(object.id));
    // The version is the number the daemon returns for a match. Using the object's id for it makes
    // the candidates comparable with the ids that run returns.
    row.version = object.id;
    for (const auto& [tag, values] : object.props)
      if (PROP_TYPE(tag) == PT_UNICODE && fullText.isIndexedProperty(SPropValue{tag, 0, {}}))
        row.strings[tag] = values.front().bytes;
    std::string statement;
    IndexedFieldsHelper::getIndexObjectQuery(kIndexTable, row, statement);
    daemon.execute(statement);
  }
  SRestriction* red = b.content(FL_SUBSTRING | kIgnoreCase, kTagBody, b.str(kTagBody, "red"));
  SRestriction* hello = b.content(FL_SUBSTRING | kIgnoreCase, kTagSubject, b.str(kTagSubject, "hello"));
  SRestriction* seven = b.prop(RELOP_EQ, kTagLong, b.num(kTagLong, 7));
  // Each tree is an AND with at least one part on the body or subject, so the index can narrow the
  // rows while the SQL checks what the index does not hold.
  const std::vector<SRestriction*> usable = {
      b.andOf({red, b.exist(kTagLong)}),
      b.andOf({red, b.notOf(seven)}),
      b.andOf({hello, seven}),
      b.andOf({red, b.content(FL_SUBSTRING, kTagText, b.str(kTagText, "short"))}),
      b.andOf({b.notOf(red), b.exist(kTagLong)}),
      b.andOf({red, b.orOf({b.exist(kTagBinary), b.prop(RELOP_EQ, kTagLong, b.num(kTagLong, 0))})}),
      b.andOf({b.orOf({red, hello}),
               b.sub(kAttachments, b.content(FL_SUBSTRING, kTagAttachName, b.str(kTagAttachName, "report")))}),
  };
  for (SRestriction* r : usable) {
    processor = createRestrictionProcessor(&owner, nullptr, messages(), 2, true);
    ASSERT_TRUE(processor->hasFullTextCondition(*r));
    FtsMatchState state;
    const std::string match = fullText.restrictionToMatchQuery(state, *r);
    const std::set<std::int64_t> candidates = daemon.find(match);
    const Ids rows = run(*r, true);
    Ids both;
    // Neither side is complete: the MATCH text ignores the SQL conditions, and the SQL is neutral
    // for the text. Only rows in both count. std::set keeps its elements sorted, as
    // set_intersection requires.
    std::set_intersection(candidates.begin(), candidates.end(), rows.begin(), rows.end(),
                          std::inserter(both, both.begin()));
    EXPECT_EQ(both, expected(*r)) << match << "\n" << lastSql;
    // Two empty sets would also be equal, so each tree has to select something.
    EXPECT_FALSE(expected(*r).empty()) << match;
  }
  // For these the candidates would miss rows. In the OR, a message with the binary property but
  // without red is wanted and no text finds it. In the negated AND, a message with red whose long
  // value is not 7 is wanted too.
  for (SRestriction* r : {b.andOf({b.prop(RELOP_NE, kTagSubject, b.str(kTagSubject, "x")), b.exist(kTagLong)}),
                          b.orOf({red, b.exist(kTagBinary)}), b.notOf(b.andOf({red, seven}))}) {
    processor = createRestrictionProcessor(&owner, nullptr, messages(), 2, true);
    EXPECT_FALSE(processor->hasFullTextCondition(*r));
  }
}

TEST_F(RestrictionProcessorTest, AbsentPropertiesNeedNoJoin) {
  // Absence is recorded by property id without a type, so 0x6700 covers kTagText in its Unicode
  // and its ANSI form.
  owner.absent = {0x6700};
  SRestriction* content = b.content(FL_SUBSTRING, kTagText, b.str(kTagText, "text"));
  const JoinerPtr joiner = messages();
  // The result is the FALSE constant, and the FROM text below shows that no join was added for a
  // property no object has.
  EXPECT_EQ(translate(joiner, *content), F::createFalseNode());
  std::string from;
  joiner->appendJoinsSql(from);
  EXPECT_EQ(from, "object_visible_view o");
  // NOT FALSE holds for each row, so a message without the property matches the negated form.
  EXPECT_EQ(run(*b.notOf(content)), run(*b.exist(kRowType)));
}

// Keeps the debug lines of the query facility.
class DebugLines : public ILogger {
 public:
  // The facility is tested as a bit mask, so a call that names several facilities is accepted if
  // the SQL bit is among them.
  bool isEnabled(int severity, unsigned facility) override {
    return severity == logSeverity::debug && (facility & logFacility::sql) != 0;
  }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring& text,
                       const std::exception&) override {
    lines.push_back(text);
    return S_OK;
  }
  // The unit is put in front of the text so that the test can check who logged the line.
  HRESULT log(int, unsigned, const char* unit, int, const char*, const std::wstring& text, HRESULT) override {
    lines.push_back(utf::utf8ToWide(unit) + L": " + text);
    return S_OK;
  }
  // The processor passes a wchar_t array, which selects this overload.
  HRESULT log(int severity, unsigned facility, const char* unit, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    // The explicit std::wstring picks the other overload; passing text itself would call this
    // function again without end.
    return log(severity, facility, unit, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  std::vector<std::wstring> lines;
};

// Uses the recipient processor directly, without running a query, to see the constants and the log
// lines it leaves.
TEST_F(RestrictionProcessorTest, UnknownRecipientColumnsAreLoggedAndAnsweredByConstants) {
  const auto logger = std::make_shared<DebugLines>();
  const JoinerPtr joiner = SqlTableJoiner::create(6, "recipient", "o", "object_version", "recipient o", &counter);
  // Made here because translate passes a null logger.
  const auto recipients = createRestrictionProcessor(&owner, logger, joiner, 6, false);
  // A tag without a column has no value, so it differs from any given one: RELOP_NE gives TRUE and
  // RELOP_EQ gives FALSE.
  EXPECT_EQ(recipients->processRestriction(*b.prop(RELOP_NE, kTagBody, b.str(kTagBody, "x")), false),
            F::createTrueNode());
  EXPECT_EQ(recipients->processRestriction(*b.prop(RELOP_EQ, kTagBody, b.str(kTagBody, "x")), false),
            F::createFalseNode());
  // Each translated restriction asks for the search column once and leaves one line.
  ASSERT_EQ(logger->lines.size(), 2u);
  EXPECT_EQ(logger->lines[0],
            L"RestrictionProcessorRecipient: Requested unknown property in recipient table: 1000001F");
  // The recipient's entry id is compared whole.
  std::string out;
  // A recipient row stores its entry id in X0fff0102, so the bytes are bound as given, with no id
  // taken out of them.
  const std::string entryId = entryIdOf(0xB1, otRecipient);
  recipients->processRestriction(*b.prop(RELOP_EQ, PR_ENTRYID, b.bin(PR_ENTRYID, entryId)), false)->appendSql(out);
  EXPECT_EQ(out, "(o.X0fff0102 IS NOT NULL AND o.X0fff0102 = ?)");
}

// Covers the changed-object tag, which one column cannot answer, and instance keys that name one
// value of an expanded property.
TEST_F(RestrictionProcessorTest, LocalChangesAndInstanceKeysOfExpandedValues) {
  auto sql = [&](SRestriction* r) {
    counter = 0;
    std::string out;
    translate(messages(), *r)->appendSql(out);
    return out;
  };
  // The tag is answered by four columns together. Differing from 0 means that at least one of them
  // reports a change, hence the OR.
  EXPECT_EQ(sql(b.prop(RELOP_NE, 0xAF260014, b.num(0xAF260014, 0))),
            "(o.has_moved != ? OR o.is_new = ? OR o.nested_changed = ? OR o.props_changed != ?)");
  // Only B4 carries a local change.
  EXPECT_EQ(run(*b.prop(RELOP_NE, 0xAF260014, b.num(0xAF260014, 0))), Ids{0xB4});
  // The key names value index 2 of message B1, so both the index and the object id have to agree.
  const std::string second = InstanceKey(testGuid(0xB1), 2).toBytes();
  EXPECT_EQ(sql(b.prop(RELOP_EQ, PR_INSTANCE_KEY, b.bin(PR_INSTANCE_KEY, second))), "(mv_index = ? AND o.id = ?)");
  owner.mvAlias = "p0ff";
  // With an alias set, mv_index is read from the instance join. The negation turns the AND into an
  // OR: a row differs if either the id or the index does.
  EXPECT_EQ(sql(b.prop(RELOP_NE, PR_INSTANCE_KEY, b.bin(PR_INSTANCE_KEY, second))),
            "(o.id != ? OR p0ff.mv_index != ?)");
}

// One restriction that must fail, with the code and the message it must fail with.
struct ErrorCase {
  const char* name;
  // Takes the builder as an argument, so that each case gets its tree from a builder of its own.
  std::function<SRestriction*(RestrictionBuilder&)> make;
  HRESULT hr;
  // The end of the expected message; the part before it is not compared.
  const char* text;
  // 2 translates for messages and 6 for recipients. 0 stands for a message joiner with table kind
  // 5, used where a computed property has to be refused.
  std::int32_t kind = 2;
};

TEST_F(RestrictionProcessorTest, FailuresCarryTheirCodeAndText) {
  // Each entry is meant to have one fault, so that the check under test is the one that answers.
  // The short key has L and 16 bytes, 17 in all, one less than a leaf key; the category key C12
  // appears in its message as the hex bytes 433132.
  const std::vector<ErrorCase> cases = {
      {"type",
       [](auto&) {
         // Static, because the pointer is used after the lambda has returned.
         static SRestriction r{99, {}};
         return &r;
       },
       MAPI_E_TOO_COMPLEX, "Restriction type 99 is not supported"},
      {"and",
       [](auto& b) {
         // The count is set to 1, so the missing list alone has to cause the refusal; the RES_OR
         // case below has a list and a count of 0.
         SRestriction* r = b.andOf({});
         r->res.resAnd.cRes = 1;
         return r;
       },
       E_INVALIDARG, "RES_AND: res.cRes == 0 or res.lpRes == NULL"},
      {"or",
       [](auto& b) {
         SRestriction* r = b.orOf({b.exist(kTagLong)});
         r->res.resOr.cRes = 0;
         return r;
       },
       E_INVALIDARG, "RES_OR: res.cRes == 0 or res.lpRes == NULL"},
      {"not", [](auto& b) { return b.notOf(nullptr); }, E_INVALIDARG, "RES_NOT: res.lpRes == NULL"},
      {"comment", [](auto& b) { return b.comment(nullptr); }, E_INVALIDARG, "RES_COMMENT: res.lpRes == NULL"},
      {"count", [](auto& b) { return b.count(1, nullptr); }, E_INVALIDARG, "RES_COUNT: res.lpRes == NULL"},
      {"annotation", [](auto& b) { return b.annotation(nullptr); }, E_INVALIDARG, "RES_ANNOTATION: res.lpRes == NULL"},
      {"sub", [](auto& b) { return b.sub(kRecipients, nullptr); }, E_INVALIDARG,
       "RES_SUBRESTRICTION: res.lpRes == NULL"},
      {"sub tag", [](auto& b) { return b.sub(0x0E14000D, b.exist(kTagLong)); }, MAPI_E_TOO_COMPLEX,
       "RES_SUBRESTRICTION: subobject with tag 0e14000d not supported"},
      {"null prop", [](auto& b) { return b.prop(RELOP_EQ, kTagLong, nullptr); }, E_INVALIDARG,
       "NULL lpProp in property restriction"},
      {"types", [](auto& b) { return b.prop(RELOP_EQ, kTagLong, b.num(kTagShort, 1)); }, MAPI_E_TOO_COMPLEX,
       "RES_PROPERTY: TYPE(ulPropTag) != TYPE(lpProp->ulPropTag)"},
      {"computed", [](auto& b) { return b.prop(RELOP_EQ, 0x0E200003, b.num(0x0E200003, 1)); }, MAPI_E_TOO_COMPLEX,
       "Query by computed property 0e200003 not supported", 0},
      {"null text",
       [](auto& b) {
         auto* v = b.str(kTagText, "x");
         // The value is built in full and then loses its pointer, so the tag and type checks pass
         // and the null test is reached. The other null cases work the same way.
         v->Value.lpszW = nullptr;
         return b.prop(RELOP_EQ, kTagText, v);
       },
       E_INVALIDARG, "RES_PROPERTY: lpszW is NULL"},
      {"null ansi",
       [](auto& b) {
         auto* v = b.str(PROP_TAG(PT_STRING8, 0x6700), "x");
         v->Value.lpszA = nullptr;
         return b.prop(RELOP_EQ, PROP_TAG(PT_STRING8, 0x6700), v);
       },
       E_INVALIDARG, "RES_PROPERTY: lpszA is NULL"},
      {"null binary",
       [](auto& b) {
         auto* v = b.bin(kTagBinary, "x");
         // cb still says one byte, which must not be read through the null pointer.
         v->Value.bin.lpb = nullptr;
         return b.prop(RELOP_EQ, kTagBinary, v);
       },
       E_INVALIDARG, "RES_PROPERTY: bin.lpb is NULL"},
      {"null guid",
       [](auto& b) {
         auto* v = b.guid(kTagClsid, GUID{});
         v->Value.lpguid = nullptr;
         return b.prop(RELOP_EQ, kTagClsid, v);
       },
       E_INVALIDARG, "RES_PROPERTY: lpguid is NULL"},
      {"mv text null",
       [](auto& b) {
         auto* v = b.mvText(kTagMvText, {"a", "b"});
         // The second of two elements is cleared, so the message must name index 1: the whole list
         // is checked, not just its start.
         v->Value.MVszW.lppszW[1] = nullptr;
         return b.prop(RELOP_EQ, kTagMvText, v);
       },
       E_INVALIDARG, "RES_PROPERTY: lppszW[1] is NULL"},
      {"type unsupported",
       [](auto& b) { return b.prop(RELOP_EQ, PROP_TAG(PT_OBJECT, 0x6790), b.num(PROP_TAG(PT_OBJECT, 0x6790), 0)); },
       MAPI_E_TOO_COMPLEX, "Unsupported property type: tag=6790000d"},
      {"category key", [](auto& b) { return b.prop(RELOP_EQ, PR_INSTANCE_KEY, b.bin(PR_INSTANCE_KEY, "C12")); },
       MAPI_E_NOT_FOUND, "Non-leaf instance key: 433132"},
      {"short key",
       [](auto& b) { return b.prop(RELOP_EQ, PR_INSTANCE_KEY, b.bin(PR_INSTANCE_KEY, "L" + std::string(16, 'x'))); },
       E_INVALIDARG, "RES_PROPERTY: bin.cb = 17: leaf PR_INSTANCE_KEY must be 18 bytes long"},
      {"key relop",
       [](auto& b) {
         // The key itself is valid, which leaves the operator as the only reason to refuse.
         return b.prop(RELOP_LT, PR_INSTANCE_KEY, b.bin(PR_INSTANCE_KEY, InstanceKey(testGuid(1), 0).toBytes()));
       },
       MAPI_E_TOO_COMPLEX, "RES_PROPERTY: Only RELOP_EQ and RELOP_NE can be used with PR_INSTANCE_KEY"},
      {"mv count", [](auto& b) { return b.prop(RELOP_EQ, kTagMvLong, b.mvLong(kTagMvLong, std::vector<LONG>(11, 1))); },
       MAPI_E_TOO_COMPLEX, "RES_PROPERTY: 11 values in MV restriction. Maximum is 10"},
      {"mv relop", [](auto& b) { return b.prop(RELOP_RE, kTagMvLong, b.mvLong(kTagMvLong, {1})); }, MAPI_E_TOO_COMPLEX,
       "RES_PROPERTY: unsupported operator id=6"},
      {"compare types", [](auto& b) { return b.compare(RELOP_EQ, kTagLong, kTagShort); }, MAPI_E_TOO_COMPLEX,
       "RES_COMPAREPROPS: mismatching types: ulPropTag1=67020003, ulPropTag2=67030002"},
      {"compare computed", [](auto& b) { return b.compare(RELOP_EQ, kAccess, kTagLong); }, MAPI_E_TOO_COMPLEX,
       "RES_COMPAREPROPS: One of properties 0ff40003 or 67020003 is computed"},
      {"compare mv", [](auto& b) { return b.compare(RELOP_EQ, kTagMvLong, kTagMvLong); }, MAPI_E_TOO_COMPLEX,
       "RES_COMPAREPROPS: multivalue properties are not supported (tags 670a1003 and 670a1003)"},
      {"bitmask computed", [](auto& b) { return b.bitmask(BMR_NEZ, kAccess, 1); }, MAPI_E_TOO_COMPLEX,
       "RES_BITMASK doesn't support computed properties. tag=0ff40003"},
      {"bitmask type", [](auto& b) { return b.bitmask(BMR_NEZ, kTagShort, 1); }, MAPI_E_TOO_COMPLEX,
       "RES_BITMASK supports only PT_LONG properties. tag=67030002"},
      {"bitmask rel", [](auto& b) { return b.bitmask(7, kTagLong, 1); }, MAPI_E_TOO_COMPLEX,
       "RES_BITMASK: Unknown relBMR: 7"},
      {"size computed", [](auto& b) { return b.size(RELOP_LT, kAccess, 1); }, MAPI_E_TOO_COMPLEX,
       "RES_SIZE: Property 0ff40003 is computed"},
      {"size type", [](auto& b) { return b.size(RELOP_LT, PROP_TAG(PT_OBJECT, 0x6790), 1); }, MAPI_E_TOO_COMPLEX,
       "Property type 0013 is not supported in RES_SIZE"},
      {"content null", [](auto& b) { return b.content(0, kTagText, nullptr); }, E_INVALIDARG,
       "NULL lpProp in content restriction"},
      {"content tags", [](auto& b) { return b.content(0, kTagText, b.bin(kTagBinary, "x")); }, MAPI_E_TOO_COMPLEX,
       "RES_CONTENT: Mismatching tags: res.tag=6700001f, prop.tag=67010102"},
      {"content text",
       [](auto& b) {
         auto* v = b.str(kTagText, "x");
         v->Value.lpszW = nullptr;
         return b.content(0, kTagText, v);
       },
       E_INVALIDARG, "RES_CONTENT restriction contains NULL lpszW"},
      {"content ansi",
       [](auto& b) {
         auto* v = b.str(PROP_TAG(PT_STRING8, 0x6700), "x");
         v->Value.lpszA = nullptr;
         return b.content(0, PROP_TAG(PT_STRING8, 0x6700), v);
       },
       E_INVALIDARG, "RES_CONTENT restriction contains NULL lpszA"},
      {"content binary",
       [](auto& b) {
         auto* v = b.bin(kTagBinary, "x");
         v->Value.bin.lpb = nullptr;
         return b.content(0, kTagBinary, v);
       },
       E_INVALIDARG, "RES_CONTENT restriction contains NULL bin.lpb"},
      {"content type", [](auto& b) { return b.content(0, kTagLong, b.num(kTagLong, 1)); }, MAPI_E_TOO_COMPLEX,
       "RES_CONTENT restriction supports only string types, got type=0003"},
      {"content level", [](auto& b) { return b.content(4, kTagText, b.str(kTagText, "x")); }, MAPI_E_TOO_COMPLEX,
       "RES_CONTENT: unknown fuzzyLevel: 4"},
      {"recipient key", [](auto& b) { return b.prop(RELOP_EQ, PR_INSTANCE_KEY, b.bin(PR_INSTANCE_KEY, "x")); },
       MAPI_E_TOO_COMPLEX, "RES_PROPERTY: Unsupported tag (0ff60102) for recipients", 6},
      {"recipient flags", [](auto& b) { return b.bitmask(BMR_NEZ, kTagMessageFlags, 1); }, MAPI_E_TOO_COMPLEX,
       "RES_BITMASK: Unsupported tag (PR_MESSAGE_FLAGS) for recipients", 6},
      {"recipient sub", [](auto& b) { return b.sub(kAttachments, b.exist(kTagLong)); }, MAPI_E_TOO_COMPLEX,
       "RES_SUBRESTRICTION: subobject tag 0e13000d of recipient table not supported", 6},
      {"recipient entry id",
       [](auto& b) {
         auto* v = b.bin(PR_ENTRYID, "x");
         v->Value.bin.lpb = nullptr;
         // For recipients this reaches the null test in RestrictionProcessorRecipient, which words
         // its message like the one for other binaries.
         return b.prop(RELOP_EQ, PR_ENTRYID, v);
       },
       E_INVALIDARG, "RES_PROPERTY: bin.lpb is NULL", 6},
  };
  for (const ErrorCase& c : cases) {
    // The builder lives until the end of the loop body, and the tree it made is used up to there.
    RestrictionBuilder builder;
    SRestriction* restriction = c.make(builder);
    // Kind 6 needs the recipient table; the other kinds share the message joiner.
    const JoinerPtr joiner =
        c.kind == 6 ? SqlTableJoiner::create(6, "recipient", "o", "object_version", "recipient o", &counter)
                    : messages();
    try {
      translate(joiner, *restriction, c.kind == 0 ? 5 : c.kind);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), c.hr) << c.name;
      // The message ends with the text after a colon and a space, so the test does not depend on
      // what stands before it.
      EXPECT_TRUE(utf::wideToUtf8(error.message()).ends_with(std::string(": ") + c.text))
          << c.name << ": " << utf::wideToUtf8(error.message());
    }
  }
  // The contradiction is found before any child is translated.
  RestrictionBuilder builder;
  // The third child would raise E_INVALIDARG if it were translated, so getting a condition at all
  // proves that the contradiction was seen first.
  SRestriction* contradiction =
      builder.andOf({builder.exist(kTagLong), builder.notOf(builder.exist(kTagLong)), builder.comment(nullptr)});
  std::string sql;
  translate(messages(), *contradiction)->appendSql(sql);
  // The contradiction is written as a test on the object's version column and needs no property
  // join.
  EXPECT_EQ(sql, "o.object_version IS NULL");
}

TEST_F(RestrictionProcessorTest, DeepTreesAreRefused) {
  SRestriction* r = b.exist(kTagLong);
  // 300 RES_NOT records around one RES_EXIST make a tree of 301 levels.
  for (ULONG i = 0; i < 300; ++i) r = b.notOf(r);
  try {
    translate(messages(), *r);
    ADD_FAILURE() << "no failure";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), MAPI_E_TOO_COMPLEX);
  }
  SRestriction* shallow = b.exist(kTagLong);
  // 201 levels are accepted and also run. The number of NOTs is even, so the rows are those of the
  // plain existence test.
  for (ULONG i = 0; i < 200; ++i) shallow = b.notOf(shallow);
  EXPECT_EQ(run(*shallow), expected(*shallow));
}

}  // namespace
