#pragma once
// LockBytesOnStream: any IStream seen as ILockBytes, the byte array that compound-file
// storages are opened on. It aggregates the free-threaded marshaler, so the storage
// built on it may call it from any thread, and an external connection of the data-object
// kind, so that it is disconnected with the other data objects when its clients die.
// Every operation runs under the object's own lock, so the Seek and the Read or Write of
// one ReadAt or WriteAt are never separated by another thread's Seek. The operations
// return the stream's HRESULTs and never raise; the stream is never rewound or truncated
// by the object itself.

#include "common/Lock.h"
#include "comsupport/IUnknownImpl.h"
#include "platform/com/ComPtr.h"
#include "platform/com/LockBytes.h"

class LockBytesOnStream final
    : public IUnknownImpl<ILockBytes, iui_::Aggreg<IMarshal>, iui_::Aggreg<IExternalConnection>> {
 public:
  // A null stream raises E_INVALIDARG, a failure to make the lock E_OUTOFMEMORY and a
  // failure to make the marshaler or the external connection (of the data-object kind)
  // its HRESULT, all at "LockBytesOnStream::LockBytesOnStream". Holds one reference to
  // the stream; the creator holds the object's first reference.
  explicit LockBytesOnStream(IStream* stream);

  HRESULT ReadAt(ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT WriteAt(ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Flush() override;
  HRESULT SetSize(ULARGE_INTEGER cb) override;
  HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

 private:
  ~LockBytesOnStream() override = default;
  HRESULT seekTo(ULARGE_INTEGER offset);

  // Released in reverse order: the external connection, the marshaler, the lock, the stream.
  ComPtr<IStream> stream_;
  CLock lock_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
};
