// The search daemon's health record and health steps on a manual clock, with the
// scripted service backend in place of the service manager; the probe against the
// search daemon stand-in.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "dbserver/search/FTSWatcher.h"
#include "dbserver/search/testing/IndexingServiceTesting.h"
#include "platform/kernel/ManualClock.h"
#include "platform/services/ScriptedServices.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using services::ScriptedServicesScope;
using services::ScriptedState;
using services::ServiceScript;
using vesk::testing::AllLinesLogger;
using vesk::testing::testNamespace;

// The zero point of each case: At steps count their seconds from here.
constexpr std::uint64_t kStartMs = 1'000'000'000;

// A configuration whose port nothing listens on.
void writeClosedPortConfig() {
  // Port 0 makes the kernel choose a free port, getsockname reads it back, and closing the socket
  // leaves nobody listening, so connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  const std::filesystem::path config = utf::wideToUtf8(FTSWatcher::getConfigPath());
  std::filesystem::create_directories(config.parent_path());
  // The port comes back in network byte order, hence ntohs.
  std::ofstream(config) << "searchd {\n  listen = 127.0.0.1:" << ntohs(address.sin_port) << ":mysql\n}\n";
}

// Runs `work` on a thread of its own while the clock follows its sleeps at once.
void onManualClock(vesk::kernel::ManualClock& clock, const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread worker(std::move(task));
  // Measured on the real clock: the manual one moves with every turn of the loop and could not
  // bound a step that is stuck.
  const auto limit = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit)
    clock.advanceToNextDeadline(std::chrono::milliseconds(5));
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "the health step did not end";
    // The worker cannot be stopped from here: joining it would wait without end, and destroying a
    // joinable thread terminates the program anyway.
    std::abort();
  }
  worker.join();
}

// One record for every kind of step; the fields that a kind does not use keep their defaults. The
// helpers below fill in what each kind reads.
struct Step {
  enum Kind { Fail, Answer, At, Health, Charge, Exceeded, Logged } kind;
  unsigned errorNumber = 0;
  int counter = 0;
  std::int64_t version = 0;
  std::int64_t seconds = 0;
  // Health: the service requests counted so far, the failures counted, the owed starts.
  int stops = -1;
  // As for the other three counts, -1 means that the value is not checked.
  int starts = -1;
  int failures = -1;
  int owed = -1;
  bool exceeded = false;
  const char* text = "";
};

// A version other than 0 makes the failure belong to a row, which then becomes the suspect.
Step fail(unsigned errorNumber, int counter = 0, std::int64_t version = 0) {
  return {Step::Fail, errorNumber, counter, version};
}
Step answer(int counter, std::int64_t version = 0) { return {Step::Answer, 0, counter, version}; }
// Moves the clock to `seconds` after the case began (when it is not past that already).
Step at(std::int64_t seconds) { return {.kind = Step::At, .seconds = seconds}; }
// `stops` and `starts` are totals since the case began, not the requests of this one step;
// `failures` and `owed` are the values after it.
Step health(int stops, int starts, int failures = -1, int owed = -1) {
  return {.kind = Step::Health, .stops = stops, .starts = starts, .failures = failures, .owed = owed};
}
Step charge(std::int64_t version) { return {.kind = Step::Charge, .version = version}; }
Step exceeded(std::int64_t version, bool is) { return {.kind = Step::Exceeded, .version = version, .exceeded = is}; }
Step logged(const char* text) { return {.kind = Step::Logged, .text = text}; }

// The script of a service that runs from the beginning; a case adds what happens after a start.
ServiceScript running() {
  ServiceScript script;
  script.states = {{SERVICE_RUNNING}};
  return script;
}
// Takes the script by value, so each case changes a copy of its own.
template <class Change>
ServiceScript with(ServiceScript base, Change change) {
  change(base);
  return base;
}

struct HealthCase {
  const char* name;
  ServiceScript script;
  bool answeringDaemon;
  std::vector<Step> steps;
};

// Both this and kLost count as a lost connection; 1064 in the cases does not.
constexpr unsigned kRefused = 2003;
constexpr unsigned kLost = 2013;
constexpr int kRow = FTSIndexingServiceImpl::rowCounter;

