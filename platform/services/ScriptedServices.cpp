/*
 * Plays a service from a script and counts the requests made to it. A list of states with delays
 * becomes a timeline of absolute clock times, and the current state is worked out from that
 * timeline whenever it is asked for, so no thread or timer is involved. An accepted start or stop
 * replaces the timeline. The public calls take the mutex once and then use the unlocked helpers,
 * since the mutex is not recursive.
 */
#include "platform/services/ScriptedServices.h"

#include "platform/kernel/Clock.h"
#include "platform/winerror.h"

namespace services {

ScriptedServices::ScriptedServices(ServiceScript script) : script_(std::move(script)) { beginTimeline(script_.states); }

// Turns delays into due times from the current clock reading. Callers hold mutex_, except the
// constructor, where no other thread can have the object yet.
void ScriptedServices::beginTimeline(const std::vector<ScriptedState>& states) {
  const std::uint64_t now = vesk::kernel::currentClock()->now();
  timeline_.clear();
  for (const ScriptedState& step : states) timeline_.push_back({step.state, now + step.afterMs});
}

// The last due step in list order wins, so steps belong in ascending order of delay. With
// START_PENDING at 0 and RUNNING at 1000 on a timeline begun at 5000, a reading of 5999 gives
// START_PENDING and 6000 gives RUNNING. Before the first step is due the service counts as
// stopped.
DWORD ScriptedServices::stateLocked() const {
  const std::uint64_t now = vesk::kernel::currentClock()->now();
  DWORD state = SERVICE_STOPPED;
  for (const ScriptedState& step : timeline_) {
    if (step.afterMs <= now) state = step.state;
  }
  return state;
}

DWORD ScriptedServices::state() const {
  const std::lock_guard guard(mutex_);
  return stateLocked();
}

ScriptedServices::Counts ScriptedServices::counts() const {
  const std::lock_guard guard(mutex_);
  return counts_;
}

DWORD ScriptedServices::connect(DWORD) {
  const std::lock_guard guard(mutex_);
  ++counts_.connects;
  return script_.connectError;
}

DWORD ScriptedServices::open(const std::string& name, DWORD access) {
  const std::lock_guard guard(mutex_);
  ++counts_.opens;
  if (name != script_.name) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (script_.openError != 0) return script_.openError;
  if ((access & (SERVICE_START | SERVICE_STOP)) != 0) return script_.controlOpenError;
  return 0;
}

DWORD ScriptedServices::queryStatus(const std::string&, SERVICE_STATUS_PROCESS& status) {
  const std::lock_guard guard(mutex_);
  ++counts_.statusQueries;
  // The count already includes this query: with a limit of 2 the third query is the first to fail,
  // and with 0 the first one does.
  if (script_.statusQueriesBeforeError >= 0 && counts_.statusQueries > script_.statusQueriesBeforeError)
    return script_.statusError;
  status = SERVICE_STATUS_PROCESS{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = stateLocked();
  status.dwProcessId = status.dwCurrentState == SERVICE_STOPPED ? 0 : script_.processId;
  return 0;
}

DWORD ScriptedServices::queryConfig(const std::string& name, ServiceConfigInfo& config) {
  const std::lock_guard guard(mutex_);
  ++counts_.configQueries;
  if (script_.configError != 0) return script_.configError;
  config.startType = script_.startType;
  config.program = "/usr/bin/" + name;
  config.displayName = name;
  return 0;
}

DWORD ScriptedServices::start(const std::string&) {
  const std::lock_guard guard(mutex_);
  ++counts_.starts;
  if (script_.startError != 0) return script_.startError;
  beginTimeline(script_.afterStart);
  script_.processId = script_.startedProcessId;
  return 0;
}

DWORD ScriptedServices::control(const std::string&, DWORD control, SERVICE_STATUS_PROCESS& status) {
  const std::lock_guard guard(mutex_);
  if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
  ++counts_.stops;
  // The timeline switches before the status is built, so a stop with the default script reports
  // STOP_PENDING and still carries the process id. With other errors the old timeline stays and
  // the status shows the unchanged state.
  if (script_.stopError == 0 || script_.stopError == ERROR_SERVICE_REQUEST_TIMEOUT) beginTimeline(script_.afterStop);
  status = SERVICE_STATUS_PROCESS{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = stateLocked();
  status.dwProcessId = status.dwCurrentState == SERVICE_STOPPED ? 0 : script_.processId;
  return script_.stopError;
}

// The override shares ownership of the backend. Members are destroyed in reverse order, so the
// override is undone before services_ lets go of its reference.
ScriptedServicesScope::ScriptedServicesScope(ServiceScript script)
    : services_(std::make_shared<ScriptedServices>(std::move(script))), override_(services_) {}

}  // namespace services
