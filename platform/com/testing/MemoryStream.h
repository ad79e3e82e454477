/*
 * Keeps the contents in a public byte vector with a public position, so a test can prepare,
 * inspect or alter both between calls. Read, Write and Seek share the position. SetSize changes
 * the vector alone, so the position may end up past the end, where a read gives no bytes and a
 * write of at least one byte first fills the gap with zeros.
 */
#pragma once
// A plain IStream over bytes in memory for tests: seekable, growable, counting its
// commits, and able to fail its reads after a number of bytes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/Stream.h"

namespace vesk::testing {

class MemoryStream : public ComObjectRoot, public IStream {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<MemoryStream, IStream>(), comInterface<MemoryStream, ISequentialStream>()};
  }

  static ComPtr<MemoryStream> make(std::vector<std::uint8_t> bytes = {}) {
    ComPtr<ComObjectNoLock<MemoryStream>> object;
    ComObjectNoLock<MemoryStream>::create(object);
    object->bytes = std::move(bytes);
    return ComPtr<MemoryStream>(object.get());
  }

  std::vector<std::uint8_t> bytes;
  std::uint64_t position = 0;
  int commits = 0;
  // Read fails with this code once the position reaches failReadsAt.
  std::uint64_t failReadsAt = std::numeric_limits<std::uint64_t>::max();
  HRESULT readFailure = STG_E_READFAULT;

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    // Only the position at the start of the read counts. With failReadsAt 4 and ten bytes, a read
    // of 8 from position 0 succeeds in full, and the next one fails at position 8.
    if (position >= failReadsAt) return readFailure;
    // The position is compared first because the unsigned difference would wrap for a position
    // past the end. With ten bytes and position 8, a read of 4 gives 2 bytes and still S_OK, so
    // the count is what tells a short read.
    const std::size_t n = position < bytes.size() ? std::min<std::size_t>(cb, bytes.size() - position) : 0;
    if (n > 0) std::memcpy(pv, bytes.data() + position, n);
    position += n;
    if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    // The vector grows only when the write passes its end: ten bytes, position 8 and cb 4 make it
    // 12. A write that ends earlier leaves the tail in place.
    if (bytes.size() < position + cb) bytes.resize(position + cb);
    if (cb > 0) std::memcpy(bytes.data() + position, pv, cb);
    position += cb;
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    // An origin that is neither the start nor the current position counts from the end.
    const std::int64_t base = origin == STREAM_SEEK_SET   ? 0
                              : origin == STREAM_SEEK_CUR ? static_cast<std::int64_t>(position)
                                                          : static_cast<std::int64_t>(bytes.size());
    // A target before the start is refused with the position unchanged; one past the end is
    // accepted.
    if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
    position = static_cast<std::uint64_t>(base + move.QuadPart);
    if (newPosition != nullptr) newPosition->QuadPart = position;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    bytes.resize(size.QuadPart);
    return S_OK;
  }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override {
    ++commits;
    return S_OK;
  }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    *stat = STATSTG{};
    // Type and size are the only fields given a value here, whatever the flag asks for.
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes.size();
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

}  // namespace vesk::testing
