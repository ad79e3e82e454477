// The value columns, restriction values as bound parameters, the expressions of computed
// properties, and RES_PROPERTY, RES_COMPAREPROPS, RES_BITMASK and RES_SIZE.

#include <cstring>

#include "common/ErrorLocation.h"
#include "common/PropertyHelpers.h"
#include "comsupport/EntryId.h"
#include "comsupport/InstanceKey.h"
#include "dbserver/db/TextRepairs.h"
#include "dbserver/props/ObjectColumnCatalog.h"
#include "dbserver/query/FullTextQuery.h"
#include "dbserver/query/RestrictionProcessor.h"
#include "dbserver/query/RestrictionProcessorOwner.h"
#include "dbserver/query/RestrictionText.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// Below a RES_NOT a comparison that is NULL for a missing value (a computed value, two
// compared properties, a bitmask) is made false, as the content forms do: the NOT then
// matches the row, and a condition and its NOT stay each other's complement.
ConditionPtr falseWhenNull(ColumnRef expression, const std::vector<QueryParam>& params) {
  // The appended text closes the call, so a condition such as "x = ?" becomes "iif(x = ?, 1, 0) =
  // 1". When x is null, iif takes its last argument and the whole reads 0 = 1, which is false and
  // not null. The expression is a by-value copy, and params must hold one entry for each "?"
  // already in its text.
  SqlAstFactory::prependColumnRef(expression, "", "iif(");
  SqlAstFactory::appendColumnRef(expression, "", ", 1, 0) = 1");
  return SqlAstFactory::createLeafNode(expression, params);
}

// The operator text of a comparison, as createComparisonNode writes it.
std::string comparisonText(ULONG relop) {
  switch (relop) {
    case RELOP_EQ: return " = ";
    case RELOP_NE: return " != ";
    case SqlAstFactory::kRelopCaseInsensitiveMatch: return " collate unicode_ci like ";
    default: return SqlAstFactory::relopToString(relop);
  }
}

using F = SqlAstFactory;
using namespace restrictionText;

// Strips the multi-value bits from a property type, so PT_MV_LONG (0x1003) reduces to PT_LONG
// (0x0003) and both search the same column.
constexpr ULONG kTypeMask = 0xFFFF & ~(MV_FLAG | MV_INSTANCE);
constexpr ULONG kSidTag = 0xAF000102;
constexpr ULONG kObjectChangedTag = 0xAF260014;
constexpr ULONG kParentEntryIdTag = 0x0E090102;
constexpr ULONG kLongTermEntryIdTag = 0x66700102;
constexpr ULONG kMessageFlagsTag = 0x0E070003;
constexpr ULONG kNormalizedSubjectTag = 0x0E1D001F;
// Measured in characters for text and in bytes for binary. It is also the limit in UTF-16 units
// for the extra upper-case subject condition, whose SQL casts its parameter to varchar(255).
constexpr std::size_t kShortColumnSize = 255;

// The tag with PT_STRING8 (exactly) turned into PT_UNICODE.
ULONG unicodeTag(ULONG tag) { return PROP_TYPE(tag) == PT_STRING8 ? CHANGE_PROP_TYPE(tag, PT_UNICODE) : tag; }

// Forms the name of a property's own column: prefix "X" with tag 0x0037001E gives "X0037001f", the
// same name as for the PT_UNICODE tag. The buffer has room for the prefixes used here, the longest
// being "long_X" with 8 hex digits.
std::string tagColumn(const char* prefix, ULONG tag) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%08x", prefix, unicodeTag(tag));
  return name;
}

QueryParam number(std::int64_t value) {
  QueryParam param;
  param.setNumber(value);
  return param;
}

QueryParam text(const char* value) {
  QueryParam param;
  param.setString(value, 0);
  return param;
}

// Copies by length, so zero bytes inside a GUID or an entry id don't cut the value short, and the
// caller's buffer, often a local GUID, may go away afterwards.
QueryParam bytesParam(const void* data, std::size_t size) {
  QueryParam param;
  param.setBytes(std::string(static_cast<const char*>(data), size), true);
  return param;
}

// Gives a scalar subquery that reads val from the named procedure, called with the object_version
// of the row under the alias. The last piece of text closes both the call and the subquery.
ColumnRef procedure(const char* name, const std::string& alias) {
  return F::createColumnRef("", std::string("(select val from ") + name + "(", alias, "object_version))");
}

// For these tags the caller passes a whole entry id, while the search compares object ids.
// propValueToQueryParam therefore binds only the object GUID taken out of it.
bool isEntryIdTag(ULONG tag) { return tag == PR_ENTRYID || tag == kParentEntryIdTag || tag == kLongTermEntryIdTag; }

