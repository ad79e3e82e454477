// The processor's creation, the dispatch by restriction type and the structural types
// (AND, OR, NOT, COMMENT, ANNOTATION, COUNT), RES_EXIST and RES_SUBRESTRICTION.

#include "dbserver/query/RestrictionProcessor.h"

#include <boost/scope_exit.hpp>
#include <vector>

#include "common/ErrorLocation.h"
#include "comsupport/InternalMapiAlloc.h"
#include "dbserver/props/PropertySetTraits.h"
#include "dbserver/query/FullTextQuery.h"
#include "dbserver/query/IServerSearchConditions.h"
#include "dbserver/query/RestrictionProcessorOwner.h"
#include "dbserver/query/RestrictionProcessorRecipient.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using F = SqlAstFactory;

constexpr ULONG kRowTypeTag = 0x0FF50003;
constexpr ULONG kDepthTag = 0x30050003;
constexpr ULONG kDeliveryTimeTag = 0x0E060040;
constexpr ULONG kSidTag = 0xAF000102;
constexpr ULONG kRecipientsTag = 0x0E12000D;
constexpr ULONG kAttachmentsTag = 0x0E13000D;

// Adds only a public constructor, which make_shared needs; createRestrictionProcessor builds every
// table kind but recipients through it.
class RestrictionProcessorCreator : public RestrictionProcessor {
 public:
  RestrictionProcessorCreator(RestrictionProcessorOwner* owner, std::shared_ptr<ILogger> logger, JoinerPtr joiner,
                              std::int32_t tableKind, bool fullTextMode)
      : RestrictionProcessor(owner, std::move(logger), std::move(joiner), tableKind, fullTextMode) {}
};

class RestrictionProcessorRecipientCreator : public RestrictionProcessorRecipient {
 public:
  RestrictionProcessorRecipientCreator(RestrictionProcessorOwner* owner, std::shared_ptr<ILogger> logger,
                                       JoinerPtr joiner, bool fullTextMode)
      : RestrictionProcessorRecipient(owner, std::move(logger), std::move(joiner), fullTextMode) {}
};

// Records the tag of a RES_EXIST and says whether it was one; processRestrictionAnd ignores the
// answer for a negated child and wants only the tag.
bool isExistOn(const SRestriction& restriction, std::vector<ULONG>& tags) {
  if (restriction.rt != RES_EXIST) return false;
  tags.push_back(restriction.res.resExist.ulPropTag);
  return true;
}

}  // namespace

RestrictionProcessorPtr createRestrictionProcessor(RestrictionProcessorOwner* owner, std::shared_ptr<ILogger> logger,
                                                   JoinerPtr joiner, std::int32_t tableKind, bool fullTextMode) {
  if (tableKind == SqlTableJoiner::kRecipientKind)
    return std::make_shared<RestrictionProcessorRecipientCreator>(owner, std::move(logger), std::move(joiner),
                                                                  fullTextMode);
  return std::make_shared<RestrictionProcessorCreator>(owner, std::move(logger), std::move(joiner), tableKind,
                                                       fullTextMode);
}

// The owner is a bare pointer that may be null, so lookups through it test for that first. The
// property set is kept by address and has to outlive the processor.
RestrictionProcessor::RestrictionProcessor(RestrictionProcessorOwner* owner, std::shared_ptr<ILogger> logger,
                                           JoinerPtr joiner, std::int32_t tableKind, bool fullTextMode)
    : owner_(owner),
      joiner_(std::move(joiner)),
      logger_(std::move(logger)),
      tableKind_(tableKind),
      fullTextMode_(fullTextMode),
      propertySet_(&PropertySetTraits::forObjectType(static_cast<std::uint32_t>(tableKind))) {}

// The child goes on from the parent's depth and negation counts. The depth limit thus covers the
// whole restriction, not each subobject anew, and the full-text constant still sees the NOTs above
// a subrestriction.
RestrictionProcessorPtr RestrictionProcessor::createChildProcessor(JoinerPtr joiner, std::int32_t tableKind,
                                                                   bool fullTextMode) const {
  auto child = createRestrictionProcessor(owner_, logger_, std::move(joiner), tableKind, fullTextMode);
  child->depth_ = depth_;
  child->negations_ = negations_;
  return child;
}

