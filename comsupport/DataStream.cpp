/*
 * Gives an IStream its own seek pointer over an IStreamData storage that several streams can
 * share. Reads and writes pass position_ to the storage and advance it under the stream's lock,
 * while sizes, commits and region locks go straight to the storage. The static creators build the
 * object with one reference through construct, fill it if asked, and exchange that reference for
 * the caller's in handOut. The storage reports commits and size changes through a registered
 * listener, which has to be cut off before the stream is destroyed.
 */
#include "comsupport/DataStream.h"

#include <algorithm>
#include <memory>
#include <new>

#include "common/ErrorLocation.h"
#include "comsupport/AdaptiveStreamData.h"
#include "comsupport/HResultOf.h"
#include "comsupport/MemoryStreamData.h"
#include "comsupport/TempFileStreamData.h"

namespace {

// Fits a ULONG, so the piece size in CopyTo can be narrowed without loss.
constexpr ULONG kCopyChunk = 1000000;

// base + move within 0 .. 2^64 - 1, or false.
bool movedPosition(ULONGLONG base, LONGLONG move, ULONGLONG& result) noexcept {
  if (move < 0) {
    // Negated as unsigned, because the lowest LONGLONG has no positive counterpart. With base 10
    // and move -5, back is 5 and the result 5; with base 3 the same move is refused.
    const ULONGLONG back = 0 - static_cast<ULONGLONG>(move);
    if (back > base) return false;
    result = base - back;
    return true;
  }
  const auto forward = static_cast<ULONGLONG>(move);
  // Compares with the room left above base, since base + forward could wrap round and look valid.
  if (forward > ~0ULL - base) return false;
  result = base + forward;
  return true;
}

}  // namespace

DataStream::DataStream(DWORD flags, IStreamData* storage, ULONGLONG position, const CLock* lock)
    : CLock(lock != nullptr ? CLock(*lock) : CLock()),
      storage_(storage),
      position_(position),
      flags_(flags),
      ownsLock_(lock == nullptr) {
  const HRESULT made = Listener::create(this, listener_);
  if (FAILED(made)) VESK_HERE("StreamCallbacksImpl<class DataStream>::create").raise(made);
  if (!storage_) VESK_HERE("DataStream::DataStream").raise(E_INVALIDARG);
  // Registered last, once the listener and the storage are known to exist; the cookie is what
  // cutListener needs to undo it.
  checkHResult(storage_->registerCallback(listener_.get(), &cookie_), VESK_HERE("DataStream::DataStream"));
}

DataStream::~DataStream() { cutListener(); }

void DataStream::cutListener() noexcept {
  if (storage_ && cookie_ != 0) storage_->unregisterCallback(cookie_);
  cookie_ = 0;
  // A commit of the storage on another thread may have taken the listener before it
  // was unregistered; detach waits until that notification has left this stream.
  if (listener_) listener_->detach();
}

DataStream* DataStream::construct(DWORD flags, IStreamData* storage, ULONGLONG position, const CLock* lock,
                                  HRESULT& hr) noexcept {
  DataStream* stream = nullptr;
  hr = hresultOf([&] { stream = new DataStream(flags, storage, position, lock); });
  return stream;
}

// QueryInterface adds the caller's reference and Release drops the one from construction, so
// success leaves exactly one. On failure that Release is the last and destroys the stream, which
// is why the commit flag must be cleared before it.
HRESULT DataStream::handOut(DataStream* stream, IStream** out) noexcept {
  const HRESULT hr = stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(out));
  // A stream that is not handed out goes without committing.
  if (FAILED(hr)) stream->flags_ &= ~DATA_STREAM_COMMIT_ON_RELEASE;
  stream->Release();
  return hr;
}

HRESULT DataStream::create(StreamStorageKind kind, bool readOnly, bool autoCommit, bool commitOnRelease, IStream** out,
                           const void* initial, ULONG initialCount) noexcept {
  return hresultOf([&] {
    // The storage and the stream are both given this lock, so the local object may go at the end
    // of the call.
    const CLock lock;
    const DWORD flags = (readOnly ? STREAM_DATA_READONLY : 0) | (autoCommit ? STREAM_DATA_AUTOCOMMIT : 0);
    ComPtr<IStreamData> storage;
    // Stays in place for a kind that matches no case, so such a number is refused.
    HRESULT hr = E_INVALIDARG;
    switch (kind) {
      case StreamStorageKind::Memory: hr = MemoryStreamData::create(flags, &lock, storage.put()); break;
      case StreamStorageKind::TemporaryFile: hr = TempFileStreamData::create(flags, &lock, storage.put()); break;
      case StreamStorageKind::Adaptive:
        hr = AdaptiveStreamData::create(flags, &lock, storage.put(), AdaptiveStreamData::kDefaultThreshold);
        break;
    }
    if (FAILED(hr)) return hr;
    return create(commitOnRelease, storage.get(), &lock, out, initial, initialCount);
  });
}

