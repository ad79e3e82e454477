// RES_CONTENT: answered by the full-text index, by the mail server's hits of a running
// search, or locally with LIKE, STARTING WITH, CONTAINING and the store's match functions.

#include <boost/format.hpp>

#include "common/ErrorLocation.h"
#include "dbserver/db/TextRepairs.h"
#include "dbserver/query/FullTextQuery.h"
#include "dbserver/query/IServerSearchConditions.h"
#include "dbserver/query/RestrictionProcessor.h"
#include "dbserver/query/RestrictionProcessorOwner.h"
#include "dbserver/query/RestrictionText.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using F = SqlAstFactory;
using namespace restrictionText;

constexpr ULONG kMarkerTag = 0xAF0F0003;
constexpr int kMarkerStoredId = -20721;
constexpr ULONG kWordPrefixMatch = 0x10;
constexpr ULONG kPhraseMatch = 0x20;
// Reserved values of search_hits.cond. Criterion indexes are used only from 0 up, so these
// negative values cannot collide with a criterion's own hits.
constexpr int kFoldersListedCond = -5;
constexpr int kChangesListedCond = -3;
constexpr std::size_t kShortColumnSize = 255;

std::string format(const char* pattern, const std::string& hex, int value) {
  return (boost::format(pattern) % hex % value).str();
}

// The pieces of the test for a local change of the message.
ColumnRef changedPieces(const std::string& o, const IServerSearchConditions& criteria) {
  // Pieces come as pairs of alias and text, with an empty alias for plain SQL. The whole test is
  // one bracketed OR of coalesce and exists terms, so a null column reads as unchanged and the
  // result is true or false, not unknown. That lets a caller put "not" in front and get the exact
  // opposite.
  ColumnRef changed =
      F::createColumnRef("", "(coalesce(", o, "is_new, 'F') = 'T' or coalesce(", o, "has_moved, 0) <> 0 or (coalesce(");
  F::appendColumnRef(changed, o,
                     "props_changed, 0) <> 0 and exists (select 1 from property pc where pc.object_version = ");
  F::appendColumnRef(
      changed, o,
      "object_version and pc.prop_id in (" + bodyPropIdList() + ") and bin_and(pc.flags, 1) = 1)) or coalesce(");
  if (criteria.ownAnswersMarked()) {
    F::appendColumnRef(changed, o,
                       format("nested_changed, 'F') = 'T' or exists (select 1 from search_hits sm where sm.folder_id "
                              "= x'%s' and sm.cond = %d and sm.object_id = ",
                              guidToHex(criteria.getSearchFolderId()), kChangesListedCond));
    F::appendColumnRef(changed, o, "id))");
  } else {
    F::appendColumnRef(changed, o, "nested_changed, 'F') = 'T')");
  }
  return changed;
}

// The test that the message holds the marker property.
ColumnRef heldPieces(const std::string& o) {
  // The prop_type of 3 is the low word of kMarkerTag, passed as a second format argument, not a
  // remainder of the id. A row counts only while the flag value 2 is clear.
  return F::createColumnRef("", "exists (select 1 from property hs where hs.object_version = ", o,
                            (boost::format("object_version and hs.prop_id = %d and hs.prop_type = %u and "
                                           "bin_and(hs.flags, 2) = 0)") %
                             kMarkerStoredId % 3u)
                                .str());
}

}  // namespace

// Looks up the 16-bit property id in the owner's set of absent ids, after MV_INSTANCE is stripped
// from the tag. Without an owner or a set, on recipient tables and for computed properties the
// answer is false, which means only that the caller has to build the real comparison.
bool RestrictionProcessor::isAbsentProperty(ULONG tag) const {
  const std::set<std::uint16_t>* absent = owner_ == nullptr ? nullptr : owner_->getAbsentPropIds();
  if (absent == nullptr || tableKind_ == SqlTableJoiner::kRecipientKind || isComputedProperty(tag)) return false;
  const ULONG plain = tag & ~MV_INSTANCE;
  return SqlTableJoiner::isPropertyTableTag(plain) && absent->count(static_cast<std::uint16_t>(PROP_ID(plain))) != 0;
}

