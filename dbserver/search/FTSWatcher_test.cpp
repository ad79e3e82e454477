/*
 * Drives the recovery, running check and rights check of FTSWatcher against scripted services, so
 * that no real service is touched. A ServiceScript says which states the fake service passes
 * through and which calls fail; the fake counts the calls, and LineRecorder keeps the log. Code
 * that sleeps runs on a worker thread through onManualClock, which moves a manual clock forward so
 * that waits of 30 s pass in little real time. Clock, fake and recorder are set up before the call
 * under test and checked after it. Most recovery behaviour is held in one table, where a case
 * gives inputs and the full expected outcome.
 */
#include "dbserver/search/FTSWatcher.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"
#include "platform/services/ScriptedServices.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

// The case table names only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using services::ScriptedServicesScope;
using services::ScriptedState;
using services::ServiceScript;

// Keeps every line, enabled for every severity.
class LineRecorder final : public ILogger {
 public:
  // The defaulted comparison lets a test compare whole lists of lines, so a missing, extra or
  // reordered line fails it.
  struct Line {
    int severity;
    std::wstring text;
    bool operator==(const Line&) const = default;
  };

  bool isEnabled(int, unsigned) override { return true; }
  HRESULT logException(int severity, unsigned facility, const char*, int, const char*, const std::wstring& text,
                       const std::exception&) override {
    return record(severity, facility, text);
  }
  HRESULT log(int severity, unsigned facility, const char*, int, const char*, const std::wstring& text,
              HRESULT) override {
    return record(severity, facility, text);
  }
  HRESULT log(int severity, unsigned facility, const char*, int, const char*, const wchar_t* text, HRESULT) override {
    return record(severity, facility, text);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  std::vector<Line> lines() {
    const std::lock_guard guard(mutex_);
    return lines_;
  }
  // Has one entry for each entry of lines(), in the same order. It is kept apart so that the
  // expected lines in the tables need not repeat the facility.
  std::vector<unsigned> facilities() {
    const std::lock_guard guard(mutex_);
    return facilities_;
  }

 private:
  // Both lists grow under one lock, so they keep equal lengths even when the worker thread logs
  // while the test reads.
  HRESULT record(int severity, unsigned facility, const std::wstring& text) {
    const std::lock_guard guard(mutex_);
    lines_.push_back({severity, text});
    facilities_.push_back(facility);
    return S_OK;
  }

  std::mutex mutex_;
  std::vector<Line> lines_;           // guarded by mutex_
  std::vector<unsigned> facilities_;  // guarded by mutex_
};

// Runs `work` on a thread of its own while the manual clock follows every sleep of it
// at once; fails the test when the work has not ended within a few real seconds.
template <class Work>
auto onManualClock(vesk::kernel::ManualClock& clock, Work work) {
  // The task carries the result, or an exception thrown by the work, over to the calling thread
  // through its future.
  std::packaged_task<decltype(work())()> task(std::move(work));
  // The future has to be taken before the task is moved into the thread, as the moved-from task no
  // longer has one to give.
  auto result = task.get_future();
  std::thread worker(std::move(task));
  // The limit is measured on the real clock. The manual one jumps ahead in the loop and would
  // reach a limit of its own almost at once.
  const auto limit = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
    clock.advanceToNextDeadline(std::chrono::milliseconds(5));
  }
  // The loop ends on readiness or on the limit, so the result is tested once more to tell the two
  // apart.
  const bool finished = result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (!finished) {
    ADD_FAILURE() << "the recovery did not end";
    // Returning is not possible here: the worker still uses the caller's locals by reference,
    // joining it could block forever, and destroying a joinable std::thread terminates the process
    // anyway.
    std::abort();
  }
  // Joins before get(), because get() rethrows an exception of the work, and leaving with an
  // unjoined thread would terminate the test program.
  worker.join();
  return result.get();
}

using Line = LineRecorder::Line;
constexpr int kError = logSeverity::error;
constexpr int kWarning = logSeverity::warning;

// The four yes-or-no results of a RecoveryOutcome. All start as false, so a case names only those
// it expects to be set. The recovery test fills this struct by position, so the order of the
// fields matters.
struct Flags {
  bool stopDelivered = false;
  bool stopUnconfirmed = false;
  bool startAttempted = false;
  bool startNotAllowed = false;
  bool operator==(const Flags&) const = default;
};

