/*
 * Picks the body text and attachment name conditions out of a MAPI restriction, numbers them, and
 * builds the keys and query texts that go with them. The constructor walks the tree once and
 * stores each distinct criterion; its position is its number from then on. The find methods turn a
 * node into a criterion again and look it up by value, so an equal node made later gets the same
 * number. collectRequests relies on those numbers and walks a tree a second time to join each
 * condition with its AND siblings. hasCriteria combines the lookup with two of the state flags.
 */
#include "dbserver/search/ServerSearchConditions.h"

#include <algorithm>
#include <boost/format.hpp>

#include "dbserver/search/ServerSearchQueryBuilder.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

constexpr ULONG kBodyId = 0x1000;
constexpr ULONG kAttachmentsTag = 0x0E13000D;
constexpr ULONG kAttachFileNameId = 0x3704;
constexpr ULONG kAttachLongFileNameId = 0x3707;
constexpr ULONG kWordPrefixMatch = 0x10;
constexpr ULONG kPhraseMatch = 0x20;
// Splits the parts of a key. withoutSeparators takes it out of the query texts, so only the raw
// text at the end of a key may hold one.
constexpr char kUnitSeparator = '\x1F';

// Compares the property id only, so 0x1000001F and 0x1000001E both count as body; fromContent
// checks the type later.
bool isBodyCondition(const SRestriction& r) {
  return r.rt == RES_CONTENT && PROP_ID(r.res.resContent.ulPropTag) == kBodyId;
}

// The inner content condition of an attachment file name condition, or null.
const SContentRestriction* attachmentContent(const SSubRestriction& sub) {
  // Only a content condition directly below the sub-restriction counts; one wrapped in an AND
  // gives null. The null test has to come before lpRes->rt is read.
  if (sub.ulSubObject != kAttachmentsTag || sub.lpRes == nullptr || sub.lpRes->rt != RES_CONTENT) return nullptr;
  const SContentRestriction& content = sub.lpRes->res.resContent;
  const ULONG id = PROP_ID(content.ulPropTag);
  return id == kAttachFileNameId || id == kAttachLongFileNameId ? &content : nullptr;
}

// Looks at this node alone. collect does not descend into sub-restrictions, so a body condition
// below one gets no number.
std::optional<ServerTextCriterion> criterionOf(const SRestriction& r) {
  if (isBodyCondition(r)) return ServerTextCriterion::fromContent(r.res.resContent, ServerTextCriterion::kBody);
  if (r.rt == RES_SUBRESTRICTION)
    if (const SContentRestriction* content = attachmentContent(r.res.resSub))
      return ServerTextCriterion::fromContent(*content, ServerTextCriterion::kFileName);
  return std::nullopt;
}

// The result can be empty: a phrase of punctuation only, such as "!!", leaves no quoted term, and
// request tests for that.
std::string queryTerm(const ServerTextCriterion& criterion) {
  const std::string field = ServerTextCriterion::fieldName(criterion.field);
  return criterion.phrase ? ServerSearchQueryBuilder::makeQuotedTerm(field, criterion.text)
                          : ServerSearchQueryBuilder::makeTerm(field, criterion.text);
}

std::string withoutSeparators(std::string text) {
  std::replace(text.begin(), text.end(), kUnitSeparator, ' ');
  return text;
}

// The walk of collectRequests: each body or attachment condition with AND siblings,
// outside a NOT, gets its term narrowed by the query texts of those siblings.
class RequestCollector {
 public:
  // Only a reference to the conditions is kept, so they must outlive the collector.
  RequestCollector(const ServerSearchConditions& conditions, std::shared_ptr<ILogger> logger)
      : conditions_(conditions), builder_(std::move(logger)) {}

