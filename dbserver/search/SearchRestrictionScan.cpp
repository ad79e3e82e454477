/*
 * Walks a MAPI restriction tree recursively, before a search runs, to learn what it contains.
 * restrictionHasContent stops at the first text condition, while scanIndexNeeds visits the whole
 * tree and adds to its output without clearing it, so results of several scans can be gathered in
 * one object. Node kinds without a case of their own contribute nothing.
 */
#include "dbserver/search/SearchRestrictionScan.h"

#include "dbserver/query/SqlTableJoiner.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr ULONG kRecipientsTag = 0x0E12000D;
constexpr ULONG kSubjectId = 0x0037;
constexpr ULONG kMvInstance = 0x2000;

}  // namespace

bool restrictionHasContent(const SRestriction* restriction) {
  if (restriction == nullptr) return false;
  switch (restriction->rt) {
    case RES_CONTENT: return true;
    case RES_AND:
      for (ULONG i = 0; i < restriction->res.resAnd.cRes; ++i) {
        if (restrictionHasContent(&restriction->res.resAnd.lpRes[i])) return true;
      }
      return false;
    case RES_OR:
      for (ULONG i = 0; i < restriction->res.resOr.cRes; ++i) {
        if (restrictionHasContent(&restriction->res.resOr.lpRes[i])) return true;
      }
      return false;
    case RES_NOT: return restrictionHasContent(restriction->res.resNot.lpRes);
    // Text conditions on recipients count here too, although scanIndexNeeds passes over them.
    case RES_SUBRESTRICTION: return restrictionHasContent(restriction->res.resSub.lpRes);
    case RES_COMMENT: return restrictionHasContent(restriction->res.resComment.lpRes);
    case RES_COUNT: return restrictionHasContent(restriction->res.resCount.lpRes);
    case RES_ANNOTATION: return restrictionHasContent(restriction->res.resAnnotation.lpRes);
    default: return false;
  }
}

void scanIndexNeeds(const SRestriction* restriction, bool inRecipients, IndexNeeds& out) {
  if (restriction == nullptr) return;
  switch (restriction->rt) {
    case RES_AND:
      for (ULONG i = 0; i < restriction->res.resAnd.cRes; ++i) {
        scanIndexNeeds(&restriction->res.resAnd.lpRes[i], inRecipients, out);
      }
      return;
    case RES_OR:
      for (ULONG i = 0; i < restriction->res.resOr.cRes; ++i) {
        scanIndexNeeds(&restriction->res.resOr.lpRes[i], inRecipients, out);
      }
      return;
    case RES_NOT: scanIndexNeeds(restriction->res.resNot.lpRes, inRecipients, out); return;
    case RES_COMMENT: scanIndexNeeds(restriction->res.resComment.lpRes, inRecipients, out); return;
    case RES_ANNOTATION: scanIndexNeeds(restriction->res.resAnnotation.lpRes, inRecipients, out); return;
    case RES_SUBRESTRICTION:
      // Once set, the flag holds for everything beneath this node. Conditions inside other
      // sub-objects are still collected.
      scanIndexNeeds(restriction->res.resSub.lpRes,
                     inRecipients || restriction->res.resSub.ulSubObject == kRecipientsTag, out);
      return;
    case RES_COUNT:
      // Set even inside the recipients' sub-restriction, where conditions are skipped.
      out.hasCount = true;
      scanIndexNeeds(restriction->res.resCount.lpRes, inRecipients, out);
      return;
    case RES_CONTENT: {
      if (inRecipients) return;
      const SContentRestriction& content = restriction->res.resContent;
      if (SqlTableJoiner::isPropertyTableTag(content.ulPropTag)) {
        // The cast gives the signed form in which ids are stored: 0x8001 becomes -32767.
        out.textProperties.insert(static_cast<short>(PROP_ID(content.ulPropTag & ~kMvInstance)));
      } else if (PROP_ID(content.ulPropTag) == kSubjectId) {
        const ULONG level = content.ulFuzzyLevel;
        const ULONG low = level & 0xFFFF;
        // An index on the upper-cased subject can serve a whole value or its beginning, but not a
        // text in the middle. FL_PREFIX with FL_IGNORECASE is accepted, while FL_SUBSTRING leaves
        // low at 1 and is refused, as is a level with a bit of 0x30 set.
        if ((level & FL_IGNORECASE) != 0 && (level & 0x30) == 0 && (low == 0 || (low & FL_PREFIX) != 0)) {
          out.subjectMatch = true;
        }
      }
      return;
    }
    case RES_PROPERTY: {
      if (inRecipients) return;
      const SPropertyRestriction& property = restriction->res.resProperty;
      const ULONG type = PROP_TYPE(property.ulPropTag);
      // Only equality qualifies, and only on a single string value; other comparisons of the
      // subject leave the flag as it was.
      if (property.relop == RELOP_EQ && PROP_ID(property.ulPropTag) == kSubjectId &&
          (type == PT_UNICODE || type == PT_STRING8)) {
        out.subjectMatch = true;
      }
      return;
    }
    default: return;
  }
}
