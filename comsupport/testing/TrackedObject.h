#pragma once
// A tracked server object for the client-tracking tests: IAlpha with the aggregated
// free-threaded marshaler and external connection, as every server object has them.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "comsupport/ExternalConnection.h"
#include "comsupport/IUnknownImpl.h"
#include "platform/com/testing/TestInterfaces.h"
#include "platform/testing/WaitBound.h"

namespace vesk::testing {

class TrackedObject : public IUnknownImpl<IAlpha, iui_::Aggreg<IMarshal>, iui_::Aggreg<IExternalConnection>> {
 public:
  // `destroyed` counts destructions; `whileDying` runs first in the destructor.
  TrackedObject(bool dataObjects, std::atomic<int>& destroyed, std::function<void()> whileDying = {})
      : destroyed_(destroyed), whileDying_(std::move(whileDying)) {
    aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE("TrackedObject::TrackedObject"));
    aggregateExternalConnection(dataObjects, connection_, VESK_HERE("TrackedObject::TrackedObject"));
  }
  ~TrackedObject() override {
    if (whileDying_) whileDying_();
    connection_.reset();
    marshaler_.reset();
    ++destroyed_;
  }

  HRESULT alpha(int* out) override {
    *out = 5;
    return S_OK;
  }

  // The aggregated object's IExternalConnection face (counted on this object).
  ComPtr<IExternalConnection> externalConnection() {
    ComPtr<IExternalConnection> face;
    QueryInterface(IID_IExternalConnection, face.putVoid());
    return face;
  }

 private:
  std::atomic<int>& destroyed_;
  std::function<void()> whileDying_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
};

// Polls `done` until it holds or the limit passes; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitBound) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vesk::testing
