#pragma once
// The stand-in of the StatusUi library: createSyncEventsUI makes a sync-events object for
// a profile's notification engine and log (both kept while the object lives) that records
// its one-time set-up and every indexing status it is told (IIndexingStatus). The record and the scripted creation
// result are process-wide; tests reset them.

#include <string>
#include <vector>

#include "platform/statusui/IIndexingStatus.h"
#include "platform/statusui/ISyncEventsUI.h"

namespace StatusUi {

// A new sync-events object over the engine and the log (either may be null), counted for
// the caller in out. E_POINTER without out; the scripted failure, if any.
HRESULT createSyncEventsUI(IUnknown* notificationEngine, IUnknown* log, ISyncEventsUI** out);

struct RecordedSetUp {
  std::wstring emailAddress;
  std::wstring serverHost;
  bool secondKind = false;
};

struct RecordedIndexingStatus {
  ULONG status = 0;
  ULONG percent = 0;
  bool operator==(const RecordedIndexingStatus&) const = default;
};

namespace standIn {

// Forgets the record; creations succeed again.
void reset();
// The result of the following creations (a failure makes no object).
void scriptCreation(HRESULT hr);
// Creations asked for, and of them the ones given an engine.
int creations();
int creationsWithEngine();
std::vector<RecordedSetUp> setUps();
std::vector<RecordedIndexingStatus> indexingStatuses();
int liveObjects();

}  // namespace standIn
}  // namespace StatusUi
