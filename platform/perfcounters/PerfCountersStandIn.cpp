#include "platform/perfcounters/PerfCountersStandIn.h"

#include <array>
#include <condition_variable>
#include <mutex>

#include <stdexcept>
#include <string>
#include "platform/com/ComObject.h"

struct PerfCountersStandIn::State {
  mutable std::mutex mutex;
  mutable std::condition_variable pushed;
  Script script;                        // guarded by mutex
  int activations = 0;                  // guarded by mutex
  std::vector<PerformanceData> pushes;  // guarded by mutex
};

namespace {

using State = PerfCountersStandIn::State;

class CountersServer : public ComObjectRoot, public IVeskPerfCounters {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<CountersServer, IVeskPerfCounters>()}; }

  explicit CountersServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The record is kept even when the script answers with a failure. Record and answer are taken
  // under one lock, so a push sees one script; the waiters are woken after the unlock, when they
  // can take the mutex at once.
  HRESULT pushPerformanceData(PerformanceData data) override {
    HRESULT hr = S_OK;
    {
      const std::lock_guard guard(state_->mutex);
      state_->pushes.push_back(data);
      hr = state_->script.push;
    }
    state_->pushed.notify_all();
    return hr;
  }

 private:
  const std::shared_ptr<State> state_;
};

// The server object's face that refuses the counters interface.
class InterfacelessServer : public ComObjectRoot, public IUnknown {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<InterfacelessServer, IUnknown>()}; }
};

class CountersClassObject : public ComObjectRoot, public IClassFactory {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<CountersClassObject, IClassFactory>()}; }

  explicit CountersClassObject(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Counts the activation before any scripted refusal, so refused ones show in activations(); only
  // a null out goes uncounted. The script is copied under the lock and the object is created
  // outside it.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    Script script;
    {
      const std::lock_guard guard(state_->mutex);
      ++state_->activations;
      script = state_->script;
    }
    if (FAILED(script.activation)) return script.activation;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (!script.servesInterface) return ComObject<InterfacelessServer>::createInstance(iid, out);
    return ComObject<CountersServer>::createInstance(iid, out, state_);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  using Script = PerfCountersStandIn::Script;
  const std::shared_ptr<State> state_;
};

}  // namespace

PerfCountersStandIn::PerfCountersStandIn() : PerfCountersStandIn(Script{}) {}

// The script is set before the class is registered, since an activation may come right after. When
// registration fails the constructor throws, so the destructor does not run and revokes nothing.
PerfCountersStandIn::PerfCountersStandIn(Script script) : state_(std::make_shared<State>()) {
  state_->script = script;
  ComPtr<ComObjectNoLock<CountersClassObject>> classObject;
  HRESULT hr = ComObjectNoLock<CountersClassObject>::create(classObject, state_);
  if (SUCCEEDED(hr)) {
    hr = CoRegisterClassObject(CLSID_VeskPerfCounters, static_cast<IClassFactory*>(classObject.get()),
                               CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
  }
  if (FAILED(hr)) {
    throw std::runtime_error("cannot register the performance-counters stand-in: " +
                             std::to_string(static_cast<ULONG>(hr)));
  }
}

PerfCountersStandIn::~PerfCountersStandIn() { CoRevokeClassObject(cookie_); }

// A new push answer also reaches servers already made; the activation answers count from the next
// activation on.
void PerfCountersStandIn::setScript(Script script) {
  const std::lock_guard guard(state_->mutex);
  state_->script = script;
}

int PerfCountersStandIn::activations() const {
  const std::lock_guard guard(state_->mutex);
  return state_->activations;
}

std::vector<PerformanceData> PerfCountersStandIn::pushes() const {
  const std::lock_guard guard(state_->mutex);
  return state_->pushes;
}

// The wait gives up the mutex, so pushes can be recorded meanwhile. At the limit the count is
// checked once more and its result returned; a count of 0 returns true at once.
bool PerfCountersStandIn::awaitPushes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->pushed.wait_for(lock, limit, [&] { return state_->pushes.size() >= count; });
}