ConditionPtr RestrictionProcessor::processRestriction(const SRestriction& restriction, bool underNot) {
  static constexpr const char* kWhere = "RestrictionProcessor::processRestriction";
  // Tested before the increment, and every structural type comes back through here, so the limit
  // bounds the recursion however the types are mixed.
  if (depth_ >= InternalMapiAlloc::kMaxRestrictionDepth)
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "Restriction is nested deeper than %u levels",
                                     InternalMapiAlloc::kMaxRestrictionDepth);
  ++depth_;
  // Runs on an exception too, so a processor that raised is left with its old depth.
  BOOST_SCOPE_EXIT_ALL(this) { --depth_; };
  const auto& res = restriction.res;
  switch (restriction.rt) {
    case RES_AND: return processRestrictionAnd(res.resAnd, underNot);
    case RES_OR: return processRestrictionOr(res.resOr, underNot);
    case RES_NOT: return processRestrictionNot(res.resNot, underNot);
    case RES_CONTENT: return processRestrictionContent(res.resContent, underNot);
    case RES_PROPERTY: return processRestrictionProperty(res.resProperty);
    case RES_COMPAREPROPS: return processRestrictionCompareProps(res.resCompareProps);
    case RES_BITMASK: return processRestrictionBitmask(res.resBitMask, underNot);
    case RES_SIZE: return processRestrictionSize(res.resSize);
    case RES_EXIST: return processRestrictionExist(res.resExist, underNot);
    case RES_SUBRESTRICTION: return processRestrictionSub(res.resSub, underNot);
    case RES_COMMENT: return processRestrictionComment(res.resComment, underNot);
    case RES_COUNT: return processRestrictionCount(res.resCount, underNot);
    case RES_ANNOTATION: return processRestrictionAnnotation(res.resAnnotation, underNot);
    default:
      VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "Restriction type %d is not supported",
                                       static_cast<int>(restriction.rt));
  }
}

// Two shapes of empty input are told apart: no count and no array is a true condition, while a
// count without an array, or an array without a count, raises E_INVALIDARG.
ConditionPtr RestrictionProcessor::processRestrictionAnd(const SAndRestriction& andRes, bool underNot) {
  ConditionPtr node = F::createAndNode();
  if (andRes.cRes == 0 && andRes.lpRes == nullptr) {
    F::addConditionToAndNode(node, F::createTrueNode());
    return node;
  }
  if (andRes.cRes == 0 || andRes.lpRes == nullptr)
    VESK_HERE("RestrictionProcessor::processRestrictionAnd")
        .raise(E_INVALIDARG, L"RES_AND: res.cRes == 0 or res.lpRes == NULL");

  // An AND that asks for a property and for its absence matches nothing.
  std::vector<ULONG> existing;
  // Looks only at direct children and compares whole tags. For AND(exist A, not exist A) the tag A
  // lands in both lists, and the node becomes false before a child is processed, so no join is
  // added for it.
  std::vector<ULONG> missing;
  for (ULONG i = 0; i < andRes.cRes; ++i) {
    const SRestriction& child = andRes.lpRes[i];
    if (isExistOn(child, existing)) continue;
    if (child.rt == RES_NOT && child.res.resNot.lpRes != nullptr) isExistOn(*child.res.resNot.lpRes, missing);
  }
  for (ULONG tag : existing) {
    if (std::find(missing.begin(), missing.end(), tag) != missing.end()) {
      F::addConditionToAndNode(node, F::createFalseNode());
      return node;
    }
  }
  for (ULONG i = 0; i < andRes.cRes; ++i) F::addConditionToAndNode(node, processRestriction(andRes.lpRes[i], underNot));
  return node;
}

// An empty OR is true here, as an empty AND is, so it does not limit the rows; under a RES_NOT it
// turns false.
ConditionPtr RestrictionProcessor::processRestrictionOr(const SOrRestriction& orRes, bool underNot) {
  ConditionPtr node = F::createOrNode();
  if (orRes.cRes == 0 && orRes.lpRes == nullptr) {
    F::addConditionToOrNode(node, F::createTrueNode());
    return node;
  }
  if (orRes.cRes == 0 || orRes.lpRes == nullptr)
    VESK_HERE("RestrictionProcessor::processRestrictionOr")
        .raise(E_INVALIDARG, L"RES_OR: res.cRes == 0 or res.lpRes == NULL");
  for (ULONG i = 0; i < orRes.cRes; ++i) F::addConditionToOrNode(node, processRestriction(orRes.lpRes[i], underNot));
  return node;
}

// The caller's underNot is ignored and the child gets true even below a second NOT: the flag says
// only that some NOT stands above, whereas negations_ keeps the count whose parity matters to
// fullTextNeutralConstant.
ConditionPtr RestrictionProcessor::processRestrictionNot(const SNotRestriction& notRes, bool) {
  if (notRes.lpRes == nullptr)
    VESK_HERE("RestrictionProcessor::processRestrictionNot").raise(E_INVALIDARG, L"RES_NOT: res.lpRes == NULL");
  ++negations_;
  BOOST_SCOPE_EXIT_ALL(this) { --negations_; };
  return F::createNotNode(processRestriction(*notRes.lpRes, true));
}

ConditionPtr RestrictionProcessor::processRestrictionComment(const SCommentRestriction& comment, bool underNot) {
  if (comment.lpRes == nullptr)
    VESK_HERE("RestrictionProcessor::processRestrictionComment").raise(E_INVALIDARG, L"RES_COMMENT: res.lpRes == NULL");
  return processRestriction(*comment.lpRes, underNot);
}

