#pragma once
// What the schema updater needs of the profile's named-property cache: inserting the
// preset named properties a list version lacks, and looking up one numeric name
// without creating it.

#include <vector>

#include "common/Guid.h"
#include "platform/wintypes.h"

class DbTransaction;

class DbUpdaterNames {
 public:
  virtual ~DbUpdaterNames() = default;

  // Inserts, each with its fixed identifier, the preset named properties that the
  // list of this version lacks; -1 inserts them all.
  virtual void insertPresetNamedProps(DbTransaction& transaction, int version) = 0;
  // The property tags mapped to the numeric name of the set; empty when it has none.
  virtual std::vector<ULONG> getIdsFromNumericName(const Guid& propertySet, LONG id) = 0;
};
