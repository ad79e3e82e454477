/*
 * Keeps a stream's bytes in one realloc block, where size_ ends the content and capacity_ ends the
 * block. A write or setSize past the block first calls allocate, then clearUpTo fills the gap, and
 * only then does size_ move. That order matters, because clearUpTo needs both the old size and a
 * block that already reaches its end.
 */
#include "comsupport/MemoryStreamData.h"

#include <algorithm>
#include <cstring>

#include "common/ErrorLocation.h"
#include "platform/TimeStamps.h"

// Members are initialised in declaration order, so modified_ must stay declared before the two
// stamps copied from it.
MemoryStreamData::MemoryStreamData(const CLock* lock)
    : BaseStreamData(lock), modified_(fileTimeNow()), accessed_(modified_), created_(modified_) {}

HRESULT MemoryStreamData::create(DWORD flags, const CLock* lock, IStreamData** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<BaseStreamData> storage;
  const HRESULT hr = hresultOf([&] { storage = ComPtr<BaseStreamData>::attach(new MemoryStreamData(lock)); });
  if (FAILED(hr)) return hr;
  return handOut(std::move(storage), flags, out);
}

void MemoryStreamData::touch(bool modified) noexcept {
  // One clock reading serves both stamps, so they are equal after a change.
  accessed_ = fileTimeNow();
  if (modified) modified_ = accessed_;
}

void MemoryStreamData::allocate(ULONGLONG capacity) {
  if (capacity > kMaxCapacity) VESK_HERE("MemoryStreamData::allocate").raise(STG_E_MEDIUMFULL);
  if (capacity == 0) {
    buffer_.reset();
  } else {
    // realloc frees the old block itself when it succeeds, so buffer_ must give it up first or it
    // would be freed twice. On failure the old block is still valid and goes back into buffer_
    // before the error is raised.
    std::byte* const old = buffer_.release();
    void* const grown = std::realloc(old, capacity);
    buffer_.reset(static_cast<std::byte*>(grown != nullptr ? grown : old));
    if (grown == nullptr) VESK_HERE("MemoryStreamData::allocate").raise(STG_E_MEDIUMFULL);
  }
  capacity_ = capacity;
  if (capacity_ < size_) {
    size_ = capacity_;
    callbacks().notifySizeChanged(this);
  }
}

void MemoryStreamData::clearUpTo(ULONGLONG end) noexcept {
  if (end > size_) std::memset(buffer_.get() + size_, 0, end - size_);
}

HRESULT MemoryStreamData::read(void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesRead) {
  return locked([&] {
    if (buffer == nullptr) VESK_HERE("MemoryStreamData::read").raise(STG_E_INVALIDPOINTER);
    // An offset past the end gives zero bytes and success; size 10, offset 8 and count 5 give 2
    // bytes.
    const ULONG n = offset > size_ ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(size_ - offset, count));
    if (n != 0) std::memcpy(buffer, buffer_.get() + offset, n);
    if (bytesRead != nullptr) *bytesRead = n;
    touch(false);
  });
}

HRESULT MemoryStreamData::write(const void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesWritten) {
  return locked([&] {
    if (buffer == nullptr) VESK_HERE("MemoryStreamData::write").raise(STG_E_INVALIDPOINTER);
    if (readOnly()) VESK_HERE("MemoryStreamData::write").raise(STG_E_ACCESSDENIED);
    // An end past the largest block can never be held; testing it first also keeps
    // offset + count from wrapping for offsets near 2^64.
    if (offset > kMaxCapacity - count) VESK_HERE("MemoryStreamData::write").raise(STG_E_MEDIUMFULL);
    const ULONGLONG end = offset + count;
    if (end > capacity_) {
      // Ten bytes written to an empty storage give 0 + 10 + 1 = 11, hence a block of 1,035. A
      // further 100 bytes at offset 1,000 end at 1,100, so the block becomes (1,035 + 100 + 1) * 2
      // = 2,272.
      ULONGLONG grown = std::max(capacity_, offset) + count + 1;
      if (grown > 2500000) {
        grown += 5000000;
      } else if (grown < 1024) {
        grown += 1024;
      } else {
        grown *= 2;
      }
      allocate(grown);
    }
    // With size 3 and offset 10 this zeroes bytes 3 to 9; it must run before size_ changes.
    clearUpTo(offset);
    if (count != 0) std::memcpy(buffer_.get() + offset, buffer, count);
    markChanged();
    if (bytesWritten != nullptr) *bytesWritten = count;
    if (end > size_) {
      size_ = end;
      callbacks().notifySizeChanged(this);
    }
    touch(true);
    if (autoCommit()) commitChanges();
  });
}

HRESULT MemoryStreamData::setSize(ULONGLONG size) {
  return locked([&] {
    if (readOnly()) VESK_HERE("MemoryStreamData::setSize").raise(STG_E_ACCESSDENIED);
    // The block grows to exactly size, without the headroom write adds; a smaller size keeps the
    // block and its capacity.
    if (size > capacity_) allocate(size);
    clearUpTo(size);
    size_ = size;
    callbacks().notifySizeChanged(this);
    markChanged();
    touch(true);
    if (autoCommit()) commitChanges();
  });
}

HRESULT MemoryStreamData::commit(DWORD) {
  return hresultOf([&] {
    if (!commitChanges()) return;
    const CLockGuard guard(*this);
    touch(false);
  });
}

HRESULT MemoryStreamData::revert() {
  // Writes land in the block at once and no earlier copy is kept, so only the access time moves.
  return locked([&] { touch(false); });
}

HRESULT MemoryStreamData::lockRegion(ULONGLONG, ULONGLONG, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT MemoryStreamData::unlockRegion(ULONGLONG, ULONGLONG, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT MemoryStreamData::stat(STATSTG* out, DWORD statFlag) {
  return locked([&] {
    if (out == nullptr) VESK_HERE("MemoryStreamData::_stat64").raise(STG_E_INVALIDPOINTER);
    if (statFlag != STATFLAG_DEFAULT && statFlag != STATFLAG_NONAME) {
      VESK_HERE("MemoryStreamData::_stat64").raise(STG_E_INVALIDFLAG);
    }
    *out = STATSTG{};
    out->type = STGTY_STREAM;
    out->cbSize.QuadPart = size_;
    out->mtime = modified_;
    out->ctime = created_;
    out->atime = accessed_;
    out->grfMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  });
}

HRESULT MemoryStreamData::getSize(ULONGLONG* size) {
  return locked([&] {
    if (size == nullptr) VESK_HERE("MemoryStreamData::getSize").raise(E_POINTER);
    *size = size_;
  });
}

HRESULT MemoryStreamData::copyTo(IStreamData* target) { return doCopyTo(target); }