// Whether the restriction's value needs the long column: text over the short column's
// 255 characters, or binary over its 255 bytes.
bool needsLongColumn(const QueryParam& value) {
  // Text is counted in characters, so 200 two-byte characters (400 bytes) still fit the short
  // column, while 256 ASCII letters don't. Numbers have no long form and give false.
  if (value.getType() == QueryParam::qtBinary) return value.getString().size() > kShortColumnSize;
  if (value.getType() == QueryParam::qtString) return countUtf8Chars(value.getString()) > kShortColumnSize;
  return false;
}

}  // namespace

// Maps a tag to the column that stores values of its base type, ignoring the multi-value bits. An
// empty result means the type has no searchable column; callers must test for it before they build
// a column reference.
std::string RestrictionProcessor::propTagToSearchColumn(ULONG tag) {
  switch (tag & kTypeMask) {
    case PT_I2:
    case PT_LONG:
    case PT_CURRENCY:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME: return "number";
    case PT_R4:
    case PT_DOUBLE:
    case PT_APPTIME: return "real_number";
    case PT_STRING8:
    case PT_UNICODE:
      // A text property with a column of its own is read there, and the rest share "string". The
      // multi-value bits are cleared first, so they never become part of the column name.
      return ObjectColumnCatalog::isTextColumn(PROP_ID(tag)) ? tagColumn("X", tag & ~(MV_FLAG | MV_INSTANCE))
                                                             : "string";
    case PT_BINARY: return (tag & ~MV_INSTANCE) == kSidTag ? "sid" : "binary";
    case PT_CLSID: return "binary";
    default: return {};
  }
}

// Names the column for values over the short limit, or returns an empty string when the type has
// none. For the SID tag it returns the same "sid" as propTagToSearchColumn, so callers compare the
// two names to learn whether a separate long column exists.
std::string RestrictionProcessor::propTagToLongSearchColumn(ULONG tag) {
  switch (tag & kTypeMask) {
    case PT_STRING8:
    case PT_UNICODE:
      return ObjectColumnCatalog::isTextColumn(PROP_ID(tag)) ? tagColumn("long_X", tag & ~(MV_FLAG | MV_INSTANCE))
                                                             : "long_string";
    case PT_BINARY: return (tag & ~MV_INSTANCE) == kSidTag ? "sid" : "long_binary";
    default: return {};
  }
}