// Picks who answers, in a fixed order. In full-text mode an indexed property turns into a constant
// that leaves the row to the index; next, on table kind 2, a criterion known to the search goes to
// the server's hits; everything else is compared locally. A null lpProp skips the index test and
// is rejected in the local step.
ConditionPtr RestrictionProcessor::processRestrictionContent(const SContentRestriction& content, bool underNot) {
  const FullTextQuery* fullText = owner_ == nullptr ? nullptr : owner_->getFullTextQuery();
  if (fullTextMode_ && fullText != nullptr && content.lpProp != nullptr && fullText->isIndexedProperty(*content.lpProp))
    return fullTextNeutralConstant();
  const IServerSearchConditions* criteria = owner_ == nullptr ? nullptr : owner_->getServerSearchConditions();
  if (criteria != nullptr && tableKind_ == 2) {
    const int index = criteria->findBodyCriterion(content);
    if (index >= 0) return processRestrictionContentServer(content, underNot, index);
  }
  return processRestrictionContentLocal(content, underNot);
}

ConditionPtr RestrictionProcessor::processRestrictionContentServer(const SContentRestriction& content, bool underNot,
                                                                   int criterion) {
  const IServerSearchConditions& criteria = *owner_->getServerSearchConditions();
  // Until the server has answered, its hit lists say nothing about a message, so the local
  // comparison decides alone.
  if (!criteria.serverAnswered()) return processRestrictionContentLocal(content, underNot);
  if (criteria.listsForAllFolders()) return createUnchangedHitsCondition(content, criterion);
  // Built with underNot set whatever the caller passed: the prefix and whole-value forms that read
  // a long column then come back as iif(..., 1, 0) = 1, so a missing value is false and not
  // unknown inside the AND/OR mix below.
  const ConditionPtr local = processRestrictionContentLocal(content, true);
  const ConditionPtr hits = createSearchHitsCondition(criterion, criteria.listsExact(), local);
  if (!criteria.listsPerMailFolder()) return hits;
  const std::string& o = joiner_->getAlias();
  // The text ends just before the folder id, so it serves both branches, once as it is and once
  // behind "not". Exists is never unknown, so each message takes one branch: a listed parent
  // folder leads to the unchanged-message test, any other to the marker test.
  const std::string listed =
      format("exists (select 1 from search_hits sf where sf.folder_id = x'%s' and sf.cond = %d and sf.object_id = ",
             guidToHex(criteria.getSearchFolderId()), kFoldersListedCond);
  return F::createOrNode(
      F::createAndNode(F::createLeafNode(F::createColumnRef("", listed, o, "parent_id)")),
                       createUnchangedHitsCondition(content, criterion)),
      F::createAndNode(F::createLeafNode(F::createColumnRef("", "not " + listed, o, "parent_id)")), hits));
}

// Splits messages by a marker property: without the mark the local condition decides, with it the
// search_hits rows of this criterion do. With listsExact the mere presence of the property is the
// mark; otherwise its number must be 1. A marker holding 0 therefore leads to the hits in the
// first case and to the local condition in the second.
ConditionPtr RestrictionProcessor::createSearchHitsCondition(int criterion, bool listsExact,
                                                             const ConditionPtr& local) {
  const IServerSearchConditions& criteria = *owner_->getServerSearchConditions();
  const std::string marker = joiner_->addJoinByProperty(kMarkerTag, -1);
  ConditionPtr unmarked;
  ConditionPtr marked;
  if (listsExact) {
    unmarked = F::createIsNullNode(F::createColumnRef(marker, "object_version"));
    marked = F::createIsNotNullNode(F::createColumnRef(marker, "object_version"));
  } else {
    // Coalesce turns a missing marker row into 0, which is unmarked; a bare null <> 1 would be
    // unknown and the message would match neither branch.
    unmarked = F::createLeafNode(F::createColumnRef("", "coalesce(", marker, "number, 0) <> 1"));
    marked = F::createLeafNode(F::createColumnRef("", "coalesce(", marker, "number, 0) = 1"));
  }
  const ConditionPtr hits = F::createLeafNode(F::createColumnRef(
      "",
      format("exists (select 1 from search_hits sh where sh.folder_id = x'%s' and sh.cond = %d and sh.object_id = ",
             guidToHex(criteria.getSearchFolderId()), criterion),
      joiner_->getAlias(), "id)"));
  return F::createOrNode(F::createAndNode(unmarked, local), F::createAndNode(marked, hits));
}

