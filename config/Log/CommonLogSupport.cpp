#include "config/Log/CommonLogSupport.h"

#include <cstring>
#include <fstream>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "config/DataDirs/DataDirectories.h"
#include "config/Log/LogFileHeader.h"
#include "config/Log/LogFileNames.h"
#include "platform/files/Files.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {
constexpr int kOpenAttempts = 20;
constexpr DWORD kOpenPause = 500;
}  // namespace

CommonLogSupport::~CommonLogSupport() { close(); }

bool CommonLogSupport::open(const std::wstring& name, const std::wstring& backupName) {
  // Names from clients become file names in the log folder: they must stay there, and
  // rotation must be able to move the log onto its backup name.
  std::wstring directory;
  if (FAILED(getLocalDataRoot(directory, false))) directory.clear();
  if (!logFileNames::acceptable(directory, name, backupName)) return false;
  fileName_ = logFileNames::nameOrDefault(name);
  backupFileName_ = logFileNames::backupNameOrDefault(backupName);
  return initLogFile("Creating log file");
}

bool CommonLogSupport::initLogFile(const std::string& reason) {
  if (open_) return true;
  try {
    std::wstring directory;
    const HRESULT hr = getLocalDataRoot(directory, true);
    if (FAILED(hr)) VESK_HERE("CommonLogSupport::initLogFile").raise(hr);
    directory_ = directory;
    openFile(directory_ + fileName_);
    endCutLine(directory_ + fileName_);
    if (size_ == 0) {
      // The mark and the header in one append, so that no writer ends between them.
      const std::string start = "\xEF\xBB\xBF" + logFileHeader::text(reason);
      open_ = write(start.c_str(), size_cast<int>(start.size()));
    }
    if (!open_) VESK_HERE("CommonLogSupport::initLogFile").raise(E_FAIL);
    writeKept();
  } catch (const std::exception&) {
    file_.reset();
    open_ = false;
  }
  waitForWriters_ = open_;
  return open_;
}

void CommonLogSupport::endCutLine(const std::wstring& path) {
  // One writer holds the file at a time. A writer killed inside a large append may have
  // left part of it (the system stops a write to a file between pages); the line it cut
  // is ended here, so that this writer's first line starts a line of its own.
  if (size_ < 2) return;
  std::ifstream in(utf::wideToUtf8(path), std::ios::binary);
  char tail[2] = {};
  if (!in.seekg(-2, std::ios::end) || !in.read(tail, 2)) return;
  if (tail[0] == '\r' && tail[1] == '\n') return;
  write("\r\n", 2);
}

void CommonLogSupport::openFile(const std::wstring& path) {
  const int attempts = waitForWriters_ ? kOpenAttempts : 1;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 1;; ++attempt) {
    handle =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    if (hr != HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) || !waitForWriters_)
      VESK_HERE("CommonLogSupport::openFile").raise(hr);
    Sleep(kOpenPause);
    if (attempt == attempts) VESK_HERE("CommonLogSupport::openFile").raise(hr);
  }
  UniqueHandle file(handle);
  LARGE_INTEGER end{};
  if (!SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END))
    VESK_HERE("CommonLogSupport::openFile").raise(HRESULT_FROM_WIN32(GetLastError()));
  // The size is that of the file now held: while the open waited, other writers may
  // have filled or rotated the file that was there before.
  size_ = static_cast<std::uint64_t>(end.QuadPart);
  file_ = std::move(file);
  open_ = true;
}

bool CommonLogSupport::write(const char* data, int length) {
  if (data == nullptr) return false;
  if (length == -1) length = size_cast<int>(std::strlen(data));
  if (!open_ && keepWhileClosed_) reopenAfterRotation();
  if (!open_) {
    if (!keepWhileClosed_ || kept_.size() + static_cast<std::size_t>(length) > kMaxKept) return false;
    kept_.append(data, static_cast<std::size_t>(length));
    return true;
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(file_.get(), data, static_cast<DWORD>(length), &written, nullptr);
  size_ += written;
  return ok != FALSE;
}

bool CommonLogSupport::rotateLog() {
  const bool wasOpen = open_;
  const std::wstring path = directory_ + fileName_;
  bool result = false;
  try {
    if (open_) close();
    const std::wstring backup = directory_ + backupFileName_;
    // Only a former log file is replaced: whatever else took the backup's name stays.
    if (!logFileNames::mayBecomeBackup(backup)) {
      VESK_HERE("CommonLogSupport::rotateLog").raise(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    }
    if (!MoveFileExW(path.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      const DWORD error = GetLastError();
      VESK_HERE("CommonLogSupport::rotateLog").raise(error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL);
    }
    result = initLogFile("Log file was rotated, backup is " + utf::wideToUtf8(backupFileName_));
  } catch (const std::exception&) {
    result = false;
  }
  if (!result && wasOpen) reopenAfterRotation();
  return result;
}

void CommonLogSupport::reopenAfterRotation() {
  // Until the file opens again, what is written is kept for it (initLogFile writes it).
  keepWhileClosed_ = true;
  initLogFile("Creating log file");
}

void CommonLogSupport::writeKept() {
  keepWhileClosed_ = false;
  if (kept_.empty()) return;
  const std::string kept = std::move(kept_);
  kept_.clear();
  write(kept.data(), size_cast<int>(kept.size()));
}

bool CommonLogSupport::close() {
  if (open_) {
    file_.reset();
    open_ = false;
  }
  return true;
}

std::uint64_t CommonLogSupport::size() { return size_; }

bool CommonLogSupport::getFileNames(std::wstring& directory, std::wstring& name, std::wstring& backupName) {
  directory = directory_;
  name = fileName_;
  const std::wstring backup = directory_ + backupFileName_;
  backupName = PathFileExistsW(backup.c_str()) ? backupFileName_ : std::wstring();
  return open_;
}

bool CommonLogSupport::flush() { return open_ && FlushFileBuffers(file_.get()); }