// One row of the recovery table. The script and the fields down to owedStarts are inputs; the rest
// is what must come out, and by default that is a false result, no flags, no lines and no calls.
// The rows use designated initializers, which C++ accepts only in declaration order, so moving a
// field breaks the table.
struct RecoveryCase {
  const char* name;
  ServiceScript script;
  bool restart = false;
  bool startOwed = false;
  bool stopConfirmed = false;
  // This and owedStarts are placed in the record before the call and must come back unchanged.
  // With -1 the value is not known, and the lines that would mention it are not logged.
  std::int32_t downSeconds = -1;
  std::int32_t owedStarts = -1;
  bool result = false;
  Flags flags;
  // Zero expects that no process was recorded, as in cases without a restart or where reading the
  // status failed.
  std::uint32_t processId = 0;
  std::vector<Line> lines;
  int stops = 0;
  int starts = 0;
};

// Builds a script from a list of states. The second number of a state is its time in milliseconds
// from the beginning of its list, so {SERVICE_STOPPED, 20000} takes over after 20 s.
ServiceScript script(std::vector<ScriptedState> states, DWORD startType = SERVICE_AUTO_START) {
  ServiceScript result;
  result.states = std::move(states);
  result.startType = startType;
  return result;
}

// Takes the base by value and changes the copy, so the shared scripts in the table stay as they
// were for the other rows.
template <class Change>
ServiceScript with(ServiceScript base, Change change) {
  change(base);
  return base;
}

// The state in the text is the last one read when the wait ended; 3 is stop pending. The row where
// the service returns to running expects 4 in the same message.
const std::wstring kDidNotStopPending =
    L"[FTS] Recovery: VESKIndexingService did not stop within 30000 ms (state=3); a manual service restart or reboot "
    L"is "
    L"required";
const std::wstring kNotAutomatic =
    L"[FTS] Recovery: VESKIndexingService is stopped and not configured for automatic start; leaving it stopped";

