#pragma once
// DataStream: the IStream the server hands out for long values, a seek pointer of its
// own over a stream storage (IStreamData). Clones share the storage, each with its own
// position. IStreamManager gives the storage behind the stream.
//
// The creators for a storage kind give the storage and the stream one lock, which their
// clones share too. A stream made over a given storage without a lock has a lock of its
// own, always taken before the storage's.

#include <atomic>

#include "common/Lock.h"
#include "comsupport/StreamCallbacksImpl.h"
#include "comsupport/StreamManager.h"
#include "platform/com/ComModule.h"

// The storages a stream can be made over, by their numbers.
enum class StreamStorageKind : ULONG { Memory = 0, TemporaryFile = 1, Adaptive = 2 };

// DataStream flag: commit when the last reference goes.
inline constexpr DWORD DATA_STREAM_COMMIT_ON_RELEASE = 0x4;

class DataStream : public IStream, public IStreamManager, public CLock {
 public:
  // A stream over a new storage of `kind` (read-only and auto-commit become the
  // storage's flags), holding `initialCount` bytes of `initial` when both are given.
  static HRESULT create(StreamStorageKind kind, bool readOnly, bool autoCommit, bool commitOnRelease, IStream** out,
                        const void* initial = nullptr, ULONG initialCount = 0) noexcept;
  // A stream over `storage`, sharing `lock` when given. Initial content is put in with
  // the storage's flags cleared and its notifications suspended: it goes even into a
  // read-only storage, and counts as committed.
  static HRESULT create(bool commitOnRelease, IStreamData* storage, const CLock* lock, IStream** out,
                        const void* initial = nullptr, ULONG initialCount = 0) noexcept;
  // A stream over `storage` with those flags, starting at `position`.
  static HRESULT wrap(IStreamData* storage, IStream** out, DWORD flags, ULONGLONG position, const CLock* lock) noexcept;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Read(void* buffer, ULONG count, ULONG* bytesRead) override;
  HRESULT Write(const void* buffer, ULONG count, ULONG* bytesWritten) override;
  // Positions beyond the end are accepted; a result below 0 or beyond 2^64 - 1 is
  // refused with STG_E_INVALIDFUNCTION.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  HRESULT SetSize(ULARGE_INTEGER size) override;
  // Copies through one buffer in pieces of 1,000,000 bytes.
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* bytesRead,
                 ULARGE_INTEGER* bytesWritten) override;
  HRESULT Commit(DWORD flags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) override;
  HRESULT Stat(STATSTG* out, DWORD statFlag) override;
  HRESULT Clone(IStream** out) override;

  HRESULT getStreamData(IStreamData** out) override;

  // From the storage, through the listener. Errors of the hooks are dropped: S_OK.
  HRESULT dataCommitted(IStreamData* source) noexcept;
  void dataSizeChanged(IStreamData* source) noexcept;

 protected:
  // Notification hooks for subclasses; they take no lock.
  virtual void onDataCommit(IStreamData*) {}
  virtual void onDataSizeChanged(IStreamData*) {}

  DataStream(DWORD flags, IStreamData* storage, ULONGLONG position, const CLock* lock);
  virtual ~DataStream();

 private:
  using Listener = StreamCallbacksImpl<DataStream>;

  // Unregisters the listener and waits for a notification inside the stream to leave; a
  // second call finds nothing to do.
  void cutListener() noexcept;
  // Puts the initial content into the storage.
  HRESULT init(const void* initial, ULONG count) noexcept;
  // A new stream with one reference; null with the failure in `hr`.
  static DataStream* construct(DWORD flags, IStreamData* storage, ULONGLONG position, const CLock* lock,
                               HRESULT& hr) noexcept;
  // Hands out the IStream of a new stream, or releases it without committing.
  static HRESULT handOut(DataStream* stream, IStream** out) noexcept;

  ModuleLockHolder moduleLock_;
  std::atomic<ULONG> references_{1};
  ComPtr<IStreamData> storage_;
  ULONGLONG position_;
  ComPtr<Listener> listener_;
  LONG cookie_ = 0;
  DWORD flags_;
  bool ownsLock_;
};
