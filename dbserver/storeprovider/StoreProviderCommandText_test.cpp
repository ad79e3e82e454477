/*
 * Checks how command text turns into MAPI structures and how refusals are worded. Command lines
 * are cut by splitWords, or given as ready words, and go to readTable, readSearch or
 * readRestriction. The results are then compared down to the tags, operators and values their
 * nodes point at, in places after a move, so that a pointer left behind would show. A reader
 * returns nothing on a refusal, so a result has to be there before its parts are looked at. The
 * tests share no state and can run in any order.
 */
#include "dbserver/storeprovider/StoreProviderCommandText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/MapiConstants.h"

namespace {

using Words = std::vector<std::string>;

TEST(StoreProviderCommandText, WordsSplitAtBlanksAndQuotesHoldThem) {
  EXPECT_EQ(commandText::splitWords("  table  contents\tsubject "), (Words{"table", "contents", "subject"}));
  EXPECT_EQ(commandText::splitWords(R"(where subject contains "two words" and x = "")"),
            (Words{"where", "subject", "contains", "two words", "and", "x", "=", ""}));
  // Only a quote or another backslash is escaped. Before the n the backslash stays an ordinary
  // character, so the word ends in two characters and not in a line end.
  EXPECT_EQ(commandText::splitWords(R"("say \"hi\" \\ \n")"), (Words{R"(say "hi" \ \n)"}));
  // An empty line is valid and gives an empty list, which is not the same as the nothing a bad
  // line gives. The refusal tests below rely on this when they dereference the words of an empty
  // line.
  EXPECT_EQ(commandText::splitWords(""), Words{});
  // In order: a quote that is not closed, a quote in the middle of a word, text running on after
  // the closing quote, and an escaped quote that leaves its word open.
  for (const char* bad : {R"("open)", R"(a"b)", R"("a"b)", R"("\")"}) EXPECT_FALSE(commandText::splitWords(bad)) << bad;
}

TEST(StoreProviderCommandText, ATableRequestReadsColumnsSortsAndAnAndOfConditions) {
  std::string error;
  // The columns mix names with a hex tag, one sort runs in each direction, and the conditions
  // cover a text match, a comparison and both bitmask operators.
  auto request = commandText::readTable(*commandText::splitWords("contents subject,0x0E060040,importance sort "
                                                                 "deliverytime desc subject asc where subject "
                                                                 "contains \"Fig ures\" and importance >= 2 and "
                                                                 "flags !& 0x4 and flags & 1"),
                                        error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->kind, commandText::TableRequest::Kind::contents);
  EXPECT_EQ(request->columns, (std::vector<ULONG>{0x0037001F, 0x0E060040, 0x00170003}));
  // A sort takes two words, the column and its direction, so the four words before where make two
  // sorts.
  ASSERT_EQ(request->sorts.size(), 2u);
  EXPECT_EQ(request->sorts[0].ulPropTag, 0x0E060040u);
  EXPECT_EQ(request->sorts[0].ulOrder, TABLE_SORT_DESCEND);
  EXPECT_EQ(request->sorts[1].ulOrder, TABLE_SORT_ASCEND);
  commandText::SortOrder order(request->sorts);
  EXPECT_EQ(order.get()->cSorts, 2u);
  EXPECT_EQ(order.get()->aSort[1].ulPropTag, 0x0037001Fu);
  commandText::ColumnList columns(request->columns);
  EXPECT_EQ(columns.get()->cValues, 3u);
  EXPECT_EQ(columns.get()->aulPropTag[2], 0x00170003u);

  // The restriction stays whole when the request moves.
  commandText::TableRequest moved = std::move(*request);
  const SRestriction* root = moved.restriction.get();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->rt, RES_AND);
  // Three ands give one node with four children in the order they were written, not nested pairs.
  // The indexes below depend on that order.
  ASSERT_EQ(root->res.resAnd.cRes, 4u);
  const SRestriction* all = root->res.resAnd.lpRes;
  EXPECT_EQ(all[0].rt, RES_CONTENT);
  EXPECT_EQ(all[0].res.resContent.ulFuzzyLevel, FL_SUBSTRING | FL_IGNORECASE);
  EXPECT_EQ(all[0].res.resContent.lpProp->ulPropTag, 0x0037001Fu);
  // The value is a pointer to UTF-16 units; wrapping it in a string compares the characters
  // instead of the address.
  EXPECT_EQ(std::u16string(all[0].res.resContent.lpProp->Value.lpszW), u"Fig ures");
  EXPECT_EQ(all[1].rt, RES_PROPERTY);
  EXPECT_EQ(all[1].res.resProperty.relop, RELOP_GE);
  EXPECT_EQ(all[1].res.resProperty.lpProp->Value.l, 2);
  EXPECT_EQ(all[2].rt, RES_BITMASK);
  // The operator !& wants the masked bits all clear, while & wants at least one of them set. With
  // the mask 0x4, flags of 3 pass this test and flags of 5 do not.
  EXPECT_EQ(all[2].res.resBitMask.relBMR, BMR_EQZ);
  EXPECT_EQ(all[2].res.resBitMask.ulMask, 4u);
  EXPECT_EQ(all[3].res.resBitMask.relBMR, BMR_NEZ);
  EXPECT_EQ(all[3].res.resBitMask.ulMask, 1u);

  // One condition is the restriction itself; none leaves it empty.
  auto single = commandText::readTable(Words{"hierarchy", "name", "where", "name", "=", "Inbox"}, error);
  ASSERT_TRUE(single) << error;
  EXPECT_EQ(single->kind, commandText::TableRequest::Kind::hierarchy);
  ASSERT_NE(single->restriction.get(), nullptr);
  EXPECT_EQ(single->restriction.get()->rt, RES_PROPERTY);
  auto bare = commandText::readTable(Words{"associated", "subject"}, error);
  ASSERT_TRUE(bare) << error;
  // A request without where is complete. Its restriction is a null pointer and not a node without
  // children, so code using it has to test for null.
  EXPECT_EQ(bare->restriction.get(), nullptr);
  EXPECT_TRUE(bare->sorts.empty());
}

TEST(StoreProviderCommandText, BadTableRequestsSayWhatIsWrong) {
  // A case pairs a command line with a piece of the message it must give, so the rest of the
  // wording may change freely. The lines must split into words without error, because the loop
  // dereferences the words without a check.
  const std::pair<std::string, std::string> cases[] = {
      {"", "usage"},
      {"folders subject", "usage"},
      {"contents", "usage"},
      {"contents subject,,body", "not a tag: "},
      {"contents nosuch", "not a tag: nosuch"},
      {"contents subject sort", "sort names no column"},
      {"contents subject sort subject up", "a sort is TAG asc|desc"},
      {"contents subject sort subject", "a sort is TAG asc|desc"},
      {"contents subject order subject", "expected sort or where"},
      {"contents subject where", "a condition is"},
      {"contents subject where subject contains", "a condition is"},
      {"contents subject where importance contains 2", "contains needs a text property"},
      {"contents subject where subject & 1", "a bitmask needs a long property"},
      {"contents subject where flags & x1", "a bitmask needs a long property"},
      {"contents subject where flags ~ 1", "not an operator: ~"},
      {"contents subject where importance = high", "not a value of importance: high"},
      {"contents subject where flags & 1 xor flags & 2", "conditions are joined by and"},
      {"contents subject where flags & 1 or", "conditions are joined by and, or: nothing after or"},
      {"contents subject where ( flags & 1 or flags & 2", "a ( is closed by )"},
      {"contents subject where flags & 1 )", "a ) closes no ("},
      {"contents subject where not", "a condition is"},
      {"contents subject where size size < x", "a size condition is"},
      {"contents subject where importance startswith x", "startswith needs a text property"},
      {"contents subject sort subject asc categories 2", "categories N"},
      {"contents subject sort subject asc categories 1 expanded 2", "expanded M"},
      {"contents subject where flags & 1 and", "conditions are joined by and"},
      {"contents subject where flags & 1 sort subject asc", "sort and categories come before where"},
  };
  for (const auto& [line, expected] : cases) {
    std::string error;
    EXPECT_FALSE(commandText::readTable(*commandText::splitWords(line), error)) << line;
    EXPECT_NE(error.find(expected), std::string::npos) << line << ": " << error;
  }
}

TEST(StoreProviderCommandText, ASearchRequestReadsScopeFoldersAndConditions) {
  std::string error;
  // The folders form one word joined by commas, with a dot for the current folder. The conditions
  // after it are pairs of a property and a text, without an operator between them.
  auto request = commandText::readSearch(
      *commandText::splitWords(
          R"(Found recursive {00000000-0000-0000-0000-000000000001},. body "two words" subject x)"),
      error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->name, "Found");
  EXPECT_TRUE(request->recursive);
  EXPECT_EQ(request->folders, (Words{"{00000000-0000-0000-0000-000000000001}", "."}));
  const SRestriction* root = request->restriction.get();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->rt, RES_AND);
  // Two pairs join as an AND although no "and" is written between them.
  ASSERT_EQ(root->res.resAnd.cRes, 2u);
  EXPECT_EQ(root->res.resAnd.lpRes[0].res.resContent.ulPropTag, 0x1000001Fu);
  EXPECT_EQ(std::u16string(root->res.resAnd.lpRes[0].res.resContent.lpProp->Value.lpszW), u"two words");
  EXPECT_EQ(root->res.resAnd.lpRes[1].res.resContent.ulPropTag, 0x0037001Fu);