// The rows follow the decisions of the recovery: the state found, the start type, the stop and its
// errors, the wait for it, and then the start. A row that expects stops = 1 and starts = 0 is one
// where the service may not be started after the stop attempt.
std::vector<RecoveryCase> recoveryCases() {
  // The two most frequent starting points, shared by the rows below; both have the automatic start
  // type.
  const auto running = script({{SERVICE_RUNNING}});
  const auto stopped = script({{SERVICE_STOPPED}});
  return {
      {.name = "running, start only: nothing to do", .script = running, .result = true},
      {.name = "running, restart: stopped and started without the start type",
       .script = script({{SERVICE_RUNNING}}, SERVICE_DEMAND_START),
       .restart = true,
       .result = true,
       .flags = {.stopDelivered = true, .startAttempted = true},
       .processId = 4242,
       .stops = 1,
       .starts = 1},
      {.name = "running and coming up, logged with the down time",
       .script = running,
       .downSeconds = 5,
       .result = true,
       .lines = {{kWarning, L"[FTS] Recovery: VESKIndexingService is already coming up again; no start needed"}}},
      {.name = "stopped manual service is left stopped",
       .script = script({{SERVICE_STOPPED}}, SERVICE_DEMAND_START),
       .flags = {.startNotAllowed = true},
       .lines = {{kError, kNotAutomatic}}},
      {.name = "stopped manual service started when owed after a confirmed stop",
       .script = script({{SERVICE_STOPPED}}, SERVICE_DEMAND_START),
       .startOwed = true,
       .stopConfirmed = true,
       .result = true,
       .flags = {.startAttempted = true},
       .starts = 1},
      {.name = "stopped automatic service started, with the down time and owed starts",
       .script = stopped,
       .downSeconds = 42,
       .owedStarts = 2,
       .result = true,
       .flags = {.startAttempted = true},
       .lines = {{kError, L"[FTS] VESKIndexingService is not running (down for 42 seconds), starting it"},
                 {kWarning,
                  L"[FTS] Recovery: starting VESKIndexingService after the restart's stop completed (2 owed start "
                  L"attempts left)"}},
       .starts = 1},
      {.name = "owed start waits for a pending stop",
       .script = script({{SERVICE_STOP_PENDING}, {SERVICE_STOPPED, 20000}}, SERVICE_DEMAND_START),
       .startOwed = true,
       .stopConfirmed = true,
       .result = true,
       .flags = {.startAttempted = true},
       .starts = 1},
      {.name = "stop timed out, then stopped within 30 s",
       .script = with(running,
                      [](ServiceScript& s) {
                        // A timed-out stop request, error 1053 in the log, does not mean that the
                        // stop failed. The recovery looks at the state instead and waits.
                        s.stopError = ERROR_SERVICE_REQUEST_TIMEOUT;
                        // Stopped arrives at 25 s, inside the 30 s limit, so the stop counts as
                        // delivered and the start follows.
                        s.afterStop = {{SERVICE_STOP_PENDING}, {SERVICE_STOPPED, 25000}};
                      }),
       .restart = true,
       .result = true,
       .flags = {.stopDelivered = true, .startAttempted = true},
       .processId = 4242,
       .lines = {{kWarning,
                  L"[FTS] Recovery: the stop of VESKIndexingService is still in progress (error=1053); waiting for it "
                  L"to stop"}},
       .stops = 1,
       .starts = 1},
      {.name = "stop timed out and still stop pending",
       .script = with(running,
                      [](ServiceScript& s) {
                        s.stopError = ERROR_SERVICE_REQUEST_TIMEOUT;
                        // The state never leaves stop pending, so the wait uses up its 30 s. The
                        // pending state shows that the stop was taken, which is why stopDelivered
                        // is set although no start follows.
                        s.afterStop = {{SERVICE_STOP_PENDING}};
                      }),
       .restart = true,
       .flags = {.stopDelivered = true},
       .processId = 4242,
       .lines = {{kWarning,
                  L"[FTS] Recovery: the stop of VESKIndexingService is still in progress (error=1053); waiting for it "
                  L"to stop"},
                 {kError, kDidNotStopPending}},
       .stops = 1},
      {.name = "stop timed out and the service went back to running",
       .script = with(running,
                      [](ServiceScript& s) {
                        s.stopError = ERROR_SERVICE_REQUEST_TIMEOUT;
                        // At 3 s the service is running again, so the stop had no lasting effect.
                        // The row expects stopUnconfirmed in place of stopDelivered, the state 4
                        // in the error line, and no start.
                        s.afterStop = {{SERVICE_STOP_PENDING}, {SERVICE_RUNNING, 3000}};
                      }),
       .restart = true,
       .flags = {.stopUnconfirmed = true},
       .processId = 4242,
       .lines = {{kWarning,
                  L"[FTS] Recovery: the stop of VESKIndexingService is still in progress (error=1053); waiting for it "
                  L"to stop"},
                 {kError,
                  L"[FTS] Recovery: VESKIndexingService did not stop within 30000 ms (state=4); a manual service "
                  L"restart or reboot is required"}},
       .stops = 1},
      {.name = "stop timed out and the status cannot be read",
       .script = with(running,
                      [](ServiceScript& s) {
                        s.stopError = ERROR_SERVICE_REQUEST_TIMEOUT;
                        // Only the first status read works. The next one, for the process
                        // information, already fails, so the row expects process id 0 instead of
                        // 4242, and the wait ends with the query error.
                        s.statusQueriesBeforeError = 1;
                        s.statusError = ERROR_INVALID_HANDLE;
                      }),
       .restart = true,
       .flags = {.stopUnconfirmed = true},
       .lines = {{kWarning,
                  L"[FTS] Recovery: the stop of VESKIndexingService is still in progress (error=1053); waiting for it "
                  L"to stop"},
                 {kError, L"[FTS] Recovery: failed to query VESKIndexingService status, error=6"}},
       .stops = 1},
      {.name = "stop refused in a pending state",
       .script = with(running, [](ServiceScript& s) { s.stopError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL; }),
       .restart = true,
       .processId = 4242,
       .lines = {{kWarning,
                  L"[FTS] Recovery: VESKIndexingService cannot accept the stop now (error=1061, a pending state); "
                  L"retrying later"}},
       .stops = 1},
      {.name = "stop refused as not active, and the service stops by itself",
       .script = with(script({{SERVICE_RUNNING}, {SERVICE_STOPPED, 500}}),
                      [](ServiceScript& s) { s.stopError = ERROR_SERVICE_NOT_ACTIVE; }),
       .restart = true,
       .result = true,
       .flags = {.startAttempted = true},
       .processId = 4242,
       .stops = 1,
       .starts = 1},
      {.name = "stop refused otherwise",
       .script = with(running, [](ServiceScript& s) { s.stopError = ERROR_ACCESS_DENIED; }),
       .restart = true,
       .processId = 4242,
       .lines = {{kError, L"[FTS] Recovery: failed to send stop to VESKIndexingService, error=5"}},
       .stops = 1},
      {.name = "stop accepted, not stopped within 30 s",
       .script = with(running, [](ServiceScript& s) { s.afterStop = {{SERVICE_STOP_PENDING}}; }),
       .restart = true,
       .flags = {.stopDelivered = true},
       .processId = 4242,
       .lines = {{kError, kDidNotStopPending}},
       .stops = 1},
      {.name = "stuck in a pending state",
       .script = script({{SERVICE_STOP_PENDING}}),
       .lines = {{kError,
                  L"[FTS] Recovery: VESKIndexingService is stuck in state 3 and cannot be started; a manual service "
                  L"restart or reboot is required"}}},
      {.name = "start refused as already running counts as success",
       .script = with(stopped, [](ServiceScript& s) { s.startError = ERROR_SERVICE_ALREADY_RUNNING; }),
       .result = true,
       .flags = {.startAttempted = true},
       .starts = 1},
      {.name = "start refused as disabled",
       .script = with(stopped, [](ServiceScript& s) { s.startError = ERROR_SERVICE_DISABLED; }),
       .flags = {.startAttempted = true, .startNotAllowed = true},
       .lines = {{kError, L"[FTS] Recovery: failed to start VESKIndexingService, error=1058"}},
       .starts = 1},
      {.name = "start accepted, still start pending after 10 s",
       .script = with(stopped, [](ServiceScript& s) { s.afterStart = {{SERVICE_START_PENDING}}; }),
       .result = true,
       .flags = {.startAttempted = true},
       .starts = 1},
      {.name = "start accepted, fallen back to stopped",
       .script = with(stopped,
                      [](ServiceScript& s) {
                        // The start is accepted, but the service is stopped again at 2 s, inside
                        // the 10 s given to a start, and that is a failure. The row above differs
                        // only in staying start pending, which still counts as success after 10 s.
                        s.afterStart = {{SERVICE_START_PENDING}, {SERVICE_STOPPED, 2000}};
                      }),
       .flags = {.startAttempted = true},
       .lines = {{kError, L"[FTS] Recovery: VESKIndexingService did not reach the running state (state=1)"}},
       .starts = 1},
      {.name = "disabled service is not restarted",
       .script = script({{SERVICE_RUNNING}}, SERVICE_DISABLED),
       .restart = true,
       .flags = {.startNotAllowed = true},
       .lines = {{kError,
                  L"[FTS] Recovery: VESKIndexingService is disabled and cannot be started again once stopped; leaving "
                  L"it untouched"}}},
      {.name = "start type unreadable does not stop a restart",
       .script = with(running, [](ServiceScript& s) { s.configError = ERROR_INSUFFICIENT_BUFFER; }),
       .restart = true,
       .result = true,
       .flags = {.stopDelivered = true, .startAttempted = true},
       .processId = 4242,
       .lines = {{kError, L"[FTS] Recovery: failed to query the VESKIndexingService configuration, error=122"}},
       .stops = 1,
       .starts = 1},
      {.name = "the manager refuses the connection",
       .script = with(running, [](ServiceScript& s) { s.connectError = ERROR_ACCESS_DENIED; }),
       .lines = {{kError, L"[FTS] Recovery: failed to connect to the service control manager, error=5"}}},
      {.name = "no start and stop rights",
       .script = with(stopped, [](ServiceScript& s) { s.controlOpenError = ERROR_ACCESS_DENIED; }),
       .lines = {{kError,
                  L"[FTS] Recovery: access to VESKIndexingService denied; the service permissions do not grant this "
                  L"user start/stop rights (a VESK reinstall or upgrade applies them)"}}},
      {.name = "an absent service",
       .script = with(running, [](ServiceScript& s) { s.name = "OtherService"; }),
       .lines = {{kError, L"[FTS] Recovery: failed to open VESKIndexingService, error=1060"}}},
  };
}

