/*
 * Frees a name array in two calls, reading the pointer array's address before the header goes.
 */
#include "dbserver/db/NameIdArrays.h"

#include "comsupport/MapiAlloc.h"

void freeMapiNameIdArray(_MAPINAMEID_ARRAY* names) noexcept {
  if (names == nullptr) return;
  const MapiFreeBufferFn freeBuffer = MapiAlloc::taskMemoryFunctions().freeBuffer;
  if (names->names != nullptr) freeBuffer(names->names);
  freeBuffer(names);
}