  // The context holds the AND siblings gathered on the way down, and negated flips at each NOT, so
  // two NOTs cancel out. Nothing is requested below a RES_COUNT, while collect does number the
  // conditions there.
  void walk(const SRestriction* r, const std::vector<const SRestriction*>& context, bool negated) {
    if (r == nullptr) return;
    switch (r->rt) {
      case RES_AND: {
        if (r->res.resAnd.lpRes == nullptr) return;
        for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) {
          // Each child gets its own copy of the context plus all the other children. For
          // and(and(a, s), t) the outer step passes [t] down and the inner one gives a the list
          // [t, s], so its text reads a, t, s.
          std::vector<const SRestriction*> siblings = context;
          for (ULONG j = 0; j < r->res.resAnd.cRes; ++j)
            if (j != i) siblings.push_back(&r->res.resAnd.lpRes[j]);
          walk(&r->res.resAnd.lpRes[i], siblings, negated);
        }
        return;
      }
      case RES_OR:
        if (r->res.resOr.lpRes == nullptr) return;
        // OR siblings do not narrow a child, so the context goes down unchanged.
        for (ULONG i = 0; i < r->res.resOr.cRes; ++i) walk(&r->res.resOr.lpRes[i], context, negated);
        return;
      case RES_NOT: walk(r->res.resNot.lpRes, context, !negated); return;
      case RES_COMMENT: walk(r->res.resComment.lpRes, context, negated); return;
      case RES_ANNOTATION: walk(r->res.resAnnotation.lpRes, context, negated); return;
      case RES_CONTENT:
        if (isBodyCondition(*r)) request(conditions_.findBodyCriterion(r->res.resContent), context, negated);
        return;
      case RES_SUBRESTRICTION: request(conditions_.findAttachmentCriterion(r->res.resSub), context, negated); return;
      default: return;
    }
  }

  std::vector<ServerSearchConditions::Request> requests;

 private:
  void request(int number, const std::vector<const SRestriction*>& context, bool negated) {
    // Without siblings there is nothing to narrow the term by, and a number of -1 must not reach
    // the index below.
    if (negated || context.empty() || number < 0) return;
    const std::string term = queryTerm(conditions_.getCriteria()[static_cast<std::size_t>(number)]);
    if (term.empty()) return;
    std::vector<std::string> parts = {term};
    for (const SRestriction* sibling : context) {
      // A sibling without a query text drops out, and so does one whose text is already there:
      // and(a, a) leaves the term alone, which makes no request.
      const std::string text = builder_.buildQuery(sibling);
      if (!text.empty() && std::find(parts.begin(), parts.end(), text) == parts.end()) parts.push_back(text);
    }
    if (parts.size() < 2) return;
    std::string joined;
    for (const std::string& part : parts) {
      if (!joined.empty()) joined += ' ';
      joined += part;
    }
    ServerSearchConditions::Request pair{number, withoutSeparators(joined)};
    // or(and(a, s), and(a, t), and(a, s)) gives two requests for number 0; the third equals the
    // first and is dropped.
    if (std::find(requests.begin(), requests.end(), pair) == requests.end()) requests.push_back(std::move(pair));
  }

  const ServerSearchConditions& conditions_;
  ServerSearchQueryBuilder builder_;
};

}  // namespace

std::optional<ServerTextCriterion> ServerTextCriterion::fromContent(const SContentRestriction& content, int field) {
  const SPropValue* value = content.lpProp;
  if (value == nullptr) return std::nullopt;
  const ULONG type = PROP_TYPE(value->ulPropTag);
  // The multi-value bits of the condition's tag are masked off first, so a tag of 0x1000101F
  // accepts a value of type 0x001F.
  if ((PROP_TYPE(content.ulPropTag) & ~(MV_FLAG | MV_INSTANCE)) != type) return std::nullopt;
  ServerTextCriterion criterion;
  criterion.field = field;
  if (type == PT_UNICODE && value->Value.lpszW != nullptr)
    criterion.text = utf::utf16ToUtf8(std::u16string_view(value->Value.lpszW));
  else if (type == PT_STRING8 && value->Value.lpszA != nullptr)
    criterion.text = value->Value.lpszA;
  // Covers an empty string, a null string pointer and every type that is not a string, since none
  // of them sets the text.
  if (criterion.text.empty()) return std::nullopt;
  const ULONG fuzzy = content.ulFuzzyLevel;
  // The order decides when several bits are set: prefix with substring is kPrefix, and 0x10 or
  // 0x20 outranks both. kFull needs the low 16 bits clear; flags in the high half, such as
  // FL_IGNORECASE, do not matter to it. 0x4 alone fits no level.
  if ((fuzzy & (kWordPrefixMatch | kPhraseMatch)) != 0)
    criterion.level = kWords;
  else if ((fuzzy & FL_PREFIX) != 0)
    criterion.level = kPrefix;
  else if ((fuzzy & FL_SUBSTRING) != 0)
    criterion.level = kSubstring;
  else if ((fuzzy & 0xFFFF) == 0)
    criterion.level = kFull;
  else
    return std::nullopt;
  criterion.ignoreCase = (fuzzy & FL_IGNORECASE) != 0;
  criterion.phrase = (fuzzy & kPhraseMatch) != 0;
  return criterion;
}

const char* ServerTextCriterion::fieldName(int field) noexcept { return field == kFileName ? "filename" : "body"; }

const char* ServerTextCriterion::levelName(int level) noexcept {
  switch (level) {
    case kPrefix: return "prefix";
    case kFull: return "full";
    case kWords: return "words";
    default: return "substring";
  }
}

ServerSearchConditions::ServerSearchConditions(const Guid& searchFolderId, const SRestriction* restriction)
    : searchFolderId_(searchFolderId) {
  collect(restriction);
}

