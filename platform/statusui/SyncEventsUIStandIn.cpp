/*
 * Provides a sync-events object that does no work of its own but writes what it is told into one
 * process-wide record. Creation counts the request, applies the scripted result and then builds
 * the object; its methods append to the record under a mutex. The functions in standIn read that
 * record back as copies or reset it between tests.
 */
#include "platform/statusui/SyncEventsUIStandIn.h"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/com/ComObject.h"

namespace StatusUi {
namespace {

struct Record {
  std::mutex mutex;
  std::vector<RecordedSetUp> setUps;                     // guarded by mutex
  std::vector<RecordedIndexingStatus> indexingStatuses;  // guarded by mutex
  // The scripted result and the counters are atomics, so creation and the object's lifetime hooks
  // use them without taking the mutex.
  std::atomic<HRESULT> creationResult{S_OK};
  std::atomic<int> creations{0};
  std::atomic<int> creationsWithEngine{0};
  std::atomic<int> live{0};
};

// Built on first use, so it does not depend on the initialisation order of other globals.
Record& record() {
  static Record instance;
  return instance;
}

// Copies unit by unit without decoding, so a surrogate pair stays two elements. Null gives an
// empty string, the same as an empty input.
std::wstring text(const WCHAR* value) {
  std::wstring out;
  if (value != nullptr) {
    for (; *value != 0; ++value) out += static_cast<wchar_t>(*value);
  }
  return out;
}

class StandInSyncEventsUI : public ComObjectRoot, public ISyncEventsUI, public IIndexingStatus {
 public:
  // Lists both interfaces so that QueryInterface on one can reach the other on the same object.
  static constexpr auto interfaceMap() {
    return std::array{comInterface<StandInSyncEventsUI, ISyncEventsUI>(),
                      comInterface<StandInSyncEventsUI, IIndexingStatus>()};
  }

  StandInSyncEventsUI(IUnknown* engine, IUnknown* log) : engine_(engine), log_(log) { ++record().live; }
  ~StandInSyncEventsUI() { --record().live; }

  HRESULT setUp(const WCHAR* emailAddress, const WCHAR* serverHost, BOOL secondKind) override {
    Record& r = record();
    const std::lock_guard guard(r.mutex);
    r.setUps.push_back({text(emailAddress), text(serverHost), secondKind != FALSE});
    return S_OK;
  }

  HRESULT setIndexingStatus(ULONG status, ULONG percent) override {
    Record& r = record();
    const std::lock_guard guard(r.mutex);
    r.indexingStatuses.push_back({status, percent});
    return S_OK;
  }

 private:
  ComPtr<IUnknown> engine_;
  ComPtr<IUnknown> log_;
};

}  // namespace

HRESULT createSyncEventsUI(IUnknown* notificationEngine, IUnknown* log, ISyncEventsUI** out) {
  Record& r = record();
  // Counted before the checks, so requests that fail for a null out or a scripted error are
  // included.
  ++r.creations;
  if (notificationEngine != nullptr) ++r.creationsWithEngine;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (const HRESULT hr = r.creationResult.load(); FAILED(hr)) return hr;
  return ComObject<StandInSyncEventsUI>::createInstance(IID_ISyncEventsUI, reinterpret_cast<void**>(out),
                                                        notificationEngine, log);
}

namespace standIn {

// The live count is left alone: objects that survive a reset still decrement it when destroyed,
// and zeroing it would drive it negative.
void reset() {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  r.setUps.clear();
  r.indexingStatuses.clear();
  r.creationResult = S_OK;
  r.creations = 0;
  r.creationsWithEngine = 0;
}

void scriptCreation(HRESULT hr) { record().creationResult = hr; }
int creations() { return record().creations.load(); }
int creationsWithEngine() { return record().creationsWithEngine.load(); }
std::vector<RecordedSetUp> setUps() {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  // The copy is made while the guard is held, so the caller can inspect it while other threads go
  // on recording.
  return r.setUps;
}
std::vector<RecordedIndexingStatus> indexingStatuses() {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  return r.indexingStatuses;
}
int liveObjects() { return record().live.load(); }

}  // namespace standIn
}  // namespace StatusUi
