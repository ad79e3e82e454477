#pragma once
// MemoryStreamData: a stream storage whose bytes are one heap block, grown ahead of the
// content (below 1,024 bytes by 1,024, up to 2,500,000 doubled, above that by 5,000,000)
// and never larger than 4,294,967,295 bytes. Length changes are told to the listeners.

#include <cstdlib>
#include <memory>

#include "comsupport/BaseStreamData.h"

class MemoryStreamData : public BaseStreamData {
 public:
  // The largest block the storage keeps.
  static constexpr ULONGLONG kMaxCapacity = 0xFFFFFFFFu;

  // A new empty storage with `flags`, sharing `lock` when given.
  static HRESULT create(DWORD flags, const CLock* lock, IStreamData** out) noexcept;

  HRESULT read(void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesRead) override;
  HRESULT write(const void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesWritten) override;
  HRESULT setSize(ULONGLONG size) override;
  HRESULT commit(DWORD flags) override;
  HRESULT revert() override;
  HRESULT lockRegion(ULONGLONG offset, ULONGLONG length, DWORD lockType) override;
  HRESULT unlockRegion(ULONGLONG offset, ULONGLONG length, DWORD lockType) override;
  HRESULT stat(STATSTG* out, DWORD statFlag) override;
  HRESULT getSize(ULONGLONG* size) override;
  HRESULT copyTo(IStreamData* target) override;

  // The bytes the block holds.
  ULONGLONG capacity() const noexcept { return capacity_; }

 protected:
  explicit MemoryStreamData(const CLock* lock);

 private:
  struct Free {
    void operator()(std::byte* block) const noexcept { std::free(block); }
  };

  void allocate(ULONGLONG capacity);
  // Zeroes the block from the end of the content to `end`, so that bytes of an earlier,
  // longer content or of a fresh block never show in a gap.
  void clearUpTo(ULONGLONG end) noexcept;
  void touch(bool modified) noexcept;

  std::unique_ptr<std::byte, Free> buffer_;
  ULONGLONG size_ = 0;
  ULONGLONG capacity_ = 0;
  FILETIME modified_;
  FILETIME accessed_;
  FILETIME created_;
};
