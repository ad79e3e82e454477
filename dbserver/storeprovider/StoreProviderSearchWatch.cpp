/*
 * Turns a search folder's completion notice into a flag that can be polled. start subscribes a
 * small COM sink under the folder's key, OnNotify sets the sink's atomic flag, and complete reads
 * it without a lock. The flag is never cleared, so waiting for a further search takes a new watch.
 */
#include "dbserver/storeprovider/StoreProviderSearchWatch.h"

#include <array>
#include <atomic>

#include "common/Guid.h"
#include "common/ObjectTypes.h"
#include "platform/com/ComObject.h"

namespace {

constexpr ULONG kSearchComplete = 0x80;  // fnevSearchComplete
constexpr std::uint32_t kObjectKey = 1;  // the key kind of one object's notifications

}  // namespace

class SearchCompleteWatch::Sink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<Sink, IDbAdviseSink>()}; }

  HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) override {
    if (notifications == nullptr) return S_OK;
    for (ULONG i = 0; i < notifications->count; ++i) {
      if (notifications->notifications[i].ulEventType == kSearchComplete) complete = true;
    }
    return S_OK;
  }

  // Set on the notification thread, read by the session's thread.
  std::atomic<bool> complete{false};
};

HRESULT SearchCompleteWatch::start(IDbNotificationEngine& engine, const GUID& folderId,
                                   std::unique_ptr<SearchCompleteWatch>& out) {
  ComPtr<ComObject<Sink>> sink;
  HRESULT hr = ComObject<Sink>::create(sink);
  if (FAILED(hr)) return hr;
  unsigned long long cookie = 0;
  const std::string key = notificationKey(kObjectKey, Guid(folderId));
  hr = engine.subscribe(key.c_str(), kSearchComplete, sink.get(), 0, &cookie);
  if (FAILED(hr)) return hr;
  // A watch is made only once the subscription stands, so the destructor can unsubscribe without a
  // check.
  out.reset(new SearchCompleteWatch(ComPtr<IDbNotificationEngine>(&engine), ComPtr<Sink>(sink.get()), cookie));
  return S_OK;
}

SearchCompleteWatch::SearchCompleteWatch(ComPtr<IDbNotificationEngine> engine, ComPtr<Sink> sink,
                                         unsigned long long cookie)
    : engine_(std::move(engine)), sink_(std::move(sink)), cookie_(cookie) {}

// The body runs before the members are released, so the engine and the sink are still held while
// the subscription ends.
SearchCompleteWatch::~SearchCompleteWatch() { engine_->unsubscribe(cookie_); }

bool SearchCompleteWatch::complete() const noexcept { return sink_->complete.load(); }
