#pragma once
// The stand-in of the StoreMigrator library: its migration objects record the parameter
// record they are given and answer the scripted run: an outcome (1 by default), a
// standard exception, and a duration on the system's replaceable clock before either.
// The record and the script are process-wide; tests reset them.

#include <string>
#include <vector>

#include "platform/migrator/StoreMigrator.h"
#include "platform/wintypes.h"

namespace StoreMigrator {

struct ScriptedRun {
  int outcome = 1;
  bool raises = false;  // raise std::runtime_error in place of an outcome
  DWORD durationMs = 0;
};

// One parameter record as a migration object got it. The logger is not kept: it holds
// its log, and through it the log's owner.
struct RecordedParameters {
  std::string serverAddress;
  std::wstring profileName;
  bool hasLogger = false;
};

namespace standIn {

// Forgets the record; runs answer the default again.
void reset();
// How every later run goes.
void script(const ScriptedRun& run);
std::vector<RecordedParameters> parameters();
// Runs begun, runs that have returned or raised, and migration objects alive.
int runsStarted();
int runsFinished();
int liveObjects();

}  // namespace standIn
}  // namespace StoreMigrator
