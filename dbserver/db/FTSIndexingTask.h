#pragma once
// One queued job of the full-text indexing service: an update of a saved object's index
// entry, the removal of an object from the index, or the copy or move of an entry.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "common/Guid.h"
#include "common/ILogger.h"

class IndexedPropsSource;

struct FTSIndexingTask {
  enum Operation : std::int32_t { update = 0, remove = 1, copyOrMove = 2 };

  Operation operation = update;
  // The store database the object lives in.
  Guid namespaceId{};
  // The object (for a copy or move: the source object).
  Guid objectId{};
  // Copy or move only.
  Guid destinationObjectId{};
  // The statement that writes an updated object's indexed fields; may be empty.
  std::string statement{};
  // The version the object had before the save that made the update; 0 when none.
  std::int64_t savedObjectVersion = 0;
  // Copy or move only.
  bool move = false;
  // Update only: no older index entry of the object is removed first.
  bool keepOtherVersions = false;
  // How often the update was queued again.
  std::int32_t retries = 0;

  // An update of the saved object of the namespace, with the REPLACE INTO statement of
  // its indexed fields. A failure to build the statement is logged through `logger` and
  // leaves the statement empty.
  static FTSIndexingTask createUpdate(const Guid& namespaceId, IndexedPropsSource& object,
                                      std::int64_t savedObjectVersion, bool keepOtherVersions,
                                      const boost::shared_ptr<ILogger>& logger);
  static FTSIndexingTask createDelete(const Guid& namespaceId, const Guid& objectId);
  static FTSIndexingTask createCopyOrMove(const Guid& namespaceId, const Guid& sourceObjectId,
                                          const Guid& destinationObjectId, bool move);
};
