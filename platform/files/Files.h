#pragma once
// Files behind kernel handles (closed with CloseHandle). Paths use "/". Files are
// created private to the user (mode 0600), as the user's folders keep them on Windows.
//
// Share modes are kept across processes with advisory locks: every open holds, on
// bytes far beyond any real data, a shared lock for each access it has and for each
// access it denies to others. An open whose access another open denies, or that
// denies an access another open has, fails with ERROR_SHARING_VIOLATION. Only opens
// made through these functions take part; MoveFileExW refuses to move or replace a
// file that an open keeps from being deleted.

#include "platform/accessrights.h"
#include "platform/wintypes.h"

inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);

// Access: GENERIC_READ, GENERIC_WRITE, FILE_APPEND_DATA (writes go to the end). With
// CREATE_ALWAYS and OPEN_ALWAYS an existing file leaves ERROR_ALREADY_EXISTS as the last
// error of a successful call. INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) noexcept;

// overlapped must be null: every call completes before it returns.
BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped) noexcept;
BOOL ReadFile(HANDLE file, void* data, DWORD size, DWORD* read, void* overlapped) noexcept;
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) noexcept;
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) noexcept;
BOOL FlushFileBuffers(HANDLE file) noexcept;

// Renames within one file system (ERROR_NOT_SAME_DEVICE otherwise); an existing target
// is replaced only with MOVEFILE_REPLACE_EXISTING (else ERROR_ALREADY_EXISTS).
BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) noexcept;
BOOL DeleteFileW(const wchar_t* path) noexcept;

// The creation time is the file's birth time where the file system keeps one, else
// the time of its last status change.
BOOL GetFileAttributesExW(const wchar_t* path, GET_FILEEX_INFO_LEVELS level, void* information) noexcept;
BOOL PathFileExistsW(const wchar_t* path) noexcept;
// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY or FILE_ATTRIBUTE_NORMAL; else
// INVALID_FILE_ATTRIBUTES with the last error (ERROR_FILE_NOT_FOUND, ...).
DWORD GetFileAttributesW(const wchar_t* path) noexcept;

// Folders are created private to the user (0700); the parent must exist
// (ERROR_PATH_NOT_FOUND), an existing one gives ERROR_ALREADY_EXISTS.
BOOL CreateDirectoryW(const wchar_t* path, LPSECURITY_ATTRIBUTES security) noexcept;
// Creates every missing level of an absolute path: ERROR_SUCCESS, ERROR_ALREADY_EXISTS
// when the folder was there, ERROR_BAD_PATHNAME for a relative path, or the error of
// the level that failed.
int SHCreateDirectoryExW(void* window, const wchar_t* path, const SECURITY_ATTRIBUTES* security) noexcept;
