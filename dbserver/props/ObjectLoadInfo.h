#pragma once
// What a property object learns of itself or of its store from the object row: the
// versioned identities, the kind, the state flags and the stored folder rights.

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "common/Guid.h"
#include "common/ObjectTypes.h"
#include "dbserver/db/ObjectReadInfo.h"

struct ObjectLoadInfo {
  VersionedId object;
  _ObjectType objectType = otUnknown;
  bool softDeleted = false;
  bool unread = false;
  VersionedId store;
  // 1 unless read from a folder's row.
  std::int32_t folderType = 1;
  bool headersOnly = false;
  // 0 unless read from a message's row.
  std::int32_t headersOnlyValue = 0;
  // The stored folder-rights bits of the parent and of the object.
  std::int32_t parentRights = 0;
  std::int32_t objectRights = 0;
  // The accessor's namespace when the row was loaded.
  Guid namespaceId;
  // Left empty by the loaders; what a caller keeps with the row.
  boost::shared_ptr<void> callerData;
};