  auto shallow = commandText::readSearch(Words{"S", "shallow", ".", "subject", "x"}, error);
  ASSERT_TRUE(shallow) << error;
  EXPECT_FALSE(shallow->recursive);
  // A single pair becomes the root itself, without an AND around it.
  EXPECT_EQ(shallow->restriction.get()->rt, RES_CONTENT);

  // The refused lines lack a name, a scope or a condition, use an unknown scope, leave a property
  // without its text, name an unknown property, or give the same property twice.
  for (const char* bad : {"", "S", "S deep .", "S recursive .", "S recursive . subject", "S recursive . title x",
                          "S recursive . subject x subject y"}) {
    EXPECT_FALSE(commandText::readSearch(*commandText::splitWords(bad), error)) << bad;
  }
}

TEST(StoreProviderCommandText, RestrictionsJoinWithOrAndNotAndPrintBackInTheirWords) {
  std::string error;
  // One line covers the grammar: a prefix match, parentheses, not, a condition on the recipients,
  // two properties compared, exists, and a size. Five parts joined by "or" must come out as five
  // children.
  auto read = commandText::readRestriction(
      *commandText::splitWords("subject startswith Re and ( importance = 2 or not flags & 0x4 ) or recipients ( email "
                               "is \"a b\" ) or deliverytime > prop submittime or body exists or subject size <= 8"),
      0, error);
  ASSERT_TRUE(read) << error;
  // "and" binds closer than "or": an OR of five, its first an AND of two.
  commandText::Restriction moved = std::move(*read);
  const SRestriction* root = moved.get();
  ASSERT_EQ(root->rt, RES_OR);
  ASSERT_EQ(root->res.resOr.cRes, 5u);
  const SRestriction* any = root->res.resOr.lpRes;
  ASSERT_EQ(any[0].rt, RES_AND);
  EXPECT_EQ(any[0].res.resAnd.lpRes[0].res.resContent.ulFuzzyLevel, FL_PREFIX | FL_IGNORECASE);
  const SRestriction& inner = any[0].res.resAnd.lpRes[1];
  ASSERT_EQ(inner.rt, RES_OR);
  EXPECT_EQ(inner.res.resOr.lpRes[1].rt, RES_NOT);
  EXPECT_EQ(inner.res.resOr.lpRes[1].res.resNot.lpRes->rt, RES_BITMASK);
  ASSERT_EQ(any[1].rt, RES_SUBRESTRICTION);
  EXPECT_EQ(any[1].res.resSub.ulSubObject, 0x0E12000Du);
  // The operator "is" matches the full text and, like contains and startswith, ignores case.
  EXPECT_EQ(any[1].res.resSub.lpRes->res.resContent.ulFuzzyLevel, FL_FULLSTRING | FL_IGNORECASE);
  EXPECT_EQ(any[2].rt, RES_COMPAREPROPS);
  // The word prop after an operator makes the right side a second property, so the two tags are
  // compared and no value is stored.
  EXPECT_EQ(any[2].res.resCompareProps.relop, RELOP_GT);
  EXPECT_EQ(any[2].res.resCompareProps.ulPropTag2, 0x00390040u);
  EXPECT_EQ(any[3].rt, RES_EXIST);
  EXPECT_EQ(any[3].res.resExist.ulPropTag, 0x1000001Fu);
  EXPECT_EQ(any[4].rt, RES_SIZE);
  EXPECT_EQ(any[4].res.resSize.relop, RELOP_LE);
  EXPECT_EQ(any[4].res.resSize.cb, 8u);

  const std::string printed = commandText::restrictionText(*root);
  // The printed text has a fixed form that differs from the input: a join inside another join gets
  // parentheses, and so does the operand of not. The outermost join gets none.
  EXPECT_EQ(
      printed,
      "( subject startswith Re and ( importance = 2 or not ( flags & 0x4 ) ) ) or recipients ( email is \"a b\" ) "
      "or deliverytime > prop submittime or body exists or subject size <= 8");
  auto again = commandText::readRestriction(*commandText::splitWords(printed), 0, error);
  ASSERT_TRUE(again) << error;
  // Comparing the text printed after a second reading shows that the fixed form reproduces itself,
  // without walking both trees.
  EXPECT_EQ(commandText::restrictionText(*again->get()), printed);

  // Parentheses of one kind merge into the join around them.
  auto flat = commandText::readRestriction(
      Words{"(", "flags", "&", "1", "and", "flags", "&", "2", ")", "and", "flags", "&", "4"}, 0, error);
  ASSERT_TRUE(flat) << error;
  EXPECT_EQ(flat->get()->rt, RES_AND);
  // Had the parentheses been kept as a node, the root would have two children, an AND of two and
  // the last bitmask. Merged, it has three.
  EXPECT_EQ(flat->get()->res.resAnd.cRes, 3u);
}

TEST(StoreProviderCommandText, CategoriesAreTheFirstSorts) {
  std::string error;
  auto request = commandText::readTable(
      *commandText::splitWords("contents subject sort class asc subject desc categories 1 where subject exists"),
      error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->categories, 1u);
  // With no expanded word, the expanded count follows the categories, here one of one.
  EXPECT_EQ(request->expanded, 1u);
  commandText::SortOrder order(request->sorts, request->categories, request->expanded);
  EXPECT_EQ(order.get()->cCategories, 1u);
  EXPECT_EQ(order.get()->cExpanded, 1u);
  auto collapsed = commandText::readTable(
      *commandText::splitWords("contents subject sort class asc subject desc categories 2 expanded 0"), error);
  ASSERT_TRUE(collapsed) << error;
  EXPECT_EQ(collapsed->categories, 2u);
  // An explicit 0 collapses both categories; it must not be taken for a count that was left out.
  EXPECT_EQ(collapsed->expanded, 0u);
  EXPECT_EQ(commandText::readTable(Words{"recipients", "name,email"}, error)->kind,
            commandText::TableRequest::Kind::recipients);
}

}  // namespace