// Goes depth first and left to right, so the numbers follow the first occurrence. Another order
// would renumber the conditions, and with them the "cond" of their hits.
void ServerSearchConditions::collect(const SRestriction* r) {
  if (r == nullptr) return;
  switch (r->rt) {
    case RES_AND:
    case RES_OR:
      // An OR is read through resAnd too, as MAPI gives both structures the same layout of a count
      // and a pointer.
      if (r->res.resAnd.lpRes == nullptr) return;
      for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) collect(&r->res.resAnd.lpRes[i]);
      return;
    case RES_NOT: collect(r->res.resNot.lpRes); return;
    case RES_COMMENT: collect(r->res.resComment.lpRes); return;
    case RES_COUNT: collect(r->res.resCount.lpRes); return;
    case RES_ANNOTATION: collect(r->res.resAnnotation.lpRes); return;
    default: add(criterionOf(*r)); return;
  }
}

// A repeated condition keeps its first number.
void ServerSearchConditions::add(const std::optional<ServerTextCriterion>& criterion) {
  if (criterion && indexOf(criterion) < 0) criteria_.push_back(*criterion);
}

int ServerSearchConditions::indexOf(const std::optional<ServerTextCriterion>& criterion) const {
  if (!criterion) return -1;
  const auto found = std::find(criteria_.begin(), criteria_.end(), *criterion);
  return found == criteria_.end() ? -1 : static_cast<int>(found - criteria_.begin());
}

int ServerSearchConditions::findBodyCriterion(const SContentRestriction& content) const {
  // fromContent does not look at the property id. Without this test a subject condition would
  // match a body criterion that has the same text.
  if (PROP_ID(content.ulPropTag) != kBodyId) return -1;
  return indexOf(ServerTextCriterion::fromContent(content, ServerTextCriterion::kBody));
}

int ServerSearchConditions::findAttachmentCriterion(const SSubRestriction& sub) const {
  const SContentRestriction* content = attachmentContent(sub);
  if (content == nullptr) return -1;
  return indexOf(ServerTextCriterion::fromContent(*content, ServerTextCriterion::kFileName));
}

// An AND depends on the answers if one child does, an OR only if it has children and all of them
// do, so or(body, subject) gives false. NOT, annotation and sub-restriction nodes give false, so
// attachment name criteria do not count here.
bool ServerSearchConditions::hasCriteria(const SRestriction* r) const {
  if (r == nullptr || !listsForAllFolders() || !serverAnswered()) return false;
  switch (r->rt) {
    case RES_AND: {
      if (r->res.resAnd.lpRes == nullptr) return false;
      for (ULONG i = 0; i < r->res.resAnd.cRes; ++i)
        if (hasCriteria(&r->res.resAnd.lpRes[i])) return true;
      return false;
    }
    case RES_OR: {
      if (r->res.resOr.lpRes == nullptr || r->res.resOr.cRes == 0) return false;
      for (ULONG i = 0; i < r->res.resOr.cRes; ++i)
        if (!hasCriteria(&r->res.resOr.lpRes[i])) return false;
      return true;
    }
    case RES_CONTENT: return findBodyCriterion(r->res.resContent) >= 0;
    case RES_COMMENT: return hasCriteria(r->res.resComment.lpRes);
    default: return false;
  }
}

// The raw text comes last because it may hold a separator itself; the four parts before it cannot,
// so a key can be split in one way only.
std::string ServerSearchConditions::criterionKey(const ServerTextCriterion& criterion) {
  std::string key = ServerTextCriterion::fieldName(criterion.field);
  key += kUnitSeparator;
  key += ServerTextCriterion::levelName(criterion.level);
  key += kUnitSeparator;
  key += criterion.ignoreCase ? "1" : "0";
  key += kUnitSeparator;
  key += withoutSeparators(queryTerm(criterion));
  key += kUnitSeparator;
  key += criterion.text;
  return key;
}

std::string ServerSearchConditions::numberedKey(int number, const std::string& text) {
  return std::to_string(number) + kUnitSeparator + text;
}

std::vector<ServerSearchConditions::Request> ServerSearchConditions::collectRequests(
    const SRestriction* restriction, std::shared_ptr<ILogger> logger) const {
  // The restriction may differ from the one the criteria came from; conditions without a number
  // are passed over in request.
  if (criteria_.empty() || restriction == nullptr) return {};
  RequestCollector collector(*this, std::move(logger));
  collector.walk(restriction, {}, false);
  // The move must be spelled out: a member of a local object is not moved implicitly, and the list
  // would be copied.
  return std::move(collector.requests);
}

// The prefix goes into the SQL as it stands, so it must bring its own dot. A null props_changed
// counts as 0, that is, as unchanged.
std::string changedBodyCondition(const std::string& prefix) {
  return (boost::format("(coalesce(%sprops_changed, 0) <> 0 and exists (select 1 from property pc where "
                        "pc.object_version = %sobject_version and pc.prop_id in (%s) and bin_and(pc.flags, 1) = 1))") %
          prefix % prefix % bodyPropIdList())
      .str();
}