// Turns one restriction value into a bound parameter, going by the type in the value's own tag.
// restrictionTag matters just for binary values, to recognise entry ids, and mvIndex just for
// multi-value types, where it picks the element. Missing pointers that are tested here raise
// E_INVALIDARG, and types outside the switch raise MAPI_E_TOO_COMPLEX.
QueryParam RestrictionProcessor::propValueToQueryParam(const SPropValue& value, ULONG restrictionTag, ULONG mvIndex) {
  static constexpr const char* kWhere = "RestrictionProcessor::propValueToQueryParam";
  const ULONG type = PROP_TYPE(value.ulPropTag);
  const _PV& v = value.Value;
  QueryParam param;
  // Must run before the element is read. With cValues 2 the indexes 0 and 1 pass and 2 raises; an
  // empty array raises for index 0.
  auto checkIndex = [&](ULONG count) {
    if (mvIndex >= count)
      VESK_HERE(kWhere).raiseFormatted(E_INVALIDARG, "RES_PROPERTY: mvIndex is %u, cValues is only %u", mvIndex, count);
  };
  switch (type) {
    case PT_I2: param.setNumber(static_cast<std::int32_t>(v.i)); break;
    case PT_LONG: param.setNumber(static_cast<std::int32_t>(v.l)); break;
    case PT_CURRENCY: param.setNumber(static_cast<std::int64_t>(v.cur.int64)); break;
    case PT_I8: param.setNumber(static_cast<std::int64_t>(v.li.QuadPart)); break;
    case PT_SYSTIME: param.setNumber(static_cast<std::int64_t>(fileTimeToInt64(v.ft))); break;
    case PT_R4: param.setDouble(v.flt); break;
    case PT_DOUBLE:
    case PT_APPTIME: param.setDouble(v.dbl); break;
    case PT_BOOLEAN: param.setBoolean(v.b); break;
    case PT_STRING8:
      if (v.lpszA == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"RES_PROPERTY: lpszA is NULL");
      param.setString(ansiToUtf8(v.lpszA).c_str(), 0);
      break;
    case PT_UNICODE:
      if (v.lpszW == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"RES_PROPERTY: lpszW is NULL");
      param.setString(v.lpszW, 0);
      break;
    case PT_CLSID:
      if (v.lpguid == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"RES_PROPERTY: lpguid is NULL");
      param = bytesParam(v.lpguid, sizeof(GUID));
      break;
    case PT_BINARY:
      if (v.bin.lpb == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"RES_PROPERTY: bin.lpb is NULL");
      // The id columns hold a GUID, so an entry id bound whole could not equal them. Other binary
      // values, record keys among them, are bound byte for byte.
      if (isEntryIdTag(restrictionTag & ~MV_INSTANCE)) {
        const GUID object = EntryId(v.bin).getObjectGuid();
        param = bytesParam(&object, sizeof object);
      } else {
        param = bytesParam(v.bin.lpb, v.bin.cb);
      }
      break;
    case PT_MV_I2:
      checkIndex(v.MVi.cValues);
      param.setNumber(static_cast<std::int32_t>(v.MVi.lpi[mvIndex]));
      break;
    case PT_MV_LONG:
      checkIndex(v.MVl.cValues);
      param.setNumber(static_cast<std::int32_t>(v.MVl.lpl[mvIndex]));
      break;
    case PT_MV_CURRENCY:
      checkIndex(v.MVcur.cValues);
      param.setNumber(static_cast<std::int64_t>(v.MVcur.lpcur[mvIndex].int64));
      break;
    case PT_MV_I8:
      checkIndex(v.MVli.cValues);
      param.setNumber(static_cast<std::int64_t>(v.MVli.lpli[mvIndex].QuadPart));
      break;
    case PT_MV_SYSTIME:
      checkIndex(v.MVft.cValues);
      param.setNumber(static_cast<std::int64_t>(fileTimeToInt64(v.MVft.lpft[mvIndex])));
      break;
    case PT_MV_R4:
      checkIndex(v.MVflt.cValues);
      param.setDouble(v.MVflt.lpflt[mvIndex]);
      break;
    case PT_MV_DOUBLE:
      checkIndex(v.MVdbl.cValues);
      param.setDouble(v.MVdbl.lpdbl[mvIndex]);
      break;
    case PT_MV_STRING8:
      checkIndex(v.MVszA.cValues);
      if (v.MVszA.lppszA[mvIndex] == nullptr)
        VESK_HERE(kWhere).raiseFormatted(E_INVALIDARG, "RES_PROPERTY: lppszA[%u] is NULL", mvIndex);
      param.setString(ansiToUtf8(v.MVszA.lppszA[mvIndex]).c_str(), 0);
      break;
    case PT_MV_UNICODE:
      checkIndex(v.MVszW.cValues);
      if (v.MVszW.lppszW[mvIndex] == nullptr)
        VESK_HERE(kWhere).raiseFormatted(E_INVALIDARG, "RES_PROPERTY: lppszW[%u] is NULL", mvIndex);
      param.setString(v.MVszW.lppszW[mvIndex], 0);
      break;
    case PT_MV_CLSID:
      checkIndex(v.MVguid.cValues);
      if (v.MVguid.lpguid == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"RES_PROPERTY: MVguid.lpguid is NULL");
      param = bytesParam(&v.MVguid.lpguid[mvIndex], sizeof(GUID));
      break;
    case PT_MV_BINARY:
      checkIndex(v.MVbin.cValues);
      if (v.MVbin.lpbin[mvIndex].lpb == nullptr)
        VESK_HERE(kWhere).raiseFormatted(E_INVALIDARG, "RES_PROPERTY: lpbin[%u].lpb is NULL", mvIndex);
      param = bytesParam(v.MVbin.lpbin[mvIndex].lpb, v.MVbin.lpbin[mvIndex].cb);
      break;
    default:
      VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "Unsupported property type: tag=%08x", value.ulPropTag);
  }
  return param;
}

