#pragma once
// The description of the object whose properties are read and of the reader: made by
// the caller for each read and read by the property accessor, its statement keeper,
// the property computers and the special property setters.

#include <cstdint>

#include "common/Guid.h"
#include "platform/wintypes.h"

// One version of one object or store.
struct VersionedId {
  Guid id;
  // 0 while the version is not resolved yet.
  std::int64_t version = 0;
  // The number of the store the object belongs to.
  std::uint32_t storeBase = 0;
};

struct ObjectReadInfo {
  VersionedId object;
  // The object type code (_ObjectType: 0 store ... 6 recipient).
  std::uint32_t objectType = 0;
  // The store object; store-level values are cached under its version.
  VersionedId store;
  // Zero when the caller has none.
  FILETIME lastModificationTime{};
  bool readOnly = false;
  // PR_ACCESS bits.
  std::uint32_t access = 0;
  // The reading connection has the client role.
  bool isClientConnection = false;
  // The row depth as the caller fills it; read only by the PR_DEPTH setter.
  std::uint32_t depth = 0;
  // The element index of values asked with MV_INSTANCE.
  std::uint32_t mvInstanceIndex = 0;
  // A value missing because of a database error is reported with VESK_W_DB_SQL_ERROR.
  bool reportDatabaseErrors = false;
};