// The steps of a case run in order against one service object, so counters, suspects and the time
// of the last recovery carry over from step to step. For example, in the second case the failures
// at 100 s stay counted at 3, because only 100 s have passed since the recovery at 0 s; at 601 s
// the gap of 600 s is over and the second restart follows.
const std::vector<HealthCase>& healthCases() {
  static const std::vector<HealthCase> cases{
      {"three refused search statements restart the daemon at the next step",
       running(),
       false,
       {health(0, 0, 0), fail(kRefused), fail(kRefused), health(0, 0, 2), fail(kRefused), health(1, 1, 0),
        logged("[FTS] searchd is running but not answering (3 connection failures counted), restarting "
               "VESKIndexingService"),
        logged("[FTS] VESKIndexingService recovered; indexing and search resume automatically")}},
      {"no second restart within 600 s of a recovery",
       running(),
       false,
       {fail(kRefused), fail(kRefused), fail(kRefused), health(1, 1), at(100), fail(kRefused), fail(kRefused),
        fail(kRefused), health(1, 1, 3), at(601), health(2, 2, 0)}},
      {"a re-probe that answers saves the restart",
       running(),
       true,
       {fail(kRefused), fail(kRefused), fail(kRefused), at(60), health(0, 0, 0),
        logged("[FTS] searchd answers again, restart not needed")}},
      {"a syntax error resets its counter",
       running(),
       false,
       {fail(kRefused), fail(kRefused), fail(1064), fail(kRefused), health(0, 0, 1)}},
      {"old failures expire once the daemon answered after them",
       running(),
       true,
       {fail(kRefused), fail(kRefused), at(1), answer(1), at(601), health(0, 0, 0)}},
      {
          "old failures do not expire while three are counted",
          running(),
          false,
          {fail(kRefused), fail(kRefused), fail(kRefused), at(1), answer(3), at(601), health(1, 1, 0)},
      },
      {"a failed probe counts and three of them restart",
       running(),
       false,
       {at(60), health(0, 0, 1),
        logged("[FTS] searchd health probe failed (1 connection failures counted, 1 from the "
               "probe)"),
        at(120), health(0, 0, 2), at(180), health(1, 1, 0)}},
      {"a stopped service gets a step after 60 s, then at most one every 600 s",
       with(ServiceScript{},
            [](ServiceScript& s) {
              // The service falls back to stopped after each start. It is first seen down at 0 s,
              // so 59 s is too early and 60 s brings the first start; at 659 s only 599 s have
              // passed since then, and at 660 s the second one is due.
              s.afterStart = {{SERVICE_START_PENDING}, {SERVICE_STOPPED, 1000}};
            }),
       false,
       {health(0, 0), at(59), health(0, 0), at(60), health(0, 1), at(659), health(0, 1), at(660), health(0, 2)}},
      {"a restart whose start did not happen owes five starts 60 s apart",
       with(running(),
            [](ServiceScript& s) {
              // The restart at 0 s stops the service but its start does not last, so five starts
              // are owed. 40 s is within the gap of 60 s; the steps from 100 s to 500 s use up one
              // each. At 580 s none is left, and the ordinary gap of 600 s since the last attempt
              // applies.
              s.afterStart = {{SERVICE_START_PENDING}, {SERVICE_STOPPED, 1000}};
            }),
       false,
       {fail(kRefused), fail(kRefused), fail(kRefused), health(1, 1, -1, 5), at(40), health(1, 1, -1, 5), at(100),
        health(1, 2, -1, 4), at(200), health(1, 3, -1, 3), at(300), health(1, 4, -1, 2), at(400), health(1, 5, -1, 1),
        at(500), health(1, 6, -1, 0), at(580), health(1, 6, -1, 0)}},
      {"an owed start is dropped when a start is not allowed",
       with(running(), [](ServiceScript& s) { s.startError = ERROR_SERVICE_DISABLED; }),
       false,
       {fail(kRefused), fail(kRefused), fail(kRefused), health(1, -1, -1, 5), at(100), health(1, -1, -1, 0),
        logged("[FTS] Recovery: the owed start of VESKIndexingService is dropped; the service is left as its start "
               "type says")}},
      {"an owed start is dropped when another process runs the service",
       with(running(),
            [](ServiceScript& s) {
              // The service comes up by itself at last. At 70 s it runs as a process other than
              // the one that was stopped, so the debt falls from 5 to 0 without another start.
              s.afterStart = {{SERVICE_START_PENDING}, {SERVICE_STOPPED, 1000}, {SERVICE_RUNNING, 50'000}};
            }),
       false,
       {fail(kRefused), fail(kRefused), fail(kRefused), health(1, 1, -1, 5), at(70), health(1, 1, -1, 0)}},
      {"a suspect row is charged once across a restart and skipped at its fourth charge",
       running(),
       false,
       {fail(kLost, kRow, 77), fail(kRefused), fail(kRefused), health(1, 1), fail(kLost, kRow, 77),
        fail(kLost, kRow, 77), exceeded(77, false), charge(77), charge(77), exceeded(77, false), charge(77),
        exceeded(77, true), logged("[FTS] Adding objectVersion 77 to the recent failed conversions")}},
      {"another row's success charges an unflagged suspect, not a flagged one",
       running(),
       false,
       {fail(kLost, kRow, 5), answer(kRow, 6), charge(5), charge(5), exceeded(5, false), charge(5), exceeded(5, true),
        fail(kLost, kRow, 8), fail(kRefused), fail(kRefused), health(1, 1), answer(kRow, 9), charge(8), charge(8),
        charge(8), exceeded(8, false)}},
  };
  // In the last two cases the charge steps bring out a count that cannot be read directly. One
  // automatic charge plus two by hand makes 3, which is not yet exceeded, and one more exceeds it;
  // row 8, flagged by the restart, has only its three charges by hand.
  return cases;
}

TEST(FTSDaemonHealthTest, HealthStepsFollowEveryCase) {
  for (const HealthCase& test : healthCases()) {
    SCOPED_TRACE(test.name);
    std::optional<vesk::searchd::testing::SearchDaemon> daemon;
    if (test.answeringDaemon)
      daemon.emplace();
    else
      writeClosedPortConfig();
    // The clock is installed before the service is created, so that the times the service takes on
    // start lie on the manual clock too.
    auto clock = std::make_shared<vesk::kernel::ManualClock>(kStartMs);
    const vesk::kernel::ClockOverride clockScope(clock);
    ScriptedServicesScope fake(test.script);
    auto logger = boost::make_shared<AllLinesLogger>();
    auto service = FTSIndexingServiceImpl::create(logger);
    // The steps run here alone: the indexing thread, which takes them itself, stops.
    service->stop();
    // Given only together with a row version; steps without a row pass an empty Guid.
    const Guid space = testNamespace(3);
    for (std::size_t index = 0; index < test.steps.size(); ++index) {
      const Step& step = test.steps[index];
      SCOPED_TRACE("step " + std::to_string(index));
      switch (step.kind) {
        case Step::Fail:
          service->recordQueryFailure(step.errorNumber, step.counter, step.version, step.version ? space : Guid());
          break;
        case Step::Answer:
          service->recordDaemonAnswer(step.counter, step.version ? space : Guid(), step.version);
          break;
        case Step::At:
          // The target is absolute. A health step may itself have moved the clock while it waited
          // for the service, and then a target already passed leaves it alone instead of wrapping
          // the unsigned difference.
          if (const std::uint64_t target = kStartMs + static_cast<std::uint64_t>(step.seconds) * 1000;
              clock->now() < target)
            clock->advance(target - clock->now());
          break;
        case Step::Health:
          // A recovery may sleep on the manual clock, which would block this thread for good if it
          // ran the step itself; here it is free to move the clock on.
          onManualClock(*clock, [&] {
            DWORD processId = 0;
            // The state and the process id are read anew for every step, so a change of process in
            // the script reaches the health step.
            const bool up = isIndexingServiceRunning(&processId);
            service->maintainSearchdHealth(up, processId);
          });
          if (step.stops >= 0) {
            EXPECT_EQ(fake.services().counts().stops, step.stops);
          }
          if (step.starts >= 0) {
            EXPECT_EQ(fake.services().counts().starts, step.starts);
          }
          if (step.failures >= 0) {
            EXPECT_EQ(service->failureSum(), static_cast<ULONG>(step.failures));
          }
          if (step.owed >= 0) {
            EXPECT_EQ(service->owedStartAttempts(), static_cast<ULONG>(step.owed));
          }
          break;
        // Charges the row directly, without a lost connection or a restart.
        case Step::Charge: service->chargeFailedRow(step.version); break;
        case Step::Exceeded:
          EXPECT_EQ(service->isRowAttemptsExceeded(step.version), step.exceeded) << step.version;
          break;
        case Step::Logged: EXPECT_TRUE(logger->has(step.text)) << step.text; break;
      }
    }
    // Released before its configuration is removed and while the clock and the scripted services
    // are still in place.
    service.reset();
    std::filesystem::remove(utf::wideToUtf8(FTSWatcher::getConfigPath()));
  }
}

TEST(FTSDaemonHealthTest, TheProbeAnswersAndGivesUpOnAStalledDaemonWithinItsTimeLimit) {
  vesk::searchd::testing::SearchDaemon daemon;
  auto service = FTSIndexingServiceImpl::create(boost::make_shared<AllLinesLogger>());
  // Only the test's probes meet the stalled statement: the indexing thread stops.
  service->stop();
  EXPECT_TRUE(service->probeConnection());
  // The stall hits the statement, not the connection: the probe gets its handle and then waits for
  // a reply.
  daemon.stallNext("SHOW STATUS");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(service->probeConnection());
  // Real time, as no manual clock is installed here. The bound is well above the probe's limit of
  // 5 s, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  // Takes the stall away first, so that the next probe meets only the error.
  daemon.clearFaults();
  daemon.failNext("SHOW STATUS", "syntax error");
  EXPECT_TRUE(service->probeConnection()) << "an error of the daemon's own is an answer";
}

}  // namespace