// Gives the SQL expression that stands for a property computed rather than stored: a column of the
// object or its store, a constant, or a procedure subquery. It may add a join as a side effect.
// Tags without a case raise MAPI_E_TOO_COMPLEX, so a new computed property needs a case here
// before it can be searched.
ColumnRef RestrictionProcessor::createComputedSubquery(ULONG tag, bool allowInstanceKey) {
  static constexpr const char* kWhere = "RestrictionProcessor::createComputedSubquery";
  const std::string& o = joiner_->getAlias();
  // The case labels below use the PT_UNICODE form. Without this step an 8-bit tag such as
  // 0x3003001E would miss its label 0x3003001F and be refused.
  const ULONG key = unicodeTag(tag & ~MV_INSTANCE);
  switch (key) {
    // This property has no value of its own to search: it is read from the joined normalized
    // subject, and index -1 asks the joiner for the property as a whole, as for other single
    // values.
    case 0x0070001F: {
      const std::string column = propTagToSearchColumn(kNormalizedSubjectTag);
      if (column.empty()) return F::createExpressionRef("null");
      return F::createColumnRef(joiner_->addJoinByProperty(kNormalizedSubjectTag, -1), column);
    }
    case 0x0E05001F: return procedure("computed_get_parent_display", o);
    case 0x0E060040: return F::createColumnRef(o, "delivery_time");
    case 0x0E080003: return procedure("computed_get_message_size", o);
    case 0x0E090102: return joiner_->getParentObjectIdAttr();
    case 0x0FF40003: return F::createExpressionRef(tableKind_ == 1 ? "63" : "7");
    case 0x0FF50003:
    case 0x0FF70003:
    case 0x30050003: return F::createExpressionRef("1");
    case 0x0FF60102:
      // processRestrictionProperty passes false here because it sends PR_INSTANCE_KEY to its own
      // method first; a plain id comparison would ignore the instance number held in the key.
      if (!allowInstanceKey) VESK_HERE(kWhere).raise(MAPI_E_TOO_COMPLEX, L"Query by PR_INSTANCE_KEY not supported");
      return F::createColumnRef(o, "id");
    case 0x0FF90102:
    case 0x0FFF0102:
    case 0x300B0102:
    case 0x66700102: return F::createColumnRef(o, "id");
    case 0x0FF80102: return F::createColumnRef(joiner_->getStoreAlias(), "mapping_signature");
    case 0x0FFA0102:
    case 0x65E10102: return F::createColumnRef(joiner_->getStoreAlias(), "store_guid");
    case 0x0FFB0102: return procedure("computed_get_store_entry_id", o);
    // The type depends on the kind of table alone, so it goes into the SQL as a constant and no
    // column is read. Kinds without a case give 0.
    case 0x0FFE0003: {
      const char* type = "0";
      switch (tableKind_) {
        case 1: type = "3"; break;
        case 2:
        case 3: type = "5"; break;
        case 5: type = "7"; break;
        case 6: type = "6"; break;
        default: break;
      }
      return F::createExpressionRef(type);
    }
    case 0x3003001F: return F::createColumnRef(joiner_->getStoreAlias(), "store_owner");
    case 0x340D0003: return procedure("computed_get_store_support_mask", o);
    case 0x34140102: return F::createColumnRef(joiner_->getStoreAlias(), "mdb_guid");
    case 0x36020003: return procedure("computed_get_content_count", o);
    case 0x36030003: return procedure("computed_get_unread_count", o);
    case 0x360A000B: return procedure("computed_get_subfolders", o);
    case 0x36170003: return procedure("computed_get_assoc_count", o);
    case 0x65E00102: return procedure("computed_get_source_key", o);
    // Turns the stored 'T' flag into 1 or 0, so it can be compared with a boolean parameter. A
    // null flag takes the else branch and counts as 0.
    case 0xAF01000B: return F::createColumnRef("", "case ", o, "softdeleted when 'T' then 1 else 0 end");
    case 0xAF13000B: return F::createColumnRef("", "bin_and(", o, "ipm_location)");
    case 0xAF260014: return procedure("computed_get_object_changed", o);
    case 0xAF270102: return F::createColumnRef(joiner_->getStoreAlias(), "provider_guid");
    default: VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "Query by computed property %08x not supported", tag);
  }
}

