#pragma once
// LockBytesOnStream: any IStream seen as ILockBytes, the byte array that compound-file
// storages are opened on. It aggregates the free-threaded marshaler, so the storage
// built on it may call it from any thread. Every operation runs under the object's own
// lock, so the Seek
// and the Read or Write of one ReadAt or WriteAt are never separated by another
// thread's Seek. The operations return the stream's HRESULTs and never raise; the
// stream is never rewound or truncated by the object itself.

#include <atomic>

#include "common/Lock.h"
#include "platform/com/ComPtr.h"
#include "platform/com/LockBytes.h"

class LockBytesOnStream final : public ILockBytes {
 public:
  // A null stream raises E_INVALIDARG, a failure to make the lock E_OUTOFMEMORY and a
  // failure to make the marshaler its HRESULT, all at
  // "LockBytesOnStream::LockBytesOnStream". Holds one reference to the stream; the
  // creator holds the object's first reference.
  explicit LockBytesOnStream(IStream* stream);
  LockBytesOnStream(const LockBytesOnStream&) = delete;
  LockBytesOnStream& operator=(const LockBytesOnStream&) = delete;

  // Answers ILockBytes and IUnknown itself, IMarshal through the marshaler.
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT ReadAt(ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT WriteAt(ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Flush() override;
  HRESULT SetSize(ULARGE_INTEGER cb) override;
  HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

 private:
  ~LockBytesOnStream() = default;
  HRESULT seekTo(ULARGE_INTEGER offset);

  std::atomic<ULONG> references_{1};

  ComPtr<IStream> stream_;
  CLock lock_;
  ComPtr<IUnknown> marshaler_;  // the inner IUnknown of the free-threaded marshaler
};
