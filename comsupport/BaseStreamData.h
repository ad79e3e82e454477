#pragma once
// BaseStreamData: what every stream storage shares. A COM object of the light-weight
// template answering IUnknown and IStreamData (made with one reference, deleted at its
// last Release), locked as a whole through its CLock base (a copy of the lock handed to its
// creator, so that storage and stream share one critical section, or a new one), with the
// listener registry and the flags. The concrete storages add the bytes.
//
// Every operation runs its body under the storage's lock; an error raised inside comes
// back as the operation's HRESULT. A commit is the exception: its listeners are told with
// the lock left (commitChanges), so that a listener may take locks of its own that
// another thread holds while it commits the same storage.

#include <cstdint>

#include "common/Lock.h"
#include "comsupport/HResultOf.h"
#include "comsupport/IUnknownImpl.h"
#include "comsupport/StreamDataCallbackManager.h"

class BaseStreamData : public IUnknownImpl<IStreamData>, public CLock {
 public:
  HRESULT registerCallback(IStreamDataCallbacks* listener, LONG* cookie) override;
  HRESULT unregisterCallback(LONG cookie) override;
  HRESULT setFlags(DWORD flags, DWORD* previous) override;
  HRESULT getFlags(DWORD* flags) override;
  HRESULT suspendCallbacks() override;
  HRESULT resumeCallbacks() override;

 protected:
  // `lock` is shared when given; without one the storage makes its own.
  explicit BaseStreamData(const CLock* lock);
  ~BaseStreamData() override;

  // Hands out a new storage's IStreamData with `flags` set; the storage goes when that
  // fails. The creators of the concrete storages end here.
  static HRESULT handOut(ComPtr<BaseStreamData> storage, DWORD flags, IStreamData** out) noexcept;

  // Counts the content changed since the last commit; with the lock held.
  void markChanged() noexcept { ++changes_; }
  // Tells the listeners of a change since the last commit of a writable storage, with
  // the lock held only to read and settle the state, never while they run. Then the
  // content counts as unchanged, unless a listener failed (its failure is raised) or the
  // content changed again meanwhile. Two commits at once may both tell the listeners.
  // True when the listeners were told. The auto-commit writes call it inside `locked`,
  // so their listeners run under the lock after all; only an explicit commit tells them
  // without it (which the property streams rely on: PropertyStreamCb).
  bool commitChanges();

  DWORD flags() const noexcept { return flags_; }
  bool readOnly() const noexcept { return (flags_ & STREAM_DATA_READONLY) != 0; }
  bool autoCommit() const noexcept { return (flags_ & STREAM_DATA_AUTOCOMMIT) != 0; }
  StreamDataCallbackManager& callbacks() noexcept { return callbacks_; }

  template <class Body>
  HRESULT locked(Body&& body) noexcept {
    return hresultOf([&] {
      const CLockGuard guard(*this);
      return body();
    });
  }

  // The copyTo of every storage: the target gets this storage's size, then its bytes in
  // pieces of 1,000,000, read through this storage's own getSize and read.
  HRESULT doCopyTo(IStreamData* target);
  // Sizes `to` to the first `count` bytes of `from` (all of them when it holds fewer) and
  // copies them in chunks of 1,000,000 bytes; failures raise at `where`.
  static void copyStart(IStreamData& from, IStreamData& to, ULONGLONG count, const char* where);

 private:
  StreamDataCallbackManager callbacks_;  // guarded by the lock
  DWORD flags_ = 0;                      // guarded by the lock
  // Changes of the content so far, and the count the last commit told.
  std::uint64_t changes_ = 0;    // guarded by the lock
  std::uint64_t committed_ = 0;  // guarded by the lock
};
