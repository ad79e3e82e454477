/*
 * Turns each offset-based ILockBytes call into a Seek and then a Read or Write on the wrapped
 * stream, and passes the other operations straight on. Both steps share the stream's one position,
 * so they run under one hold of the lock. The constructor raises on failure, while the operations
 * hand back HRESULTs.
 */
#include "comsupport/LockBytesImpl.h"

#include <new>

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

namespace {

constexpr const char* kLocation = "LockBytesOnStream::LockBytesOnStream";

// Runs in the initializer list, so a null stream is refused before the lock or the aggregated
// objects are made.
IStream* checkedStream(IStream* stream) {
  if (stream == nullptr) VESK_HERE(kLocation).raise(E_INVALIDARG);
  return stream;
}

// Turns bad_alloc into the HRESULT exception that the other constructor failures raise.
CLock makeLock() {
  try {
    return CLock();
  } catch (const std::bad_alloc&) {
    VESK_HERE(kLocation).raise(E_OUTOFMEMORY);
  }
}

}  // namespace

LockBytesOnStream::LockBytesOnStream(IStream* stream) : stream_(checkedStream(stream)), lock_(makeLock()) {
  aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE(kLocation));
  aggregateExternalConnection(true, connection_, VESK_HERE(kLocation));
}

// The caller must hold lock_ until its transfer is done, since the position set here belongs to
// the stream and not to the call.
HRESULT LockBytesOnStream::seekTo(ULARGE_INTEGER offset) {
  LARGE_INTEGER move;
  move.QuadPart = static_cast<LONGLONG>(offset.QuadPart);
  return stream_->Seek(move, STREAM_SEEK_SET, nullptr);
}

HRESULT LockBytesOnStream::ReadAt(ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead) {
  CLockGuard guard(lock_);
  const HRESULT hr = seekTo(ulOffset);
  return FAILED(hr) ? hr : stream_->Read(pv, cb, pcbRead);
}

HRESULT LockBytesOnStream::WriteAt(ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten) {
  CLockGuard guard(lock_);
  const HRESULT hr = seekTo(ulOffset);
  return FAILED(hr) ? hr : stream_->Write(pv, cb, pcbWritten);
}

HRESULT LockBytesOnStream::Flush() {
  CLockGuard guard(lock_);
  return stream_->Commit(STGC_DEFAULT);
}

HRESULT LockBytesOnStream::SetSize(ULARGE_INTEGER cb) {
  CLockGuard guard(lock_);
  return stream_->SetSize(cb);
}

HRESULT LockBytesOnStream::LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
  CLockGuard guard(lock_);
  return stream_->LockRegion(libOffset, cb, dwLockType);
}

HRESULT LockBytesOnStream::UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
  CLockGuard guard(lock_);
  return stream_->UnlockRegion(libOffset, cb, dwLockType);
}

HRESULT LockBytesOnStream::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  CLockGuard guard(lock_);
  return stream_->Stat(pstatstg, grfStatFlag);
}