// Handles RES_PROPERTY by the first route that fits: the full-text constant, a computed property,
// a multi-value comparison, and last a joined value column. The order matters, since the computed
// and multi-value routes must be taken before the single-value join is added.
ConditionPtr RestrictionProcessor::processRestrictionProperty(const SPropertyRestriction& property) {
  static constexpr const char* kWhere = "RestrictionProcessor::processRestrictionProperty";
  if (property.lpProp == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"NULL lpProp in property restriction");
  const SPropValue& value = *property.lpProp;
  const ULONG tag = property.ulPropTag;
  const FullTextQuery* fullText = owner_ == nullptr ? nullptr : owner_->getFullTextQuery();
  // An indexed property in full-text mode adds no SQL comparison of its own, just the neutral
  // constant. This comes before the type check, so such a condition isn't refused for mismatched
  // types.
  if (fullTextMode_ && fullText != nullptr && fullText->isIndexedProperty(value)) return fullTextNeutralConstant();
  // The multi-value bits are left out of the check, so a multi-value instance tag may be compared
  // with a single value. PT_STRING8 against PT_UNICODE does count as a mismatch.
  if ((tag & kTypeMask) != (value.ulPropTag & kTypeMask))
    VESK_HERE(kWhere).raise(MAPI_E_TOO_COMPLEX, L"RES_PROPERTY: TYPE(ulPropTag) != TYPE(lpProp->ulPropTag)");

  const std::string& o = joiner_->getAlias();
  if (isComputedProperty(tag)) {
    if (tag == PR_INSTANCE_KEY) return processRestrictionPropertyInstanceKey(property.relop, value.Value.bin);
    // "Changed is not 0" is asked directly of the four columns that record a change, joined by OR,
    // and needs no procedure call. Other operators and other values go through the procedure
    // subquery below.
    if (tag == kObjectChangedTag && property.relop == RELOP_NE && value.Value.li.QuadPart == 0)
      return F::createOrNode(F::createEqualsNode(F::createColumnRef(o, "is_new"), text("T"), false),
                             F::createNotEqualsNode(F::createColumnRef(o, "has_moved"), number(0)),
                             F::createNotEqualsNode(F::createColumnRef(o, "props_changed"), number(0)),
                             F::createEqualsNode(F::createColumnRef(o, "nested_changed"), text("T"), false));
    ColumnRef computed = createComputedSubquery(tag, false);
    const QueryParam param = propValueToQueryParam(value, tag, 0);
    // Outside a NOT a null comparison drops the row just as false does, so the plain form is
    // enough. Below a NOT the operator and the "?" are written into the expression, because the
    // whole comparison has to stand inside the iif.
    if (negations_ == 0) return F::createComparisonNode(computed, property.relop, param);
    F::appendColumnRef(computed, "", comparisonText(property.relop) + "?");
    return falseWhenNull(computed, {param});
  }
  // The flag of the value decides, not that of the tag: a multi-value instance tag with a single
  // value goes on to the single-value path.
  if ((value.ulPropTag & MV_FLAG) != 0) return processRestrictionPropertyMultiValue(property.relop, tag, value);

  const std::string alias = joiner_->addJoinByProperty(tag, -1);
  std::string column = propTagToSearchColumn(tag);
  const QueryParam param = propValueToQueryParam(value, tag, 0);
  if (column.empty()) return property.relop == RELOP_NE ? F::createTrueNode() : F::createFalseNode();
  // A value too long for the short column can only equal a stored long value.
  const std::string longColumn = propTagToLongSearchColumn(tag);
  // Text of 300 characters with RELOP_EQ is looked up in long_string or the property's own long
  // column. Ordering operators stay on the short column whatever the length, and so does the SID,
  // whose two column names are the same.
  const bool longValue = needsLongColumn(param) && !longColumn.empty() && longColumn != column &&
                         (property.relop == RELOP_EQ || property.relop == RELOP_NE);
  if (longValue) column = longColumn;
  const ColumnRef ref = F::createColumnRef(alias, column);
  // A missing value counts as different, which "!=" alone would not give, since it is null there.
  // When the long column was chosen, the null test is made on it too, so a row holding just a
  // short value also matches.
  if (property.relop == RELOP_NE)
    return F::createOrNode(F::createComparisonNode(ref, RELOP_NE, param), F::createIsNullNode(ref));

  ULONG relop = property.relop;
  // Equality of text ignores case, so it becomes the case-insensitive match; the other operators
  // keep their meaning.
  const ULONG type = PROP_TYPE(tag);
  if (relop == RELOP_EQ && (type == PT_UNICODE || type == PT_STRING8))
    relop = SqlAstFactory::kRelopCaseInsensitiveMatch;
  // The not-null test makes the result false, not null, when the value is missing. A NOT around it
  // then matches the row, so this path needs no iif wrapping.
  ConditionPtr result = F::createAndNode(F::createIsNotNullNode(ref), F::createComparisonNode(ref, relop, param));
  // Adds a second, upper-case equality when the subject is read from the object's own table. It is
  // joined by AND and can only narrow the result, so it must hold wherever the first match does.
  // Values with "%" or "_" are left out because LIKE treats those as wildcards and "=" doesn't.
  // The text must also be valid UTF-8 and fit varchar(255): 200 characters of two UTF-16 units
  // each make 400 and skip this step.
  if (relop == SqlAstFactory::kRelopCaseInsensitiveMatch && !longValue && alias == o && PROP_ID(tag) == 0x0037) {
    const std::string& valueText = param.getString();
    if (valueText.find_first_of("%_") == std::string::npos && isValidUtf8(valueText) &&
        countUtf16Units(valueText) <= kShortColumnSize)
      F::addConditionToAndNode(result, F::createLeafNode(createUpperCaseCondition(alias, column, " = "), param));
  }
  return result;
}

