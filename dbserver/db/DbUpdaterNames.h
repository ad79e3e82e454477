#pragma once
// What the schema updater needs of the profile's named-property cache: inserting the
// preset named properties a list version lacks, and looking up one numeric name
// without creating it.

#include <cstdint>
#include <vector>

#include "common/Guid.h"
#include "platform/wintypes.h"

class DbTransaction;

// A named property that a preset took over: its values stored under the generated
// identifier belong under the preset's fixed one.
struct DbIdentifierMove {
  std::uint16_t from;
  std::uint16_t to;
  friend bool operator==(const DbIdentifierMove&, const DbIdentifierMove&) = default;
};

class DbUpdaterNames {
 public:
  virtual ~DbUpdaterNames() = default;

  // Inserts, each with its fixed identifier, the preset named properties that the
  // list of this version lacks (-1: all of them); answers the names that moved from a
  // generated identifier to their fixed one.
  virtual std::vector<DbIdentifierMove> insertPresetNamedProps(DbTransaction& transaction, int version) = 0;
  // The property tags mapped to the numeric name of the set; empty when it has none.
  virtual std::vector<ULONG> getIdsFromNumericName(const Guid& propertySet, LONG id) = 0;
};