HRESULT DataStream::create(bool commitOnRelease, IStreamData* storage, const CLock* lock, IStream** out,
                           const void* initial, ULONG initialCount) noexcept {
  if (out == nullptr) return E_POINTER;
  if (storage == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  DataStream* stream = construct(commitOnRelease ? DATA_STREAM_COMMIT_ON_RELEASE : 0, storage, 0, lock, hr);
  if (stream == nullptr) return hr;
  hr = stream->init(initial, initialCount);
  if (FAILED(hr)) {
    // Without this the Release below would commit a storage whose filling has failed.
    stream->flags_ &= ~DATA_STREAM_COMMIT_ON_RELEASE;
    stream->Release();
    return hr;
  }
  return handOut(stream, out);
}

HRESULT DataStream::wrap(IStreamData* storage, IStream** out, DWORD flags, ULONGLONG position,
                         const CLock* lock) noexcept {
  if (out == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  DataStream* stream = construct(flags, storage, position, lock, hr);
  if (stream == nullptr) return hr;
  return handOut(stream, out);
}

// Writes at offset 0 of the storage and leaves position_ alone, so the first Read returns the
// initial content. The steps form a chain in which the first failure skips the rest and is
// returned; the callbacks are resumed either way.
HRESULT DataStream::init(const void* initial, ULONG count) noexcept {
  if (initial == nullptr || count == 0) return S_OK;
  const CLockGuard guard(*this);
  storage_->suspendCallbacks();
  DWORD previous = 0;
  // Clears the read-only flag, which would otherwise stand in the way of the write, and keeps the
  // old flags for the last step.
  HRESULT hr = storage_->setFlags(0, &previous);
  if (SUCCEEDED(hr)) hr = storage_->write(initial, count, 0, nullptr);
  if (SUCCEEDED(hr)) hr = storage_->commit(0);
  if (SUCCEEDED(hr)) hr = storage_->setFlags(previous, nullptr);
  storage_->resumeCallbacks();
  return hr;
}

HRESULT DataStream::QueryInterface(REFIID iid, void** out) {
  const CLockGuard guard(*this);
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // IUnknown is answered through the IStream base each time: the object has two IUnknown bases,
  // and COM clients compare this pointer to tell objects apart.
  if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
    *out = static_cast<IStream*>(this);
  } else if (iid == IID_IStreamManager) {
    *out = static_cast<IStreamManager*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG DataStream::AddRef() { return ++references_; }

ULONG DataStream::Release() {
  const ULONG count = --references_;
  if (count == 0) {
    // Commits while the listener is still registered, so that a notification of this last commit
    // can still reach the hooks.
    if ((flags_ & DATA_STREAM_COMMIT_ON_RELEASE) != 0) Commit(0);
    // Cut off before any part of the stream goes, so that a notification running on
    // another thread finds the whole object.
    cutListener();
    delete this;
  }
  return count;
}

// The lock covers both the read and the move of position_, so two threads reading one stream get
// successive pieces. A failure leaves position_ and *bytesRead as they were.
HRESULT DataStream::Read(void* buffer, ULONG count, ULONG* bytesRead) {
  const CLockGuard guard(*this);
  ULONG n = 0;
  const HRESULT hr = storage_->read(buffer, count, position_, &n);
  if (SUCCEEDED(hr)) {
    position_ += n;
    if (bytesRead != nullptr) *bytesRead = n;
  }
  return hr;
}

HRESULT DataStream::Write(const void* buffer, ULONG count, ULONG* bytesWritten) {
  const CLockGuard guard(*this);
  ULONG n = 0;
  const HRESULT hr = storage_->write(buffer, count, position_, &n);
  if (SUCCEEDED(hr)) {
    position_ += n;
    if (bytesWritten != nullptr) *bytesWritten = n;
  }
  return hr;
}

HRESULT DataStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
  const CLockGuard guard(*this);
  ULONGLONG position = 0;
  switch (origin) {
    // The move counts as unsigned here, so -1 means 2^64 - 1 and no value is refused.
    case STREAM_SEEK_SET: position = static_cast<ULONGLONG>(move.QuadPart); break;
    case STREAM_SEEK_CUR:
      if (!movedPosition(position_, move.QuadPart, position)) return STG_E_INVALIDFUNCTION;
      break;
    case STREAM_SEEK_END: {
      ULONGLONG size = 0;
      const HRESULT hr = storage_->getSize(&size);
      if (FAILED(hr)) return hr;
      // With a size of 100, a move of -30 gives 70, a move of 20 gives 120 beyond the end, and
      // -101 is refused.
      if (!movedPosition(size, move.QuadPart, position)) return STG_E_INVALIDFUNCTION;
      break;
    }
    default: return STG_E_INVALIDFUNCTION;
  }
  // Reached only with a valid result; a refused seek leaves the position unchanged.
  position_ = position;
  if (newPosition != nullptr) newPosition->QuadPart = position;
  return S_OK;
}

// The seek pointer stays where it is, even when the new size lies below it.
HRESULT DataStream::SetSize(ULARGE_INTEGER size) { return storage_->setSize(size.QuadPart); }

HRESULT DataStream::CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* bytesRead,
                           ULARGE_INTEGER* bytesWritten) {
  if (target == nullptr) return STG_E_INVALIDPOINTER;
  if (bytesRead != nullptr) bytesRead->QuadPart = 0;
  if (bytesWritten != nullptr) bytesWritten->QuadPart = 0;
  const std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[kCopyChunk]);
  if (!buffer) return E_OUTOFMEMORY;
  // A count of 2,500,000 goes in pieces of 1,000,000, 1,000,000 and 500,000. Read takes the lock
  // for each piece and lets it go before the target is written, so other callers can use the
  // stream in between.
  for (ULONGLONG left = count.QuadPart; left > 0;) {
    const auto chunk = static_cast<ULONG>(std::min<ULONGLONG>(left, kCopyChunk));
    ULONG got = 0;
    HRESULT hr = Read(buffer.get(), chunk, &got);
    if (FAILED(hr)) return hr;
    // The source ended before count was reached; this is a success, and the totals tell how much
    // was copied.
    if (got == 0) break;
    ULONG put = 0;
    hr = target->Write(buffer.get(), got, &put);
    if (FAILED(hr)) return hr;
    left -= got;
    // Added only after both calls succeeded, so on a failure the totals cover the completed
    // pieces.
    if (bytesRead != nullptr) bytesRead->QuadPart += got;
    if (bytesWritten != nullptr) bytesWritten->QuadPart += put;
  }
  return S_OK;
}