ConditionPtr RestrictionProcessor::processRestrictionAnnotation(const SAnnotationRestriction& annotation,
                                                                bool underNot) {
  if (annotation.lpRes == nullptr)
    VESK_HERE("RestrictionProcessor::processRestrictionAnnotation")
        .raise(E_INVALIDARG, L"RES_ANNOTATION: res.lpRes == NULL");
  return processRestriction(*annotation.lpRes, underNot);
}

// The limit is stored beside the condition and does not show in the SQL built here. A nested
// RES_COUNT is processed later and overwrites it: 10 around 5 leaves 5.
ConditionPtr RestrictionProcessor::processRestrictionCount(const SCountRestriction& count, bool underNot) {
  if (count.lpRes == nullptr)
    VESK_HERE("RestrictionProcessor::processRestrictionCount").raise(E_INVALIDARG, L"RES_COUNT: res.lpRes == NULL");
  countLimit_ = count.ulCount;
  return processRestriction(*count.lpRes, underNot);
}

// A dry run: the match query is built only to see whether it has text, and then dropped. The state
// is filled during that call, so isIndexUnusable has to be read after it.
bool RestrictionProcessor::hasFullTextCondition(const SRestriction& restriction) const {
  const FullTextQuery* fullText = owner_ == nullptr ? nullptr : owner_->getFullTextQuery();
  if (fullText == nullptr) return false;
  FtsMatchState state;
  const bool hasText = !fullText->restrictionToMatchQuery(state, restriction).empty();
  return hasText && !state.isIndexUnusable();
}

// The constant must not lose a row that the index may accept. Under an even number of NOTs it is
// true; under an odd number it is false, so NOT(text) gives not false, which is true. AND(x, text)
// shrinks to x, and OR(x, text) to true.
ConditionPtr RestrictionProcessor::fullTextNeutralConstant() const {
  return negations_ % 2 == 0 ? F::createTrueNode() : F::createFalseNode();
}

// The order of the tests matters. Three tags are computed for every table, kSidTag is ruled out
// before the property set is asked, and the delivery time counts as computed on kinds 2 and 3
// whatever the set says. These tags are compared whole, type included.
bool RestrictionProcessor::isComputedProperty(ULONG tag) const {
  if (tag == PR_INSTANCE_KEY || tag == kRowTypeTag || tag == kDepthTag) return true;
  if (tag == kSidTag) return false;
  if (tag == kDeliveryTimeTag && (tableKind_ == 2 || tableKind_ == 3)) return true;
  return propertySet_->hasFlags(tag, DESC_COMPUTED);
}

ConditionPtr RestrictionProcessor::processRestrictionExist(const SExistRestriction& exist, bool) {
  const ULONG tag = exist.ulPropTag;
  if (tag == PR_INSTANCE_KEY || tag == kRowTypeTag || tag == kDepthTag) return F::createTrueNode();
  // Has to come before the computed test, which would call the delivery time computed and answer
  // true; its column can be null, and null means the property does not exist.
  if (tag == kDeliveryTimeTag && (tableKind_ == 2 || tableKind_ == 3 || propertySet_->hasFlags(tag, DESC_COMPUTED)))
    return F::createIsNotNullNode(F::createColumnRef(joiner_->getAlias(), "delivery_time"));
  if (isComputedProperty(tag)) return F::createTrueNode();
  // The joined row's object_version shows whether the property is there: it is null where the join
  // found no row.
  const std::string alias = joiner_->addJoinByProperty(tag, -1);
  return F::createIsNotNullNode(F::createColumnRef(alias, "object_version"));
}

ConditionPtr RestrictionProcessor::processRestrictionSub(const SSubRestriction& sub, bool underNot) {
  static constexpr const char* kWhere = "RestrictionProcessor::processRestrictionSub";
  if (sub.lpRes == nullptr) VESK_HERE(kWhere).raise(E_INVALIDARG, L"RES_SUBRESTRICTION: res.lpRes == NULL");
  std::int32_t childKind = 0;
  if (sub.ulSubObject == kRecipientsTag)
    childKind = SqlTableJoiner::kRecipientKind;
  else if (sub.ulSubObject == kAttachmentsTag)
    childKind = SqlTableJoiner::kAttachmentKind;
  else
    VESK_HERE(kWhere).raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_SUBRESTRICTION: subobject with tag %08x not supported",
                                     sub.ulSubObject);
  JoinerPtr childJoiner = joiner_->addJoinByChildTable(childKind);
  ConditionPtr result =
      createChildProcessor(childJoiner, childKind, fullTextMode_)->processRestriction(*sub.lpRes, underNot);
  const IServerSearchConditions* criteria = owner_ == nullptr ? nullptr : owner_->getServerSearchConditions();
  // The server's hits take over only on table kind 2 and after it has answered. The condition just
  // built is not lost: it becomes the local side for messages without the marker, whose mere
  // presence counts here because listsExact is true.
  if (criteria != nullptr && criteria->serverAnswered() && tableKind_ == 2) {
    const int index = criteria->findAttachmentCriterion(sub);
    if (index >= 0) result = createSearchHitsCondition(index, true, result);
  }
  return result;
}
