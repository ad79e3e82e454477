#pragma once
// RestrictionProcessorOwner: what a restriction processor reads of the query it helps to
// build, held by the query for the time it is built. Every answer may be empty.

#include <cstdint>
#include <set>
#include <string>

class FullTextQuery;
class IServerSearchConditions;

class RestrictionProcessorOwner {
 public:
  virtual ~RestrictionProcessorOwner() = default;
  // The text conditions of a running search that the mail server answers, or null.
  virtual const IServerSearchConditions* getServerSearchConditions() const = 0;
  // The property ids that no object of the store has, or null.
  virtual const std::set<std::uint16_t>* getAbsentPropIds() const = 0;
  // The alias of the multi-value instance join; empty when no MV_INSTANCE column is
  // expanded.
  virtual std::string getMvInstanceAlias() const = 0;
  // The full-text index operations, or null when the query is not answered by the index.
  virtual const FullTextQuery* getFullTextQuery() const = 0;
};
