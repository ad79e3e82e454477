/*
 * Implements migration objects that migrate nothing: setParameters appends what it is given to one
 * process-wide record, and migrate plays back the script which that record holds when the run
 * begins. Test code sets the script and reads the results through the standIn functions, and the
 * objects reach the same state through record(). A mutex guards the parameter list and the script,
 * while the counters are atomics that can be read during a run.
 */
#include "platform/migrator/StoreMigratorStandIn.h"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/com/ComObject.h"
#include "platform/kernel/Time.h"

namespace StoreMigrator {
namespace {

struct Record {
  std::mutex mutex;
  std::vector<RecordedParameters> parameters;  // guarded by mutex
  ScriptedRun run;                             // guarded by mutex
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> live{0};
};

Record& record() {
  static Record instance;
  return instance;
}

class StandInMigrationObject : public ComObjectRoot, public IMigrationObject {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<StandInMigrationObject, IMigrationObject>()}; }

  StandInMigrationObject() { ++record().live; }
  ~StandInMigrationObject() { --record().live; }

  HRESULT setParameters(const MigrationParameters* parameters) override {
    if (parameters == nullptr) return E_POINTER;
    Record& r = record();
    const std::lock_guard guard(r.mutex);
    r.parameters.push_back({parameters->serverAddress, parameters->profileName, static_cast<bool>(parameters->logger)});
    return S_OK;
  }

  int migrate() override {
    Record& r = record();
    // The script is copied under the lock and played after it is released, so a long run does not
    // block script(), parameters() or another object's run.
    ScriptedRun run;
    {
      const std::lock_guard guard(r.mutex);
      run = r.run;
    }
    ++r.started;
    // The destructor counts the run on both ways out of migrate, the return and the throw.
    struct Finished {
      ~Finished() { ++record().finished; }
    } finished;
    if (run.durationMs != 0) Sleep(run.durationMs);
    if (run.raises) throw std::runtime_error("The migration failed");
    return run.outcome;
  }
};

}  // namespace

HRESULT createMigrator(IMigrationObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return ComObject<StandInMigrationObject>::createInstance(IID_IMigrationObject, reinterpret_cast<void**>(out));
}

namespace standIn {

// The live count is left alone, because it has to go on matching the objects that still exist.
void reset() {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  r.parameters.clear();
  r.run = ScriptedRun{};
  r.started = 0;
  r.finished = 0;
}

void script(const ScriptedRun& run) {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  r.run = run;
}

std::vector<RecordedParameters> parameters() {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  return r.parameters;
}

int runsStarted() { return record().started.load(); }
int runsFinished() { return record().finished.load(); }
int liveObjects() { return record().live.load(); }

}  // namespace standIn
}  // namespace StoreMigrator
