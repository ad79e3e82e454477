#pragma once
// RestrictionProcessorRecipient: the restriction processor of recipient tables. A
// recipient row carries each property it supports as a column of its own ("X%08x" of the
// tag), so there are no property joins, no long values and no child objects; tags
// without a column are answered by constants, after a debug log line.

#include "dbserver/query/RestrictionProcessor.h"

class RestrictionProcessorRecipient : public RestrictionProcessor {
 public:
  // The column of one of the 20 recipient tags (PT_STRING8 read as PT_UNICODE), or empty.
  static std::string recipientColumn(ULONG tag);

  std::string propTagToSearchColumn(ULONG tag) override;
  std::string propTagToLongSearchColumn(ULONG tag) override;

 protected:
  RestrictionProcessorRecipient(RestrictionProcessorOwner* owner, std::shared_ptr<ILogger> logger, JoinerPtr joiner,
                                bool fullTextMode);

  ConditionPtr processRestrictionExist(const SExistRestriction& exist, bool underNot) override;
  ConditionPtr processRestrictionProperty(const SPropertyRestriction& property) override;
  ConditionPtr processRestrictionBitmask(const SBitMaskRestriction& bitmask, bool underNot) override;
  ConditionPtr processRestrictionSub(const SSubRestriction& sub, bool underNot) override;
  QueryParam propValueToQueryParam(const SPropValue& value, ULONG restrictionTag, ULONG mvIndex) override;
};