HRESULT DataStream::Commit(DWORD flags) { return storage_->commit(flags); }

HRESULT DataStream::Revert() { return storage_->revert(); }

HRESULT DataStream::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) {
  return storage_->lockRegion(offset.QuadPart, length.QuadPart, lockType);
}

HRESULT DataStream::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD lockType) {
  return storage_->unlockRegion(offset.QuadPart, length.QuadPart, lockType);
}

HRESULT DataStream::Stat(STATSTG* out, DWORD statFlag) { return storage_->stat(out, statFlag); }

HRESULT DataStream::Clone(IStream** out) {
  ULONGLONG position = 0;
  {
    const CLockGuard guard(*this);
    position = position_;
  }
  // The guard is gone by now; only position_ needed it. flags_ goes along, so a clone of a
  // commit-on-release stream commits on its own last release too. A stream with its own lock gives
  // the clone none, and the clone makes its own; otherwise both use the shared one.
  return wrap(storage_.get(), out, flags_, position, ownsLock_ ? nullptr : this);
}

HRESULT DataStream::getStreamData(IStreamData** out) {
  return storage_->QueryInterface(IID_IStreamData, reinterpret_cast<void**>(out));
}

HRESULT DataStream::dataCommitted(IStreamData* source) noexcept {
  // An exception must not leave a noexcept function, which would end the process, nor should a
  // failing hook disturb the storage that is notifying.
  try {
    onDataCommit(source);
  } catch (...) {
  }
  return S_OK;
}

void DataStream::dataSizeChanged(IStreamData* source) noexcept {
  try {
    onDataSizeChanged(source);
  } catch (...) {
  }
}
