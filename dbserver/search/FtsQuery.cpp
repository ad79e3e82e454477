#include "dbserver/search/FtsQuery.h"

#include <algorithm>

#include "dbserver/search/IndexRowStatement.h"
#include "dbserver/search/IndexedFieldsHelper.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Concat.h"

namespace {

constexpr ULONG kTypeFlags = MV_FLAG | MV_INSTANCE;

// The property-table string column of an id, or 0 for the inline tags' ids.
int propertyTableColumnId(ULONG id) noexcept {
  if (id == 0x0010 || id == 0x001A || id == 0x0E02) return static_cast<int>(id);
  const auto& inlineTags = IndexedFieldsHelper::getInlineStringTags();
  const bool isInline =
      std::any_of(inlineTags.begin(), inlineTags.end(), [id](ULONG tag) { return PROP_ID(tag) == id; });
  return isInline ? 0 : 0x1000;
}

// "X%08x" of the tag, an 8-bit string tag written as its Unicode form.
std::string inlineFieldName(const char* prefix, ULONG tag) {
  const ULONG printed = (tag & 0xFFFF) == PT_STRING8 ? (tag & 0xFFFF0000) | PT_UNICODE : tag;
  char name[64];
  printfToBuffer(name, sizeof name, "%sX%08x", prefix, static_cast<unsigned>(printed));
  return name;
}

std::string fieldName(ULONG tag, bool longForm) {
  const ULONG type = PROP_TYPE(tag) & ~kTypeFlags;
  switch (type) {
    case PT_I2:
    case PT_LONG:
    case PT_CURRENCY:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME: return longForm ? "" : "number";
    case PT_R4:
    case PT_DOUBLE:
    case PT_APPTIME: return longForm ? "" : "real_number";
    case PT_STRING8:
    case PT_UNICODE: break;
    default: return "";
  }
  const int column = propertyTableColumnId(PROP_ID(tag));
  if (column == 0) return inlineFieldName(longForm ? "long_" : "", tag);
  return vesk::text::concat("p", std::to_string(column), longForm ? "_long_string" : "_string");
}

bool isStringType(ULONG type) noexcept {
  const ULONG single = type & ~kTypeFlags;
  return single == PT_STRING8 || single == PT_UNICODE;
}

void walkConnective(FtsMatchState& state, const SRestriction& node, std::string& out, bool negated, bool& answered) {
  const SAndRestriction& group = node.res.resAnd;
  // Nothing of an empty group, or of one whose children are missing, is in the
  // expression.
  if (group.cRes == 0 || group.lpRes == nullptr) {
    answered = false;
    return;
  }
  const bool isOr = node.rt == RES_OR;
  std::string joined;
  bool allAnswered = true;
  for (ULONG i = 0; i < group.cRes; ++i) {
    std::string child;
    bool childAnswered = true;
    ftsQuery::buildMatchExpression(state, group.lpRes[i], child, negated, childAnswered);
    allAnswered = allAnswered && childAnswered;
    if (child.empty()) continue;
    if (!joined.empty()) joined += isOr ? " | " : " ";
    joined += child;
  }
  if (!allAnswered) {
    answered = false;
    // Below a NOT the expression would negate the answered part alone; an OR that
    // matches in part would drop from the candidates the rows that match only the
    // branch the index does not answer.
    if (negated || (isOr && !joined.empty())) state.setIndexUnusable();
  }
  if (!joined.empty()) out += "(" + joined + ")";
}

void walkCondition(FtsMatchState& state, const SPropValue* value, bool isProperty, ULONG relop, std::string& out,
                   bool& answered) {
  answered = false;
  if (value == nullptr) return;
  if (!ftsQuery::isIndexedProperty(*value)) {
    if (IndexedFieldsHelper::isIndexBlockingProperty(*value)) state.setIndexUnusable();
    return;
  }
  // The SQL side leaves every condition on an indexed id to the index, so one the
  // expression cannot state (a word match is no inequality; a binary value has no
  // field) makes the index unusable.
  if (isProperty && relop != RELOP_EQ) {
    state.setIndexUnusable();
    return;
  }
  const std::string condition = ftsQuery::buildFieldCondition(state, *value);
  if (condition.empty()) {
    state.setIndexUnusable();
    return;
  }
  out += condition;
  answered = true;
}

}  // namespace

namespace ftsQuery {

std::string getFieldName(ULONG tag) { return fieldName(tag, false); }

std::string getLongFieldName(ULONG tag) { return fieldName(tag, true); }

bool isIndexedProperty(const SPropValue& value) noexcept {
  if (!IndexedFieldsHelper::isIndexedProperty(value)) return false;
  if (!isStringType(PROP_TYPE(value.ulPropTag))) return true;
  // A text without a word would ask the daemon for nothing, which it answers with every
  // row: such a condition is left to the statement.
  try {
    std::string text;
    IndexedFieldsHelper::propValueToString(value, text);
    return IndexedFieldsHelper::hasIndexWord(text);
  } catch (...) {
    // A value without its text fails where the expression is built.
    return true;
  }
}

std::string buildFieldCondition(FtsMatchState&, const SPropValue& value) {
  const std::string field = getFieldName(value.ulPropTag);
  if (field.empty()) return {};
  const std::string longField = getLongFieldName(value.ulPropTag);
  const std::string fieldPart = longField.empty() ? "@" + field : "@(" + field + "," + longField + ")";
  std::string text;
  IndexedFieldsHelper::propValueToString(value, text);
  IndexedFieldsHelper::escapeText(text);
  return "(" + fieldPart + " " + text + ")";
}

void buildMatchExpression(FtsMatchState& state, const SRestriction& node, std::string& out, bool negated,
                          bool& answered) {
  switch (node.rt) {
    case RES_AND:
    case RES_OR: walkConnective(state, node, out, negated, answered); return;
    case RES_NOT: {
      if (node.res.resNot.lpRes == nullptr) {
        answered = false;
        return;
      }
      std::string child;
      buildMatchExpression(state, *node.res.resNot.lpRes, child, true, answered);
      if (!child.empty()) out += "(!(" + child + "))";
      return;
    }
    case RES_CONTENT: walkCondition(state, node.res.resContent.lpProp, false, 0, out, answered); return;
    case RES_PROPERTY:
      walkCondition(state, node.res.resProperty.lpProp, true, node.res.resProperty.relop, out, answered);
      return;
    case RES_SUBRESTRICTION: {
      if (node.res.resSub.lpRes == nullptr) {
        answered = false;
        return;
      }
      std::string child;
      buildMatchExpression(state, *node.res.resSub.lpRes, child, negated, answered);
      if (!child.empty()) out += "( (" + child + ") )";
      return;
    }
    case RES_COMMENT:
    case RES_ANNOTATION: {
      const SRestriction* child = node.rt == RES_COMMENT ? node.res.resComment.lpRes : node.res.resAnnotation.lpRes;
      if (child == nullptr) {
        answered = false;
        return;
      }
      buildMatchExpression(state, *child, out, negated, answered);
      return;
    }
    default: answered = false; return;
  }
}

void restrictionToMatchQuery(FtsMatchState& state, const SRestriction& restriction, std::string& text) {
  bool answered = true;
  buildMatchExpression(state, restriction, text, false, answered);
}

}  // namespace ftsQuery
