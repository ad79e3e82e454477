/*
 * Serves a growable byte vector through ILockBytes. Reads, writes, resizes and size queries share
 * one mutex, held for the whole access, so a resize that moves the buffer cannot happen during a
 * copy. Writing and resizing may allocate, so both run inside `guarded`, which turns a failed
 * allocation into an HRESULT.
 */
#include "platform/storage/MemoryLockBytes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {
namespace {

class MemoryLockBytes : public ComObjectRoot, public ILockBytes {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<MemoryLockBytes, ILockBytes>()}; }

  explicit MemoryLockBytes(std::span<const BYTE> initial) : bytes_(initial.begin(), initial.end()) {}

  // Reading at or past the end succeeds with a count of 0, and a read across the end is cut short:
  // with 10 bytes held, offset 8 and cb 4 give 2 bytes and S_OK.
  HRESULT ReadAt(ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(mutex_);
    if (ulOffset.QuadPart >= bytes_.size()) return S_OK;
    const size_t take = std::min<size_t>(cb, bytes_.size() - ulOffset.QuadPart);
    std::memcpy(pv, bytes_.data() + ulOffset.QuadPart, take);
    if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(take);
    return S_OK;
  }

  HRESULT WriteAt(ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten) override {
    return guarded([&] {
      if (pcbWritten != nullptr) *pcbWritten = 0;
      if (pv == nullptr) return STG_E_INVALIDPOINTER;
      std::lock_guard guard(mutex_);
      // Subtracting from the limit, once the offset is known to be within it, avoids the 64-bit
      // wrap that offset + cb could suffer.
      if (ulOffset.QuadPart > kMaxSize || cb > kMaxSize - ulOffset.QuadPart) return STG_E_MEDIUMFULL;
      const size_t end = static_cast<size_t>(ulOffset.QuadPart) + cb;
      // A write past the end fills the gap with zeros: 4 bytes held and 2 written at offset 10
      // give a size of 12 with bytes 4 to 9 zero.
      if (end > bytes_.size()) bytes_.resize(end);
      std::memcpy(bytes_.data() + ulOffset.QuadPart, pv, cb);
      if (pcbWritten != nullptr) *pcbWritten = cb;
      return S_OK;
    });
  }

  HRESULT Flush() override { return S_OK; }

  HRESULT SetSize(ULARGE_INTEGER cb) override {
    return guarded([&] {
      if (cb.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
      std::lock_guard guard(mutex_);
      bytes_.resize(static_cast<size_t>(cb.QuadPart));
      return S_OK;
    });
  }

  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* pstatstg, DWORD) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(mutex_);
    *pstatstg = STATSTG{};
    pstatstg->type = STGTY_LOCKBYTES;
    pstatstg->cbSize.QuadPart = bytes_.size();
    return S_OK;
  }

 private:
  static constexpr ULONGLONG kMaxSize = ULONGLONG{1} << 40;

  std::mutex mutex_;
  std::vector<BYTE> bytes_;
};

}  // namespace
}  // namespace compoundFile

HRESULT createMemoryLockBytes(std::span<const BYTE> initial, ILockBytes** out) {
  return ComObject<compoundFile::MemoryLockBytes>::createInstance(IID_ILockBytes, reinterpret_cast<void**>(out),
                                                                  initial);
}
