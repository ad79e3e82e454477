/*
 * Keeps a stream storage's bytes in a temporary file. TemporaryFile wraps the platform file and
 * turns each false result into a raised HRESULT, while the storage's read, write, size and stat
 * methods run under locked(), check their arguments and reach the file through file(), which
 * refuses one that is not open. Changes go straight into the file; write and setSize then mark the
 * storage changed and, with auto-commit, commit at once.
 */
#include "comsupport/TempFileStreamData.h"

#include "common/ErrorLocation.h"
#include "platform/lasterror.h"

namespace detail {

// Has to be called directly after the failing file call, because another Win32 call in between may
// replace the thread's last error.
void TemporaryFile::raiseFromWin32() {
  VESK_HERE("detail::TemporaryFile::raiseFromWin32").raise(HRESULT_FROM_WIN32(GetLastError()));
}

void TemporaryFile::create() {
  if (!file_.create("TAL")) raiseFromWin32();
}

ULONG TemporaryFile::read(ULONGLONG offset, void* buffer, ULONG count) {
  ULONG done = 0;
  if (!file_.read(offset, buffer, count, &done)) raiseFromWin32();
  return done;
}

ULONG TemporaryFile::write(ULONGLONG offset, const void* buffer, ULONG count) {
  ULONG done = 0;
  if (!file_.write(offset, buffer, count, &done)) raiseFromWin32();
  return done;
}

void TemporaryFile::setSize(ULONGLONG size) {
  if (!file_.setSize(size)) raiseFromWin32();
}

ULONGLONG TemporaryFile::size() {
  ULONGLONG size = 0;
  if (!file_.size(&size)) raiseFromWin32();
  return size;
}

tempfiles::FileInfo TemporaryFile::info() {
  tempfiles::FileInfo info{};
  if (!file_.info(&info)) raiseFromWin32();
  return info;
}

}  // namespace detail

HRESULT TempFileStreamData::create(DWORD flags, const CLock* lock, IStreamData** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<BaseStreamData> storage;
  // Allocation and file creation run inside hresultOf because create is noexcept and both can
  // raise. If the file cannot be made, `made` releases the half-built storage and `out` stays
  // null.
  const HRESULT hr = hresultOf([&] {
    const auto made = ComPtr<TempFileStreamData>::attach(new TempFileStreamData(lock));
    // Goes to file_ directly, since file() would refuse a file that is not open yet.
    made->file_.create();
    // Takes a reference of its own, which keeps the object alive when `made` goes out of scope.
    storage = ComPtr<BaseStreamData>(made.get());
  });
  if (FAILED(hr)) return hr;
  return handOut(std::move(storage), flags, out);
}

detail::TemporaryFile& TempFileStreamData::file() {
  if (!file_.isOpen()) {
    VESK_HERE("TempFileStreamData::ValidatedFilePtr::operator ->")
        .raise(E_HANDLE, L"Temporary file is not initialized");
  }
  return file_;
}

HRESULT TempFileStreamData::read(void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesRead) {
  return locked([&] {
    if (buffer == nullptr) VESK_HERE("TempFileStreamData::read").raise(STG_E_INVALIDPOINTER);
    const ULONG n = file().read(offset, buffer, count);
    if (bytesRead != nullptr) *bytesRead = n;
  });
}

HRESULT TempFileStreamData::write(const void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesWritten) {
  return locked([&] {
    // Checked before the read-only flag, so a null buffer on a read-only storage gives
    // STG_E_INVALIDPOINTER, even for a count of 0.
    if (buffer == nullptr) VESK_HERE("TempFileStreamData::write").raise(STG_E_INVALIDPOINTER);
    if (readOnly()) VESK_HERE("TempFileStreamData::write").raise(STG_E_ACCESSDENIED);
    const ULONG n = file().write(offset, buffer, count);
    // Reached only when the file write succeeded, and before the auto-commit. The count is stored
    // before the commit too, so the caller has it even if committing raises.
    markChanged();
    if (bytesWritten != nullptr) *bytesWritten = n;
    if (autoCommit()) commitChanges();
  });
}

HRESULT TempFileStreamData::setSize(ULONGLONG size) {
  return locked([&] {
    if (readOnly()) VESK_HERE("TempFileStreamData::setSize").raise(STG_E_ACCESSDENIED);
    file().setSize(size);
    markChanged();
    if (autoCommit()) commitChanges();
  });
}

// The flags have no effect; this is the same commit step that write and setSize take under
// auto-commit.
HRESULT TempFileStreamData::commit(DWORD) {
  return hresultOf([&] { commitChanges(); });
}

// Writes are already in the file and no earlier content is kept, so nothing is undone.
HRESULT TempFileStreamData::revert() { return S_OK; }

HRESULT TempFileStreamData::lockRegion(ULONGLONG, ULONGLONG, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT TempFileStreamData::unlockRegion(ULONGLONG, ULONGLONG, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT TempFileStreamData::stat(STATSTG* out, DWORD statFlag) {
  return locked([&] {
    if (out == nullptr) VESK_HERE("TempFileStreamData::_stat64").raise(STG_E_INVALIDPOINTER);
    if (statFlag != STATFLAG_DEFAULT && statFlag != STATFLAG_NONAME) {
      VESK_HERE("TempFileStreamData::_stat64").raise(STG_E_INVALIDFLAG);
    }
    // Fetched before `out` is cleared, so a failing query leaves the caller's structure untouched.
    // The name stays null with either flag, which leaves the caller nothing to free.
    const tempfiles::FileInfo info = file().info();
    *out = STATSTG{};
    out->type = STGTY_STREAM;
    out->cbSize.QuadPart = info.size;
    out->mtime = info.lastWrite;
    out->ctime = info.creation;
    out->atime = info.lastAccess;
    out->grfMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  });
}

HRESULT TempFileStreamData::getSize(ULONGLONG* size) {
  return locked([&] {
    // A null pointer gives E_POINTER here, not the STG_E_INVALIDPOINTER of the other methods.
    if (size == nullptr) VESK_HERE("TempFileStreamData::getSize").raise(E_POINTER);
    *size = file().size();
  });
}

HRESULT TempFileStreamData::copyTo(IStreamData* target) { return doCopyTo(target); }