// Compares the row with the object GUID and the instance number packed in the key. The checks run
// in a fixed order with different errors: an empty key or one not starting with 'L' raises
// MAPI_E_NOT_FOUND, while a key that starts with 'L' but has the wrong length raises E_INVALIDARG.
ConditionPtr RestrictionProcessor::processRestrictionPropertyInstanceKey(ULONG relop, const SBinary& key) {
  static constexpr const char* kWhere = "RestrictionProcessor::processRestrictionPropertyInstanceKey";
  if (key.lpb == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"RES_PROPERTY: bin.lpb is NULL");
  if (key.cb == 0 || key.lpb[0] != 'L')
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_NOT_FOUND, "Non-leaf instance key: %s", binaryToHex(key));
  if (key.cb != InstanceKey::kMaxSize)
    VESK_HERE(kWhere).raiseFormatted(E_INVALIDARG,
                                     "RES_PROPERTY: bin.cb = %d: leaf PR_INSTANCE_KEY must be 18 bytes long",
                                     static_cast<int>(key.cb));
  GUID object{};
  ULONG instance = 0;
  InstanceKey(key.lpb, key.cb).decompose(object, instance);
  const std::string mvAlias = owner_ == nullptr ? std::string() : owner_->getMvInstanceAlias();
  const std::string& o = joiner_->getAlias();
  const ColumnRef idRef = F::createColumnRef(o, "id");
  const ColumnRef mvRef =
      mvAlias.empty() ? F::createExpressionRef("mv_index") : F::createColumnRef(mvAlias, "mv_index");
  // Without a multi-value alias, instance 0 adds nothing and the id alone is compared. A nonzero
  // instance is still tested, then through the bare name mv_index.
  const bool withInstance = !mvAlias.empty() || instance != 0;
  if (relop == RELOP_EQ) {
    ConditionPtr id = F::createEqualsNode(idRef, bytesParam(&object, sizeof object), false);
    if (!withInstance) return id;
    return F::createAndNode(F::createEqualsNode(mvRef, number(instance), false), id);
  }
  if (relop == RELOP_NE) {
    // The exact opposite of the equality above: for instance 2 a row matches when mv_index is not
    // 2 or the id differs, so other instances of the same object stay in the result.
    ConditionPtr id = F::createNotEqualsNode(idRef, bytesParam(&object, sizeof object));
    if (!withInstance) return id;
    return F::createOrNode(F::createNotEqualsNode(mvRef, number(instance)), id);
  }
  VESK_HERE(kWhere).raise(MAPI_E_TOO_COMPLEX,
                          L"RES_PROPERTY: Only RELOP_EQ and RELOP_NE can be used with PR_INSTANCE_KEY");
}

// Compares a whole list of values by joining the property once per position and once more past the
// end. Two values give the joins 0, 1 and 2, and the last one shows whether the stored list is
// longer. As each value costs a join, the count is limited to kMaxMvValues.
ConditionPtr RestrictionProcessor::processRestrictionPropertyMultiValue(ULONG relop, ULONG tag,
                                                                        const SPropValue& value) {
  static constexpr const char* kWhere = "RestrictionProcessor::processRestrictionPropertyMultiValue";
  // Reading the count through MVl works for the other multi-value types too, because each MAPI
  // array structure starts with cValues.
  const ULONG count = value.Value.MVl.cValues;
  if (count > kMaxMvValues)
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_PROPERTY: %d values in MV restriction. Maximum is %d",
                                     static_cast<int>(count), static_cast<int>(kMaxMvValues));
  const std::string column = propTagToSearchColumn(value.ulPropTag);
  std::vector<std::string> aliases;
  std::vector<QueryParam> params;
  for (ULONG i = 0; i <= count; ++i) {
    // The instance bit is removed because the join is made by position in the list, not by the
    // instance the row shows.
    aliases.push_back(joiner_->addJoinByProperty(tag & ~MV_INSTANCE, static_cast<LONG>(i)));
    if (i < count) params.push_back(propValueToQueryParam(value, tag, i));
  }
  auto at = [&](ULONG i) { return F::createColumnRef(aliases[i], column); };
  switch (relop) {
    case RELOP_EQ: {
      if (column.empty()) return F::createFalseNode();
      ConditionPtr all = F::createAndNode();
      for (ULONG i = 0; i < count; ++i) F::addConditionToAndNode(all, F::createEqualsNode(at(i), params[i], false));
      // Without this test {1, 2} would also equal a stored {1, 2, 3}. For an empty list it is the
      // sole condition and matches rows that have no value at position 0.
      F::addConditionToAndNode(all, F::createIsNullNode(F::createColumnRef(aliases[count], "prop_id")));
      return all;
    }
    case RELOP_NE: {
      if (column.empty()) return F::createTrueNode();
      // Negates the equality piece by piece: a position differs, a position is missing, or there
      // is a value past the end. A stored {1} therefore differs from {1, 2} through the null at
      // position 1.
      ConditionPtr any = F::createOrNode();
      for (ULONG i = 0; i < count; ++i) {
        F::addConditionToOrNode(any, F::createNotEqualsNode(at(i), params[i]));
        F::addConditionToOrNode(any, F::createIsNullNode(at(i)));
      }
      F::addConditionToOrNode(any, F::createIsNotNullNode(F::createColumnRef(aliases[count], "prop_id")));
      return any;
    }
    case RELOP_LT:
    case RELOP_LE:
    case RELOP_GT:
    case RELOP_GE: {
      if (column.empty()) return F::createFalseNode();
      // Lists are ordered like words in a dictionary: the first differing position decides, and a
      // list that ends early is the smaller one. For "less than {1, 2}" the tree reads: v0 null,
      // or v0 < 1, or (v0 = 1 and (v1 null or v1 < 2)).
      const bool lower = relop == RELOP_LT || relop == RELOP_LE;
      ConditionPtr result = F::createAndNode();
      ConditionPtr current = result;
      for (ULONG i = 0; i < count; ++i) {
        // Each node is attached to the tree before it is filled, so this relies on ConditionPtr
        // sharing the node. current always points to the AND node in which the next position
        // nests.
        ConditionPtr either = F::createOrNode();
        F::addConditionToAndNode(current, either);
        if (lower) F::addConditionToOrNode(either, F::createIsNullNode(at(i)));
        F::addConditionToOrNode(either, F::createComparisonNode(at(i), lower ? RELOP_LT : RELOP_GT, params[i]));
        // Equality at the last position is dropped for RELOP_LT alone, since a list with the same
        // values isn't smaller, and neither is a longer one. The other operators need this branch
        // to accept equal or longer lists.
        if (!(i + 1 == count && relop == RELOP_LT)) {
          ConditionPtr equal = F::createAndNode(F::createEqualsNode(at(i), params[i], false));
          F::addConditionToOrNode(either, equal);
          current = equal;
        }
      }
      // Settles lists that agree in all given positions. Against {1, 2}, a stored {1, 2, 3} fails
      // RELOP_LE because position 2 is filled, and passes RELOP_GT for the same reason. RELOP_GE
      // accepts both lengths and adds nothing.
      if (relop == RELOP_LE) F::addConditionToAndNode(current, F::createIsNullNode(at(count)));
      if (relop == RELOP_GT) F::addConditionToAndNode(current, F::createIsNotNullNode(at(count)));
      return result;
    }
    default:
      VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_PROPERTY: unsupported operator id=%d",
                                       static_cast<int>(relop));
  }
}