// Takes the server's hits for a message that is unchanged or holds the marker, and compares
// locally one that is changed and lacks it. The two guards, "not changed or held" and "changed and
// not held", are exact opposites, so one side decides each message.
ConditionPtr RestrictionProcessor::createUnchangedHitsCondition(const SContentRestriction& content, int criterion) {
  const IServerSearchConditions& criteria = *owner_->getServerSearchConditions();
  const std::string& o = joiner_->getAlias();
  const ColumnRef changed = changedPieces(o, criteria);
  const ColumnRef held = heldPieces(o);

  ColumnRef server = F::createColumnRef(
      "",
      format("(exists (select 1 from search_hits sh where sh.folder_id = x'%s' and sh.cond = %d and sh.object_id = ",
             guidToHex(criteria.getSearchFolderId()), criterion),
      o, "id) and (not ");
  F::appendColumnRefs(server, changed);
  F::appendColumnRef(server, "", " or ");
  F::appendColumnRefs(server, held);
  F::appendColumnRef(server, "", "))");

  ColumnRef localPart = F::createColumnRef("", "(");
  F::appendColumnRefs(localPart, changed);
  F::appendColumnRef(localPart, "", " and not ");
  F::appendColumnRefs(localPart, held);
  F::appendColumnRef(localPart, "", ")");

  // The local match runs in a nested select, so its value joins stay inside it.
  JoinerPtr subJoiner = joiner_->createSubJoiner();
  // The child is asked for the local comparison directly and with full-text mode off; going
  // through processRestrictionContent would find the same criterion again and come back here.
  const RestrictionProcessorPtr nested = createChildProcessor(subJoiner, tableKind_, false);
  const ConditionPtr inner = nested->processRestrictionContentLocal(content, true);
  const ConditionPtr nestedMatch = std::make_shared<SqlAstConditionNodeSubselect>(o, subJoiner, inner);
  return F::createOrNode(F::createLeafNode(server), F::createAndNode(F::createLeafNode(localPart), nestedMatch));
}

// How a RES_CONTENT compares its value, from the property type and the fuzzy level.
struct ContentMatch {
  ULONG type = PT_UNICODE;  // PT_UNICODE, PT_STRING8 or PT_BINARY
  ULONG level = 0;          // the low word of the fuzzy level
  std::string text;         // the value as the comparison reads it
  std::string op;           // the SQL operator, its collation included; empty for a pattern
  bool collation = false;   // compared through the case-insensitive collation
  bool pattern = false;     // text is a pattern of the store's match functions
};

namespace {

constexpr const char* kLocalWhere = "RestrictionProcessor::processRestrictionContentLocal";

// The value's text: UTF-8 for the string types, the bytes for PT_BINARY; any other type
// is too complex.
std::string contentText(const SPropValue& value, ULONG type) {
  switch (type) {
    case PT_UNICODE: {
      if (value.Value.lpszW == nullptr)
        VESK_HERE(kLocalWhere).raise(E_INVALIDARG, L"RES_CONTENT restriction contains NULL lpszW");
      QueryParam wide;
      wide.setString(value.Value.lpszW, 0);
      return wide.getString();
    }
    case PT_STRING8:
      if (value.Value.lpszA == nullptr)
        VESK_HERE(kLocalWhere).raise(E_INVALIDARG, L"RES_CONTENT restriction contains NULL lpszA");
      return ansiToUtf8(value.Value.lpszA);
    case PT_BINARY:
      // The pointer is tested whatever cb says, so an empty binary value needs a non-null lpb as
      // well.
      if (value.Value.bin.lpb == nullptr)
        VESK_HERE(kLocalWhere).raise(E_INVALIDARG, L"RES_CONTENT restriction contains NULL bin.lpb");
      return std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
    default:
      VESK_HERE(kLocalWhere)
          .raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_CONTENT restriction supports only string types, got type=%04x",
                          type);
  }
}

[[noreturn]] void raiseUnknownLevel(ULONG fuzzy) {
  VESK_HERE(kLocalWhere)
      .raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_CONTENT: unknown fuzzyLevel: %d", static_cast<int>(fuzzy));
}

