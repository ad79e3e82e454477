#pragma once
// Makes changes of the log settings in the registry effective at once. One thread per
// process waits for changes of the values directly in the product key; after each, it
// reloads every registered settings object and then bumps the change counters
// registered with it, so that each logger and log object reloads what it keeps from
// its settings at its next use.
//
// The notifier lives while somebody holds it (every watching logger and every log
// object); the next instance() after the last one is gone makes a new notifier, whose
// thread starts with its first registration.

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "common/Guid.h"
#include "common/ILog.h"
#include "common/Lock.h"
#include "platform/com/ComPtr.h"
#include "platform/registry/Registry.h"

// A change counter: bumped by the watch thread, compared by its owner on any thread.
using LogChangeCounter = std::atomic<int>;

class LoggerNotifier : public CLock {
 public:
  LoggerNotifier();
  ~LoggerNotifier() override;
  LoggerNotifier(const LoggerNotifier&) = delete;
  LoggerNotifier& operator=(const LoggerNotifier&) = delete;

  // The process's notifier, made when none lives. Never empty.
  static boost::shared_ptr<LoggerNotifier> instance();

  // Enters the counter under the settings object's id (one entry per id, holding one
  // reference on the object); starts the watch thread at the first call.
  // E_INVALIDARG for a null argument; the failure of getId.
  HRESULT registerLogger(ILogManager* settings, LogChangeCounter* counter);
  // Removes the counter from the first entry that holds it, and the entry (releasing
  // its settings object) when that was its last counter. S_FALSE when no entry holds
  // it, E_INVALIDARG for a null counter.
  HRESULT unregisterLogger(LogChangeCounter* counter);
  // Reloads every settings object, then bumps its counters.
  void notifyAll();

 private:
  class RegistryWatch;
  struct Entry {
    ComPtr<ILogManager> settings;
    std::set<LogChangeCounter*> counters;
  };

  std::map<Guid, Entry> entries_;
  std::unique_ptr<RegistryWatch> watch_;
};

namespace loggerNotifierDetail {

// The body of the watch thread: until `terminated` answers true, arms a watch of the
// key's own values on `changeEvent`, waits for it or for `termination`, and calls
// `changed` after each change. A null key is never watched (only termination ends the
// wait). Without a usable change event it waits for termination alone and returns.
void watchKey(HANDLE termination, HANDLE changeEvent, HKEY key, const std::function<bool()>& terminated,
              const std::function<void()>& changed);

}  // namespace loggerNotifierDetail
