/*
 * Answers restrictions on recipient rows from the columns of the row itself. The base class walks
 * the restriction tree and calls the overrides here. recipientColumn is the one place where a tag
 * becomes a column name, and both the search column and the exist test go through it. Records that
 * need more than the row holds are refused with MAPI_E_TOO_COMPLEX before the base class handles
 * them; other property and bitmask records are handed on unchanged. Nothing here keeps state of
 * its own between calls.
 */
#include "dbserver/query/RestrictionProcessorRecipient.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/ErrorLocation.h"
#include "common/ILogger.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using F = SqlAstFactory;

// A tag is found only with its exact type: 0x3001001F has a column, while the same id with another
// type has none, PT_STRING8 apart.
constexpr std::array<ULONG, 20> kRecipientTags = {0x00320040, 0x0C150003, 0x0E0F000B, 0x0FFF0102, 0x1001001F,
                                                  0x30000003, 0x3001001F, 0x3002001F, 0x3003001F, 0x300B0102,
                                                  0x39000003, 0x39FE001F, 0x39FF001F, 0x3A20001F, 0x3A40000B,
                                                  0x3A710003, 0x5FF6001F, 0x5FF70102, 0x5FFD0003, 0x5FFF0003};
constexpr ULONG kObjectChangedTag = 0xAF260014;
constexpr ULONG kMessageFlagsTag = 0x0E070003;

}  // namespace

RestrictionProcessorRecipient::RestrictionProcessorRecipient(RestrictionProcessorOwner* owner,
                                                             std::shared_ptr<ILogger> logger, JoinerPtr joiner,
                                                             bool fullTextMode)
    : RestrictionProcessor(owner, std::move(logger), std::move(joiner), SqlTableJoiner::kRecipientKind, fullTextMode) {}

std::string RestrictionProcessorRecipient::recipientColumn(ULONG tag) {
  // PT_STRING8 shares the Unicode column: 0x3001001E becomes 0x3001001F and gives X3001001f.
  if (PROP_TYPE(tag) == PT_STRING8) tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  // The lookup comes before the formatting, so no name is made for a column outside the list.
  if (std::find(kRecipientTags.begin(), kRecipientTags.end(), tag) == kRecipientTags.end()) return {};
  char name[16];
  std::snprintf(name, sizeof name, "X%08x", tag);
  return name;
}

std::string RestrictionProcessorRecipient::propTagToSearchColumn(ULONG tag) {
  std::string column = recipientColumn(tag);
  // The logger may be null. processRestrictionExist asks recipientColumn directly and so leaves no
  // log line.
  if (column.empty() && logger_ != nullptr && logger_->isEnabled(logSeverity::debug, logFacility::sql)) {
    wchar_t text[80];
    std::swprintf(text, sizeof text / sizeof text[0], L"Requested unknown property in recipient table: %08X", tag);
    logger_->log(logSeverity::debug, logFacility::sql, "RestrictionProcessorRecipient", __LINE__,
                 "RestrictionProcessorRecipient::propTagToSearchColumn", text, S_OK);
  }
  return column;
}

std::string RestrictionProcessorRecipient::propTagToLongSearchColumn(ULONG) { return {}; }

ConditionPtr RestrictionProcessorRecipient::processRestrictionExist(const SExistRestriction& exist, bool) {
  // Asked first, because a computed tag has a value even when kRecipientTags does not list it.
  if (isComputedProperty(exist.ulPropTag)) return F::createTrueNode();
  const std::string column = recipientColumn(exist.ulPropTag);
  if (column.empty()) return F::createFalseNode();
  // IS NOT NULL gives true or false and no unknown, so the NOT flag can be ignored.
  return F::createIsNotNullNode(F::createColumnRef(joiner_->getAlias(), column));
}

ConditionPtr RestrictionProcessorRecipient::processRestrictionProperty(const SPropertyRestriction& property) {
  if (property.ulPropTag == PR_INSTANCE_KEY || property.ulPropTag == kObjectChangedTag)
    VESK_HERE("RestrictionProcessorRecipient::processRestrictionProperty")
        .raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_PROPERTY: Unsupported tag (%08x) for recipients", property.ulPropTag);
  return RestrictionProcessor::processRestrictionProperty(property);
}

ConditionPtr RestrictionProcessorRecipient::processRestrictionBitmask(const SBitMaskRestriction& bitmask,
                                                                      bool underNot) {
  if (bitmask.ulPropTag == kMessageFlagsTag)
    VESK_HERE("RestrictionProcessorRecipient::processRestrictionBitmask")
        .raise(MAPI_E_TOO_COMPLEX, L"RES_BITMASK: Unsupported tag (PR_MESSAGE_FLAGS) for recipients");
  return RestrictionProcessor::processRestrictionBitmask(bitmask, underNot);
}

// The raise throws, which is why no value is returned.
ConditionPtr RestrictionProcessorRecipient::processRestrictionSub(const SSubRestriction& sub, bool) {
  VESK_HERE("RestrictionProcessorRecipient::processRestrictionSub")
      .raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_SUBRESTRICTION: subobject tag %08x of recipient table not supported",
                      sub.ulSubObject);
}

QueryParam RestrictionProcessorRecipient::propValueToQueryParam(const SPropValue& value, ULONG restrictionTag,
                                                                ULONG mvIndex) {
  static constexpr const char* kWhere = "RestrictionProcessorRecipient::propValueToQueryParam";
  // The count is read through MVl for each multi-valued type, as the MAPI array structures all
  // begin with cValues.
  if ((value.ulPropTag & MV_FLAG) != 0 && mvIndex >= value.Value.MVl.cValues)
    VESK_HERE(kWhere).raiseFormatted(E_INVALIDARG, "RES_PROPERTY: mvIndex is %u, cValues is only %u", mvIndex,
                                     value.Value.MVl.cValues);
  // Only a single-valued binary compared with PR_ENTRYID is bound as its whole bytes; a
  // PT_MV_BINARY value has another type and goes to the base class.
  if (PROP_TYPE(value.ulPropTag) == PT_BINARY && restrictionTag == PR_ENTRYID) {
    // Checked before the string is built, since std::string must not be given a null pointer with
    // a length.
    if (value.Value.bin.lpb == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"RES_PROPERTY: bin.lpb is NULL");
    QueryParam param;
    param.setBytes(std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb), true);
    return param;
  }
  return RestrictionProcessor::propValueToQueryParam(value, restrictionTag, mvIndex);
}