// Bytes match by prefix, substring or whole value, without collation or patterns.
void chooseBinaryMatch(ULONG fuzzy, ContentMatch& match) {
  // The first matching test wins, so a level with both prefix and substring bits, such as 3, is a
  // prefix match. The word flags have no word meaning for bytes: 0x10 falls in with prefix and
  // 0x20 with substring. A level with none of these bits, such as 4, raises.
  if ((match.level & (FL_PREFIX | kWordPrefixMatch)) != 0)
    match.op = " starting with ";
  else if ((match.level & (FL_SUBSTRING | kPhraseMatch)) != 0)
    match.op = " containing ";
  else if (match.level != 0)
    raiseUnknownLevel(fuzzy);
  else
    match.op = " like ";
}

// Text matches whole words or word prefixes through a pattern, else by prefix, substring
// or whole value; the first flag set in that order decides.
void chooseTextMatch(ULONG fuzzy, ContentMatch& match) {
  const bool ignoreCase = (fuzzy & FL_IGNORECASE) != 0;
  if ((match.level & kPhraseMatch) != 0) {
    match.pattern = true;
    match.text = buildWholeWordsPattern(match.text);
  } else if ((match.level & kWordPrefixMatch) != 0) {
    match.pattern = true;
    match.text = buildWordPrefixPattern(match.text);
  } else if ((match.level & FL_PREFIX) != 0) {
    match.op = " starting with ";
    match.collation = ignoreCase;
  } else if ((match.level & FL_SUBSTRING) != 0) {
    if (ignoreCase) {
      // CONTAINING ignores case by itself and needs no collation; LIKE heeds case, so the
      // case-sensitive search wraps the text instead: abc becomes %abc%.
      match.op = " containing ";
    } else {
      match.op = " like ";
      match.text = "%" + match.text + "%";
    }
  } else if (match.level != 0) {
    raiseUnknownLevel(fuzzy);
  } else {
    match.op = " like ";
    match.collation = ignoreCase;
  }
  if (match.pattern) {
    // Encoding replaces the text with the form that is sent, so the length limit has to be checked
    // after it. The operator stays empty for a pattern.
    match.text = encodeMatchPattern(match.text, ignoreCase);
    if (countUtf8Chars(match.text) > kMaxPatternChars)
      VESK_HERE(kLocalWhere)
          .raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_CONTENT: pattern longer than %u characters",
                          static_cast<unsigned>(kMaxPatternChars));
  }
  // The collation goes in front because the operator is appended right after the column name: a
  // case-insensitive prefix ends up as column collate unicode_ci starting with ?.
  if (match.collation) match.op = " collate unicode_ci" + match.op;
}

}  // namespace

// Works in steps that depend on their order: read the value, let the chooser set the operator and
// perhaps rewrite the text into a pattern or add % signs, and only then bind that text and build
// the SQL by kind of property and match.
ConditionPtr RestrictionProcessor::processRestrictionContentLocal(const SContentRestriction& content, bool underNot) {
  if (content.lpProp == nullptr) VESK_HERE(kLocalWhere).raise(E_INVALIDARG, L"NULL lpProp in content restriction");
  const SPropValue& value = *content.lpProp;
  const ULONG tag = content.ulPropTag;
  // The type bits are compared without the multi-value flags, so a tag of type 0x301F accepts a
  // single value of type 0x001F. A PT_STRING8 value against a PT_UNICODE tag raises; nothing is
  // converted to fit.
  if ((tag & 0xFFFF & ~(MV_FLAG | MV_INSTANCE)) != PROP_TYPE(value.ulPropTag))
    VESK_HERE(kLocalWhere)
        .raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_CONTENT: Mismatching tags: res.tag=%08x, prop.tag=%08x", tag,
                        value.ulPropTag);
  ContentMatch match;
  match.type = PROP_TYPE(value.ulPropTag);
  match.text = contentText(value, match.type);
  match.level = content.ulFuzzyLevel & 0xFFFF;
  if (match.type == PT_BINARY)
    chooseBinaryMatch(content.ulFuzzyLevel, match);
  else
    chooseTextMatch(content.ulFuzzyLevel, match);

  QueryParam param;
  param.setBytes(match.text, match.type == PT_BINARY);
  // Computed properties go first because they are read through a subquery. Patterns must go before
  // the prefix test: level 0x12 carries both the word-prefix and the FL_PREFIX bits, and its
  // operator is empty.
  if (isComputedProperty(tag)) return computedContentCondition(tag, match, param);
  if (match.pattern) return patternContentCondition(tag, match, param);
  if ((match.level & FL_PREFIX) != 0 && match.type != PT_BINARY)
    return prefixContentCondition(tag, match, param, underNot);
  return columnContentCondition(tag, match, param, underNot);
}

