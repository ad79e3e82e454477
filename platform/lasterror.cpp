/*
 * Keeps one Win32 error code per thread and translates errno values into such codes, for functions
 * that report POSIX failures the Win32 way.
 */
#include "platform/lasterror.h"

#include <cerrno>

#include "platform/winerror.h"

namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;
}

DWORD GetLastError() noexcept { return tLastError; }

void SetLastError(DWORD code) noexcept { tLastError = code; }

// The mapping cannot be reversed, as several errno values share a code: EACCES, EPERM and EROFS
// all give ERROR_ACCESS_DENIED.
DWORD win32ErrorFromErrno(int error) noexcept {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_DIRECTORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EIO: return ERROR_WRITE_FAULT;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH: return RPC_S_SERVER_UNAVAILABLE;
    default: return ERROR_INVALID_FUNCTION;
  }
}

// Call this straight after the failing call, because another library call in between may change
// errno.
DWORD setLastErrorFromErrno() noexcept {
  const DWORD code = win32ErrorFromErrno(errno);
  SetLastError(code);
  return code;
}

// Unlike setLastErrorFromErrno(), this leaves the thread's last error as it was.
HRESULT hresultFromErrno() noexcept { return HRESULT_FROM_WIN32(win32ErrorFromErrno(errno)); }
