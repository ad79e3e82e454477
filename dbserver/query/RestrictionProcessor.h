#pragma once
// RestrictionProcessor: translates one MAPI restriction tree into an SQL condition tree
// for one table query. Every value it needs is reached through the query's table joiner,
// which hands out the alias that holds it; every node is made by SqlAstFactory. Client
// values reach the SQL only as bound parameters: the text holds column names, numbers,
// tags and the search folder's GUID.
//
// The translation carries a NOT flag (underNot): false at the root, set for everything
// below a RES_NOT and never cleared; the content forms use it to make an absent property
// count as no match, so that the NOT matches it. Apart from it the processor counts the
// RES_NOT records above the current one: the neutral constants of full-text mode are
// TRUE under an even number and FALSE under an odd number, so the SQL part stays neutral
// whatever the MATCH text says.
//
// Processors are made by createRestrictionProcessor (kind 6 gives the recipient variant)
// and held by shared pointer. One processor belongs to one query being built on one
// thread; its only changing state is the count limit and, through the joiner, the joins.

#include <cstdint>
#include <memory>
#include <string>

#include "dbserver/db/QueryParam.h"
#include "dbserver/query/SqlAstTypes.h"
#include "platform/mapi/MapiStructs.h"
#include "platform/wintypes.h"

class ILogger;
class PropertySetTraits;
class RestrictionProcessor;
class RestrictionProcessorOwner;
// How a local RES_CONTENT compares its value (RestrictionContent.cpp).
struct ContentMatch;

using RestrictionProcessorPtr = std::shared_ptr<RestrictionProcessor>;

RestrictionProcessorPtr createRestrictionProcessor(RestrictionProcessorOwner* owner, std::shared_ptr<ILogger> logger,
                                                   JoinerPtr joiner, std::int32_t tableKind, bool fullTextMode);

class RestrictionProcessor {
 public:
  // More values in a multi-valued RES_PROPERTY are refused.
  static constexpr ULONG kMaxMvValues = 10;

  RestrictionProcessor(const RestrictionProcessor&) = delete;
  RestrictionProcessor& operator=(const RestrictionProcessor&) = delete;

  virtual std::string propTagToSearchColumn(ULONG tag);
  virtual std::string propTagToLongSearchColumn(ULONG tag);
  virtual ~RestrictionProcessor() = default;

  // The query constructor calls it with underNot false. Trees nested deeper than the
  // restriction copy accepts are refused with MAPI_E_TOO_COMPLEX.
  ConditionPtr processRestriction(const SRestriction& restriction, bool underNot);

  // ulCount of the last RES_COUNT translated, 0 when none.
  ULONG getCountLimit() const noexcept { return countLimit_; }
  // Whether the full-text index answers some part of the restriction and may be used
  // for it.
  bool hasFullTextCondition(const SRestriction& restriction) const;
  bool isComputedProperty(ULONG tag) const;
  // The SQL expression of a computed property's value.
  ColumnRef createComputedSubquery(ULONG tag, bool allowInstanceKey);

  std::int32_t getTableKind() const noexcept { return tableKind_; }
  const JoinerPtr& getJoiner() const noexcept { return joiner_; }

 protected:
  friend RestrictionProcessorPtr createRestrictionProcessor(RestrictionProcessorOwner*, std::shared_ptr<ILogger>,
                                                            JoinerPtr, std::int32_t, bool);

  RestrictionProcessor(RestrictionProcessorOwner* owner, std::shared_ptr<ILogger> logger, JoinerPtr joiner,
                       std::int32_t tableKind, bool fullTextMode);

  virtual ConditionPtr processRestrictionExist(const SExistRestriction& exist, bool underNot);
  virtual ConditionPtr processRestrictionProperty(const SPropertyRestriction& property);
  virtual ConditionPtr processRestrictionBitmask(const SBitMaskRestriction& bitmask, bool underNot);
  virtual ConditionPtr processRestrictionSub(const SSubRestriction& sub, bool underNot);
  virtual QueryParam propValueToQueryParam(const SPropValue& value, ULONG restrictionTag, ULONG mvIndex);

  ConditionPtr processRestrictionAnd(const SAndRestriction& andRes, bool underNot);
  ConditionPtr processRestrictionOr(const SOrRestriction& orRes, bool underNot);
  ConditionPtr processRestrictionNot(const SNotRestriction& notRes, bool underNot);
  ConditionPtr processRestrictionComment(const SCommentRestriction& comment, bool underNot);
  ConditionPtr processRestrictionAnnotation(const SAnnotationRestriction& annotation, bool underNot);
  ConditionPtr processRestrictionCount(const SCountRestriction& count, bool underNot);

  ConditionPtr processRestrictionPropertyInstanceKey(ULONG relop, const SBinary& key);
  ConditionPtr processRestrictionPropertyMultiValue(ULONG relop, ULONG tag, const SPropValue& value);
  ConditionPtr processRestrictionCompareProps(const SComparePropsRestriction& compare);
  ConditionPtr processRestrictionSize(const SSizeRestriction& size);

  ConditionPtr processRestrictionContent(const SContentRestriction& content, bool underNot);
  ConditionPtr processRestrictionContentLocal(const SContentRestriction& content, bool underNot);
  ConditionPtr processRestrictionContentServer(const SContentRestriction& content, bool underNot, int criterion);
  ConditionPtr createSearchHitsCondition(int criterion, bool listsExact, const ConditionPtr& local);
  ConditionPtr createUnchangedHitsCondition(const SContentRestriction& content, int criterion);
  bool isAbsentProperty(ULONG tag) const;

  // The cases of a local RES_CONTENT, by what answers it.
  ConditionPtr computedContentCondition(ULONG tag, const ContentMatch& match, const QueryParam& param);
  ConditionPtr patternContentCondition(ULONG tag, const ContentMatch& match, const QueryParam& param);
  ConditionPtr prefixContentCondition(ULONG tag, const ContentMatch& match, const QueryParam& param, bool underNot);
  ConditionPtr columnContentCondition(ULONG tag, const ContentMatch& match, const QueryParam& param, bool underNot);
  ConditionPtr shortTextContentCondition(ULONG tag, const std::string& alias, const ContentMatch& match,
                                         const QueryParam& param, bool underNot);

  // TRUE under an even number of RES_NOT records above, FALSE under an odd number.
  ConditionPtr fullTextNeutralConstant() const;
  // A processor over another joiner that continues this one's depth and negations.
  RestrictionProcessorPtr createChildProcessor(JoinerPtr joiner, std::int32_t tableKind, bool fullTextMode) const;

  RestrictionProcessorOwner* owner_;  // the query being built; outlives the processor
  JoinerPtr joiner_;
  std::shared_ptr<ILogger> logger_;
  std::int32_t tableKind_;
  bool fullTextMode_;
  const PropertySetTraits* propertySet_;  // process-wide, not owned
  ULONG countLimit_ = 0;
  ULONG depth_ = 0;      // records being translated, the parents' included
  ULONG negations_ = 0;  // RES_NOT records above the one being translated
};
