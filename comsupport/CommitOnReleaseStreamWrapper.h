#pragma once
// CommitOnReleaseStreamWrapper: a stream handed to a client that commits the stream it
// wraps once the client has released it and every clone made through it. The wrapper
// and its clones share one count of open wrappers; the last one to go commits its own
// wrapped stream (the clones wrap clones of the stream, which share its content) with
// STGC_DEFAULT. A failed commit is handed to the failure handler given at creation, so
// the creator learns that the content did not reach the underlying object; nobody else
// holds the stream by then.
//
// Every other call is forwarded unchanged. The wrapper aggregates the free-threaded
// marshaler and an external connection of the data-object kind, holds no lock of its
// own, and counts its open wrappers atomically.

#include <atomic>
#include <functional>
#include <memory>

#include "comsupport/ForwardingStream.h"
#include "comsupport/IUnknownImpl.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"

class CommitOnReleaseStreamWrapper final
    : public ForwardingStream<CommitOnReleaseStreamWrapper,
                              IUnknownImpl<IStream, iui_::QI<ISequentialStream>, iui_::Aggreg<IMarshal>,
                                           iui_::Aggreg<IExternalConnection>>> {
 public:
  // Runs on the thread of the last release, with the failing HRESULT of the final
  // commit. It must not throw.
  using CommitFailureHandler = std::function<void(HRESULT)>;

  // Wraps `stream`; `out` receives the wrapper's IStream with the only reference. E_FAIL
  // for any failure (a null stream among them), `out` then left as it was.
  static HRESULT createWrapper(IStream* stream, IStream** out, CommitFailureHandler onCommitFailure = {}) noexcept;

  // Clones the wrapped stream and wraps the clone on the same count of open wrappers.
  HRESULT Clone(IStream** ppstm) override;

  IStream* forwardedStream() const noexcept { return stream_.get(); }

 private:
  // What a wrapper and its clones share.
  struct Shared {
    explicit Shared(CommitFailureHandler handler) : onCommitFailure(std::move(handler)) {}
    std::atomic<LONG> openWrappers{0};
    const CommitFailureHandler onCommitFailure;
  };

  static HRESULT createClonedWrapper(IStream* clone, std::shared_ptr<Shared> shared, IStream** out) noexcept;

  // A null stream or no shared count raises E_INVALIDARG; failures of the marshaler or
  // the external connection are raised too. The count goes up last.
  CommitOnReleaseStreamWrapper(IStream* stream, std::shared_ptr<Shared> shared);
  // Counts down and, as the last open wrapper, commits.
  ~CommitOnReleaseStreamWrapper() override;

  // Released in reverse order: the external connection, the marshaler, the stream, the count.
  std::shared_ptr<Shared> shared_;
  ComPtr<IStream> stream_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
};