ConditionPtr RestrictionProcessor::computedContentCondition(ULONG tag, const ContentMatch& match,
                                                            const QueryParam& param) {
  ColumnRef ref = createComputedSubquery(tag, false);
  if (match.pattern) {
    F::prependColumnRef(ref, "", "string_matches(");
    F::appendColumnRef(ref, "", ", ?) = 1");
  } else {
    F::appendColumnRef(ref, "", match.op);
    F::appendColumnRef(ref, "", "?");
  }
  return F::createLeafNode(ref, param);
}

// The match functions read the short column and, where the property has one, the long.
ConditionPtr RestrictionProcessor::patternContentCondition(ULONG tag, const ContentMatch& match,
                                                           const QueryParam& param) {
  const std::string column = propTagToSearchColumn(tag);
  const std::string longColumn = propTagToLongSearchColumn(tag);
  if (column.empty()) return F::createFalseNode();
  const std::string alias = joiner_->addJoinByProperty(tag, -1);
  const std::string cast = castParamToVarchar(match.text);
  if (!longColumn.empty())
    return F::createLeafNode(
        F::createColumnRef("", "property_matches(", alias, column + ", ", alias, longColumn + ", " + cast + ") = 1"),
        param);
  return F::createLeafNode(F::createColumnRef("", "property_matches(", alias, column + ", NULL, " + cast + ") = 1"),
                           param);
}

// A text prefix: a value too long for the short column lives in the long one, so both
// are read, and below a RES_NOT a missing value counts as no match.
ConditionPtr RestrictionProcessor::prefixContentCondition(ULONG tag, const ContentMatch& match, const QueryParam& param,
                                                          bool underNot) {
  const std::string column = propTagToSearchColumn(tag);
  const std::string longColumn = propTagToLongSearchColumn(tag);
  const bool absent = isAbsentProperty(tag);
  // Under a RES_NOT the forms that read a long column become iif((...), 1, 0) = 1. A comparison
  // with a missing value is unknown and would stay unknown when negated, dropping the row; as 0 =
  // 1 it is false, and the NOT selects the row.
  const std::string head = underNot ? "iif((" : "(";
  const std::string end = underNot ? "), 1, 0) = 1" : ")";
  const std::string& op = match.op;
  if (match.text.size() > kShortColumnSize) {
    if (longColumn.empty() || (absent && !underNot)) return F::createFalseNode();
    const std::string alias = joiner_->addJoinByProperty(tag, -1);
    return F::createLeafNode(F::createColumnRef("", head, alias, longColumn + op + "?" + end), param);
  }
  if (column.empty() || (absent && !underNot)) return F::createFalseNode();
  const std::string alias = joiner_->addJoinByProperty(tag, -1);
  // The subject's upper-case index narrows a case-insensitive prefix of the message's own subject.
  const bool subjectIndex =
      match.collation && alias == joiner_->getAlias() && PROP_ID(tag) == 0x0037 && isValidUtf8(match.text);
  ColumnRef shortPart;
  std::vector<QueryParam> params;
  // The upper-case test only narrows the rows: the collated comparison is still added behind it
  // and decides.
  if (subjectIndex) {
    shortPart = createUpperCaseCondition(alias, column, " starting with ");
    F::appendColumnRef(shortPart, "", " and ");
    params.push_back(param);
  }
  F::appendColumnRef(shortPart, alias, column + op + "?");
  // One copy of the value for each placeholder, in the order they stand in the text: the
  // upper-case test if present, the short column, then the long one, so at most three.
  params.push_back(param);
  if (longColumn.empty()) {
    if (!subjectIndex) return F::createLeafNode(shortPart, param);
    return F::createLeafNode(shortPart, params);
  }
  ColumnRef ref = F::createColumnRef("", head + "(", alias, longColumn + " is null and ");
  F::appendColumnRefs(ref, shortPart);
  F::appendColumnRef(ref, "", ") or (");
  F::appendColumnRef(ref, alias, longColumn + " is not null and ");
  F::appendColumnRef(ref, alias, longColumn + op + "?)" + end);
  params.push_back(param);
  return F::createLeafNode(ref, params);
}