TEST(FTSWatcherTest, RecoveryFollowsTheServiceThroughEveryCase) {
  // Clock, fake and logger are made anew for each case, so neither times, counts nor lines carry
  // over into the next one.
  for (const RecoveryCase& test : recoveryCases()) {
    SCOPED_TRACE(test.name);
    const auto clock = std::make_shared<vesk::kernel::ManualClock>(1'000'000);
    const vesk::kernel::ClockOverride clockScope(clock);
    ScriptedServicesScope fake(test.script);
    const auto logger = boost::make_shared<LineRecorder>();
    RecoveryOutcome outcome;
    // Both values are inputs to the log text. The case with 42 seconds and 2 owed starts expects
    // these numbers in its two lines.
    outcome.downSeconds = test.downSeconds;
    outcome.owedStartAttemptsLeft = test.owedStarts;
    // Capturing by reference is sound because onManualClock returns only after the worker has been
    // joined.
    const bool result = onManualClock(*clock, [&] {
      return FTSWatcher::recoverIndexingService(test.restart, logger, test.startOwed, test.stopConfirmed, &outcome);
    });
    EXPECT_EQ(result, test.result);
    const Flags flags{outcome.stopDelivered, outcome.stopUnconfirmed, outcome.startAttempted, outcome.startNotAllowed};
    // The flags are compared one at a time, so that a failure names the flag that differs.
    EXPECT_EQ(flags.stopDelivered, test.flags.stopDelivered);
    EXPECT_EQ(flags.stopUnconfirmed, test.flags.stopUnconfirmed);
    EXPECT_EQ(flags.startAttempted, test.flags.startAttempted);
    EXPECT_EQ(flags.startNotAllowed, test.flags.startNotAllowed);
    EXPECT_EQ(outcome.processId, test.processId);
    // The recovery reads these two fields but must leave them for the caller as they were.
    EXPECT_EQ(outcome.downSeconds, test.downSeconds);
    EXPECT_EQ(outcome.owedStartAttemptsLeft, test.owedStarts);
    // Compares the complete log, so a case without lines also proves that the recovery stayed
    // quiet.
    EXPECT_EQ(logger->lines(), test.lines);
    for (const unsigned facility : logger->facilities()) EXPECT_EQ(facility, 0x800u);
    // Counts requests, not successes: a refused stop or start is counted too, as the rows with a
    // stop or start error show.
    EXPECT_EQ(fake.services().counts().stops, test.stops);
    EXPECT_EQ(fake.services().counts().starts, test.starts);
  }
}

