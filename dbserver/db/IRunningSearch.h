#pragma once
// The background search of one search folder, with its own thread and event queue, as
// the connection group keeps it (one per search folder) and the search folder object
// drives it.

#include "common/Lock.h"

class IRunningSearch {
 public:
  virtual ~IRunningSearch() = default;

  // True once the search has stopped; the group then makes a new one when asked again.
  virtual bool isStopped() const = 0;

  // Held by a caller while it changes the search's criteria.
  virtual const CLock& getLock() const = 0;
  // Unless stopped: runs the search again over the changed criteria and raises the
  // error the search thread reports.
  virtual void onUpdateSearchCriteria() = 0;
  // Unless stopped: asks the search to stop.
  virtual void onStopSearch() = 0;
};
