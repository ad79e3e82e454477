#pragma once
// TempFileStreamData: a stream storage whose bytes are in a temporary file that has no
// name on disk (platform/TempFiles.h), so it is gone once the storage closes it or the
// process ends. It tells its listeners of commits only, never of length changes.

#include "comsupport/BaseStreamData.h"
#include "platform/TempFiles.h"

namespace detail {

// The storage's file. Failures are raised as HRESULT_FROM_WIN32 of the last error.
class TemporaryFile {
 public:
  // Makes a new file and closes the one held before.
  void create();
  bool isOpen() const noexcept { return file_.isOpen(); }

  ULONG read(ULONGLONG offset, void* buffer, ULONG count);
  ULONG write(ULONGLONG offset, const void* buffer, ULONG count);
  void setSize(ULONGLONG size);
  ULONGLONG size();
  tempfiles::FileInfo info();

 private:
  [[noreturn]] static void raiseFromWin32();

  tempfiles::TempFile file_;
};

}  // namespace detail

class TempFileStreamData : public BaseStreamData {
 public:
  // A new storage over a new empty file with `flags`, sharing `lock` when given.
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

 protected:
  explicit TempFileStreamData(const CLock* lock) : BaseStreamData(lock) {}

 private:
  // The file, or E_HANDLE "Temporary file is not initialized" when there is none.
  detail::TemporaryFile& file();

  detail::TemporaryFile file_;
};