TEST(FTSWatcherTest, WaitsPollEveryHalfSecondAndGiveUpAtTheirLimits) {
  const auto clock = std::make_shared<vesk::kernel::ManualClock>(0);
  const vesk::kernel::ClockOverride clockScope(clock);
  // Stopped at 30 s exactly is still in time; the stop wait then took 61 polls.
  ScriptedServicesScope fake(with(script({{SERVICE_RUNNING}}), [](ServiceScript& s) {
    s.afterStop = {{SERVICE_STOP_PENDING}, {SERVICE_STOPPED, 30000}};
    s.afterStart = {{SERVICE_START_PENDING}, {SERVICE_RUNNING, 10000}};
  }));
  const auto logger = boost::make_shared<LineRecorder>();
  const std::uint64_t started = clock->now();
  EXPECT_TRUE(onManualClock(*clock, [&] { return FTSWatcher::recoverIndexingService(true, logger, false, false); }));
  // The stop ends at 30000 ms and the start 10000 ms after it, so 40000 ms pass on the manual
  // clock. A poll that overshot either limit, or a further sleep between the two waits, would make
  // the sum larger.
  EXPECT_EQ(clock->now() - started, 40000u);
  // Status reads: the first, the process information, 61 during the stop, 21 during the start.
  EXPECT_EQ(fake.services().counts().statusQueries, 1 + 1 + 61 + 21);
  EXPECT_TRUE(logger->lines().empty());
}