// Compares two stored single-value properties of the same row, each through its own join. Types
// must be identical, flags included, so testing the first tag for MV_FLAG covers both.
ConditionPtr RestrictionProcessor::processRestrictionCompareProps(const SComparePropsRestriction& compare) {
  static constexpr const char* kWhere = "RestrictionProcessor::processRestrictionCompareProps";
  const ULONG t1 = compare.ulPropTag1;
  const ULONG t2 = compare.ulPropTag2;
  if (PROP_TYPE(t1) != PROP_TYPE(t2))
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX,
                                     "RES_COMPAREPROPS: mismatching types: ulPropTag1=%08x, ulPropTag2=%08x", t1, t2);
  if (isComputedProperty(t1) || isComputedProperty(t2))
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_COMPAREPROPS: One of properties %08x or %08x is computed",
                                     t1, t2);
  if ((t1 & MV_FLAG) != 0)
    VESK_HERE(kWhere).raiseFormatted(
        MAPI_E_TOO_COMPLEX, "RES_COMPAREPROPS: multivalue properties are not supported (tags %08x and %08x)", t1, t2);
  const std::string c1 = propTagToSearchColumn(t1);
  const std::string c2 = propTagToSearchColumn(t2);
  // A type without a search column gives false for every operator, RELOP_NE included, and returns
  // before any join is added.
  if (c1.empty() || c2.empty()) return F::createFalseNode();
  const std::string a1 = joiner_->addJoinByProperty(t1, -1);
  const std::string a2 = joiner_->addJoinByProperty(t2, -1);
  if (negations_ == 0)
    return F::createComparisonNode(F::createColumnRef(a1, c1), compare.relop, F::createColumnRef(a2, c2));
  ColumnRef expression = F::createColumnRef(a1, c1);
  F::appendColumnRef(expression, "", comparisonText(compare.relop));
  F::appendColumnRefs(expression, F::createColumnRef(a2, c2));
  // Both sides are columns, so there is no "?" and the parameter list stays empty.
  return falseWhenNull(expression, {});
}