// A whole value, a substring, or a binary prefix: the short column alone, the long
// column where it holds the value, or bytes of either.
ConditionPtr RestrictionProcessor::columnContentCondition(ULONG tag, const ContentMatch& match, const QueryParam& param,
                                                          bool underNot) {
  const std::string column = propTagToSearchColumn(tag);
  const std::string longColumn = propTagToLongSearchColumn(tag);
  const bool absent = isAbsentProperty(tag);
  // An absent property may become a constant false only where the full comparison would act the
  // same: outside a RES_NOT, where unknown and false both drop the row, and with a long column,
  // where iif yields 0. Under a RES_NOT without a long column the plain comparison stays unknown
  // when negated, while a constant false would turn into true and select the row.
  if (column.empty() || (absent && (!underNot || !longColumn.empty()))) return F::createFalseNode();
  const std::string alias = joiner_->addJoinByProperty(tag, -1);
  const std::string& op = match.op;
  const std::string tail = underNot ? "?, 1, 0) = 1" : "?";
  if (longColumn.empty()) return F::createLeafNode(F::createColumnRef(alias, column, "", op + "?"), param);
  // Bytes are compared as an octet blob, which keeps character sets out of it. The short column is
  // preferred here, while the text form below prefers the long one.
  if (match.type == PT_BINARY)
    return F::createLeafNode(
        F::createColumnRef("", underNot ? "iif(cast(coalesce(" : "cast(coalesce(", alias, column + ", ", alias,
                           longColumn + ") as blob character set octets)" + op + tail),
        param);
  // Up to 255 characters the text could stand in either column and gets the two-branch form; from
  // 256 on, coalesce takes the long column first and falls back to the short.
  if (countUtf8Chars(match.text) < 256) return shortTextContentCondition(tag, alias, match, param, underNot);
  return F::createLeafNode(F::createColumnRef("", underNot ? "iif(coalesce(" : "coalesce(", alias, longColumn + ", ",
                                              alias, column + ")" + op + tail),
                           param);
}

// A text that fits the short column: the short column where the long one is empty, else
// the long one; a case-insensitive whole subject of the message itself also goes through
// the subject's upper-case index.
ConditionPtr RestrictionProcessor::shortTextContentCondition(ULONG tag, const std::string& alias,
                                                             const ContentMatch& match, const QueryParam& param,
                                                             bool underNot) {
  const std::string column = propTagToSearchColumn(tag);
  const std::string longColumn = propTagToLongSearchColumn(tag);
  const std::string& op = match.op;
  const std::string& text = match.text;
  ColumnRef pieces = F::createColumnRef("", underNot ? "iif((" : "(", alias, longColumn + " is null and ", alias,
                                        column + op + "?" + ") or (");
  F::appendColumnRef(pieces, alias, longColumn + " is not null and ");
  F::appendColumnRef(pieces, alias, longColumn + op + "?" + (underNot ? "), 1, 0) = 1" : ")"));
  // LIKE reads % and _ as wildcards and = does not, so a text holding either must skip the
  // equality test or lose matches. Only the whole-value level qualifies, with at most 255 UTF-16
  // units.
  if (match.collation && alias == joiner_->getAlias() && PROP_ID(tag) == 0x0037 && match.level == 0 &&
      text.find_first_of("%_") == std::string::npos && countUtf16Units(text) <= kShortColumnSize && isValidUtf8(text)) {
    ColumnRef ref = createUpperCaseCondition(alias, column, " = ");
    // The brackets matter: AND binds tighter than OR, and without underNot the pieces are a bare
    // OR, so the long-column case would escape the upper-case test.
    F::appendColumnRef(ref, "", " and (");
    F::appendColumnRefs(ref, pieces);
    F::appendColumnRef(ref, "", ")");
    return F::createLeafNode(ref, std::vector<QueryParam>{param, param, param});
  }
  return F::createLeafNode(pieces, param, param);
}