TEST(FTSWatcherTest, RunningCheckAndRightsCheck) {
  {
    ScriptedServicesScope fake(script({{SERVICE_RUNNING}}));
    // Starts at a value that is neither the scripted pid nor zero, so the check proves that the
    // function wrote to it.
    DWORD processId = 1;
    EXPECT_TRUE(isIndexingServiceRunning(&processId));
    EXPECT_EQ(processId, 4242u);
    // The pid is optional; a caller who needs only the yes or no passes null.
    EXPECT_TRUE(isIndexingServiceRunning(nullptr));
  }
  {
    // A service that is still starting does not count as running, and its pid is reported as 0.
    ScriptedServicesScope fake(script({{SERVICE_START_PENDING}}));
    DWORD processId = 1;
    EXPECT_FALSE(isIndexingServiceRunning(&processId));
    EXPECT_EQ(processId, 0u);
  }
  // Has no default values, unlike RecoveryCase, so each row gives all four fields in this order.
  struct RightsCase {
    const char* name;
    ServiceScript script;
    bool result;
    std::vector<Line> lines;
  };
  // Only a denied service and a refused manager make the check fail. An absent service passes
  // without a line, and another open error passes but is logged, so a false result always comes
  // with an error line here.
  const std::vector<RightsCase> cases{
      {"granted", script({{SERVICE_RUNNING}}), true, {}},
      {"absent service", with(script({{SERVICE_RUNNING}}), [](ServiceScript& s) { s.name = "Other"; }), true, {}},
      {"access denied",
       with(script({{SERVICE_RUNNING}}), [](ServiceScript& s) { s.controlOpenError = ERROR_ACCESS_DENIED; }),
       false,
       {{kError,
         L"[FTS] Recovery rights: this user may not start or stop VESKIndexingService, so a hung or stopped indexing "
         L"service cannot be recovered from this session; the installer's service permissions "
         L"(SetPermissionsManticore) are not in place, a VESK repair or upgrade run by an administrator applies "
         L"them"}}},
      {"another error",
       with(script({{SERVICE_RUNNING}}), [](ServiceScript& s) { s.openError = ERROR_BADKEY; }),
       true,
       {{kError, L"[FTS] Recovery rights: failed to open VESKIndexingService, error=1010"}}},
      {"manager refused",
       with(script({{SERVICE_RUNNING}}), [](ServiceScript& s) { s.connectError = ERROR_ACCESS_DENIED; }),
       false,
       {{kError, L"[FTS] Recovery rights: failed to connect to the service control manager, error=5"}}},
  };
  for (const RightsCase& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedServicesScope fake(test.script);
    const auto logger = boost::make_shared<LineRecorder>();
    EXPECT_EQ(FTSWatcher::checkRecoveryRights(logger), test.result);
    EXPECT_EQ(logger->lines(), test.lines);
    DWORD processId = 1;
    // A refused manager connection must also turn the running check to false and clear the pid,
    // without a failure of its own.
    if (test.script.connectError != 0) {
      EXPECT_FALSE(isIndexingServiceRunning(&processId));
      EXPECT_EQ(processId, 0u);
    }
  }
}

// The caller may leave out the outcome pointer, and the recovery must then work as usual on a
// record of its own.
TEST(FTSWatcherTest, WithoutARecordALocalOneIsUsed) {
  const auto clock = std::make_shared<vesk::kernel::ManualClock>(0);
  const vesk::kernel::ClockOverride clockScope(clock);
  ScriptedServicesScope fake(script({{SERVICE_STOPPED}}));
  const auto logger = boost::make_shared<LineRecorder>();
  // Down seconds -1 in the local record: the start is not logged.
  EXPECT_TRUE(onManualClock(*clock, [&] { return FTSWatcher::recoverIndexingService(false, logger, false, false); }));
  EXPECT_TRUE(logger->lines().empty());
  // The start was requested once, so the empty log above means a silent start and not a recovery
  // that did nothing.
  EXPECT_EQ(fake.services().counts().starts, 1);
}

}  // namespace