// Tests bits of a stored PT_LONG value. Here the caller tells through underNot whether a null
// result must become false; negations_ isn't consulted.
ConditionPtr RestrictionProcessor::processRestrictionBitmask(const SBitMaskRestriction& bitmask, bool underNot) {
  static constexpr const char* kWhere = "RestrictionProcessor::processRestrictionBitmask";
  const ULONG tag = bitmask.ulPropTag;
  if (isComputedProperty(tag))
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_BITMASK doesn't support computed properties. tag=%08x",
                                     tag);
  if (PROP_TYPE(tag) != PT_LONG)
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_BITMASK supports only PT_LONG properties. tag=%08x", tag);
  if (bitmask.relBMR != BMR_EQZ && bitmask.relBMR != BMR_NEZ)
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_BITMASK: Unknown relBMR: %d",
                                     static_cast<int>(bitmask.relBMR));
  const bool nonZero = bitmask.relBMR == BMR_NEZ;
  if (tag == kMessageFlagsTag && bitmask.ulMask == 1) {
    // Bit 1 of the message flags is answered from the object's unread column with the sense
    // reversed: bit set means unread is not 'T'. Any other mask, even one that includes this bit,
    // uses the stored value below.
    const ColumnRef unread = F::createColumnRef(joiner_->getAlias(), "unread");
    return nonZero ? F::createNotEqualsNode(unread, text("T")) : F::createEqualsNode(unread, text("T"), false);
  }
  const std::string column = propTagToSearchColumn(tag);
  if (column.empty()) return nonZero ? F::createTrueNode() : F::createFalseNode();
  const std::string alias = joiner_->addJoinByProperty(tag, -1);
  // With mask 4 a stored 6 gives 4 and matches BMR_NEZ, while a stored 2 gives 0 and matches
  // BMR_EQZ. A missing value is null and matches neither.
  const ColumnRef test = F::createColumnRef("", "bin_and(", alias, column + ", ?)" + (nonZero ? " != " : " = ") + "0");
  return underNot ? falseWhenNull(test, {number(bitmask.ulMask)}) : F::createLeafNode(test, number(bitmask.ulMask));
}

// Compares the size of a property's value, with a missing value counting as size 0. Text and
// binary are measured in SQL; for fixed-size types just the presence of the value matters.
// Multi-value types match no case and are refused.
ConditionPtr RestrictionProcessor::processRestrictionSize(const SSizeRestriction& size) {
  static constexpr const char* kWhere = "RestrictionProcessor::processRestrictionSize";
  const ULONG tag = size.ulPropTag;
  if (isComputedProperty(tag))
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_SIZE: Property %08x is computed", tag);
  const ULONG type = PROP_TYPE(tag);
  if (type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY) {
    // The restriction gives bytes, two for each UTF-16 unit, and text lengths are compared in
    // characters: 20 bytes become 10. An odd count is rounded down.
    const std::int64_t wanted = type == PT_BINARY ? size.cb : size.cb / 2;
    const std::string column = propTagToSearchColumn(tag);
    const std::string longColumn = propTagToLongSearchColumn(tag);
    if (column.empty()) return F::createRelationNode(0, size.relop, wanted);
    const std::string alias = joiner_->addJoinByProperty(tag, -1);
    const ColumnRef shortRef = F::createColumnRef(alias, column);
    // Works on a copy, because wrapping changes the reference in place and the null tests below
    // need the bare column.
    ColumnRef shortLength = shortRef;
    F::wrapColumnRefInFunction(shortLength, type == PT_BINARY ? "binstrlen" : "mbstrlen");
    const ConditionPtr none = F::createRelationNode(0, size.relop, wanted);
    if (longColumn.empty() || longColumn == column)
      return F::createOrNode(F::createAndNode(F::createIsNotNullNode(shortRef),
                                              F::createComparisonNode(shortLength, size.relop, number(wanted))),
                             F::createAndNode(F::createIsNullNode(shortRef), none));
    const ColumnRef longRef = F::createColumnRef(alias, longColumn);
    ColumnRef longLength = longRef;
    F::wrapColumnRefInFunction(longLength, "bloblen");
    // The null tests make the three branches exclude each other: the long value's length counts if
    // there is one, else the short value's, else 0. So "at most 10" also matches a row without the
    // property, and "more than 0" doesn't.
    return F::createOrNode(F::createAndNode(F::createIsNotNullNode(longRef),
                                            F::createComparisonNode(longLength, size.relop, number(wanted))),
                           F::createAndNode(F::createIsNullNode(longRef), F::createIsNotNullNode(shortRef),
                                            F::createComparisonNode(shortLength, size.relop, number(wanted))),
                           F::createAndNode(F::createIsNullNode(longRef), F::createIsNullNode(shortRef), none));
  }
  // These types take the same number of bytes for every value, so both comparisons below are
  // between constants and no value has to be read.
  std::int64_t fixed = 0;
  switch (type) {
    case PT_BOOLEAN: fixed = 1; break;
    case PT_I2: fixed = 2; break;
    case PT_LONG:
    case PT_R4: fixed = 4; break;
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME: fixed = 8; break;
    case PT_CLSID: fixed = 16; break;
    default:
      VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "Property type %04d is not supported in RES_SIZE",
                                       static_cast<int>(type));
  }
  const std::string alias = joiner_->addJoinByProperty(tag, -1);
  // prop_id is null when the join found no value. For PT_LONG with "size = 4", rows that have the
  // property compare 4 with 4 and match; the others compare 0 with 4 and don't.
  const ColumnRef propId = F::createColumnRef(alias, "prop_id");
  return F::createOrNode(
      F::createAndNode(F::createIsNullNode(propId), F::createRelationNode(0, size.relop, size.cb)),
      F::createAndNode(F::createIsNotNullNode(propId), F::createRelationNode(fixed, size.relop, size.cb)));
}
