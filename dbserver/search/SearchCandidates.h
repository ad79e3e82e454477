#pragma once
// The full-text candidates of a search run: the object versions that the search daemon
// finds for the text conditions of the criteria in the searched folders, written into
// the store's table indexed_ids, which the search statement then joins.
//
// indexed_ids is one table per store database, shared by every search of that store: a
// search holds the store's candidates lock from the rewrite of the table until its
// statement over the table has finished, so that it reads its own candidates.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "common/Guid.h"

class ActiveSearchCriteria;
class ConnectionGroup;
class DbAccessor;
class FTSIndexingService;

namespace searchScope {

// What the candidates step reads of a running search.
struct CandidateSearch {
  DbAccessor& accessor;
  const ActiveSearchCriteria& criteria;
  const std::vector<Guid>& searchedFolders;
  const std::vector<Guid>& topFolders;
  boost::weak_ptr<ConnectionGroup> group;
  boost::shared_ptr<FTSIndexingService> indexingService;  // null while indexing does not run
  // True once the search is to stop: it waits no longer for the index.
  std::function<bool()> abandoned;
};

// How long a search waits for the index to take in the changes queued before it.
inline constexpr std::chrono::seconds kQueuedTasksWait{30};

// The daemon gives at most this many candidates; a full answer may have been cut.
inline constexpr std::size_t kMaxCandidates = 50000;

// Before it asks the daemon, the search waits (at most kQueuedTasksWait) until the
// indexing service has carried out the tasks queued before it: a message saved just
// before the search would otherwise be missing from the index, or be there under the
// version it had, and no later event would bring it into the results.
//
// True when the index was used: indexed_ids then holds exactly the candidates in the
// folders of the run (buildSearchFolderList of the explicit folders), and
// candidatesLock holds the store's candidates lock, which the caller keeps until its
// statement over indexed_ids has finished. False when the search is to run without the
// index, with indexed_ids untouched and the lock not taken by this call: the group is
// in online mode, no indexing service runs, the criteria hold no text condition the
// index answers soundly, the daemon's query failed, or the daemon gave kMaxCandidates
// (logged as a warning).
bool createIndexTable(const CandidateSearch& search, const std::vector<Guid>* explicitFolders,
                      std::unique_lock<std::mutex>& candidatesLock);

// The candidates lock of the store database of a namespace (one per namespace for the
// process), locked.
std::unique_lock<std::mutex> lockIndexedIds(const Guid& namespaceId);

}  // namespace searchScope
