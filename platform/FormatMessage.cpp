/*
 * Turns a Win32 code or an HRESULT into a fixed English text in UTF-16. FormatMessageW checks the
 * request, has systemText find the text in the two tables, and copies it either into the caller's
 * buffer or into a block from LocalAlloc that the caller then owns. Every failure goes through
 * fail, which sets the last error and gives the 0 that callers test for.
 */
#include "platform/FormatMessage.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// `text` points to a string literal, so a pointer taken from a table stays valid for the whole run
// and is never freed.
struct SystemText {
  DWORD code;
  const char16_t* text;
};

// Keyed by the plain code, never by its HRESULT form, because systemText unwraps that form before
// searching. The order is free, as the search is linear. A text must not be empty: its length is
// the return value, and 0 means failure.
constexpr SystemText kWin32Texts[] = {
    {ERROR_SUCCESS, u"The operation succeeded."},
    {ERROR_INVALID_FUNCTION, u"Invalid function."},
    {ERROR_FILE_NOT_FOUND, u"The file was not found."},
    {ERROR_PATH_NOT_FOUND, u"The path was not found."},
    {ERROR_TOO_MANY_OPEN_FILES, u"Too many files are open."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory."},
    {ERROR_INVALID_DATA, u"The data is invalid."},
    {ERROR_OUTOFMEMORY, u"Not enough memory."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_WRITE_FAULT, u"The device could not be written."},
    {ERROR_READ_FAULT, u"The device could not be read."},
    {ERROR_SHARING_VIOLATION, u"The file is in use by another process."},
    {ERROR_LOCK_VIOLATION, u"Part of the file is locked by another process."},
    {ERROR_HANDLE_EOF, u"The end of the file was reached."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_INVALID_PARAMETER, u"A parameter is incorrect."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_DISK_FULL, u"The disk is full."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"The function is not implemented."},
    {ERROR_INSUFFICIENT_BUFFER, u"The buffer is too small."},
    {ERROR_INVALID_NAME, u"The name is not valid."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BAD_PATHNAME, u"The path is not valid."},
    {ERROR_ALREADY_EXISTS, u"The object already exists."},
    {ERROR_FILENAME_EXCED_RANGE, u"The file name is too long."},
    {ERROR_MORE_DATA, u"More data is available."},
    {ERROR_NO_MORE_ITEMS, u"There are no more items."},
    {ERROR_DIRECTORY, u"The directory name is not valid."},
    {ERROR_ARITHMETIC_OVERFLOW, u"The result does not fit 32 bits."},
    {ERROR_INVALID_FLAGS, u"The flags are not valid."},
    {ERROR_NO_UNICODE_TRANSLATION, u"A character has no mapping in the target code page."},
    {ERROR_NOT_FOUND, u"The element was not found."},
    {ERROR_CANCELLED, u"The operation was cancelled."},
    {ERROR_TIMEOUT, u"The operation timed out."},
    {RPC_S_SERVER_UNAVAILABLE, u"The server is unavailable."},
    {RPC_S_CALL_FAILED, u"The remote call failed."},
};

// Failure HRESULTs are negative, and a negative constant in braces does not convert to DWORD
// without the cast. Codes of facility WIN32 such as E_ACCESSDENIED do not belong here, since they
// are looked up under their Win32 code.
constexpr SystemText kComTexts[] = {
    {static_cast<DWORD>(S_FALSE), u"The operation succeeded with a false result."},
    {static_cast<DWORD>(E_UNEXPECTED), u"Unexpected failure."},
    {static_cast<DWORD>(E_NOTIMPL), u"Not implemented."},
    {static_cast<DWORD>(E_NOINTERFACE), u"The interface is not supported."},
    {static_cast<DWORD>(E_POINTER), u"The pointer is not valid."},
    {static_cast<DWORD>(E_ABORT), u"The operation was aborted."},
    {static_cast<DWORD>(E_FAIL), u"Unspecified error."},
    {static_cast<DWORD>(E_PENDING), u"The data is not yet available."},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION), u"The class does not support aggregation."},
    {static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE), u"The class is not available."},
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), u"The class is not registered."},
    {static_cast<DWORD>(CO_E_NOTINITIALIZED), u"COM has not been initialized on this thread."},
    {static_cast<DWORD>(RPC_E_CHANGED_MODE), u"The thread's apartment mode cannot be changed."},
    {static_cast<DWORD>(RPC_E_DISCONNECTED), u"The object has been disconnected from its clients."},
    {static_cast<DWORD>(STG_E_INVALIDFUNCTION), u"The storage function is not valid."},
    {static_cast<DWORD>(STG_E_FILENOTFOUND), u"The storage file was not found."},
    {static_cast<DWORD>(STG_E_PATHNOTFOUND), u"The storage path was not found."},
    {static_cast<DWORD>(STG_E_ACCESSDENIED), u"Access to the storage is denied."},
    {static_cast<DWORD>(STG_E_INSUFFICIENTMEMORY), u"Not enough memory for the storage operation."},
    {static_cast<DWORD>(STG_E_INVALIDPOINTER), u"A storage pointer is not valid."},
    {static_cast<DWORD>(STG_E_WRITEFAULT), u"The storage could not be written."},
    {static_cast<DWORD>(STG_E_READFAULT), u"The storage could not be read."},
    {static_cast<DWORD>(STG_E_SHAREVIOLATION), u"The storage is in use by another process."},
    {static_cast<DWORD>(STG_E_LOCKVIOLATION), u"Part of the storage is locked by another process."},
    {static_cast<DWORD>(STG_E_FILEALREADYEXISTS), u"The storage file already exists."},
    {static_cast<DWORD>(STG_E_INVALIDPARAMETER), u"A storage parameter is not valid."},
    {static_cast<DWORD>(STG_E_MEDIUMFULL), u"The disk is full."},
    {static_cast<DWORD>(STG_E_INVALIDNAME), u"The storage name is not valid."},
    {static_cast<DWORD>(STG_E_INVALIDFLAG), u"A storage flag is not valid."},
    {static_cast<DWORD>(STG_E_REVERTED), u"The storage object has been reverted."},
    {static_cast<DWORD>(STG_E_DOCFILECORRUPT), u"The compound file is corrupt."},
};

// Compares all 32 bits and gives null when no entry matches.
const char16_t* lookup(const SystemText* begin, const SystemText* end, DWORD code) noexcept {
  for (const SystemText* entry = begin; entry != end; ++entry) {
    if (entry->code == code) return entry->text;
  }
  return nullptr;
}

const char16_t* systemText(DWORD messageId) noexcept {
  const auto hr = static_cast<HRESULT>(messageId);
  // For 0x80070005 the severity is error and the facility is 7 (WIN32), so the search goes on with
  // 5, ERROR_ACCESS_DENIED. STG_E_FILENOTFOUND, 0x80030002, has another facility and keeps its
  // full value; without this test its low word 2 would read as ERROR_FILE_NOT_FOUND. A plain code
  // such as 5 has facility 0 and passes unchanged.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32 && HRESULT_SEVERITY(hr) == SEVERITY_ERROR) {
    messageId = HRESULT_CODE(hr);
  }
  if (const char16_t* text = lookup(std::begin(kWin32Texts), std::end(kWin32Texts), messageId)) return text;
  return lookup(std::begin(kComTexts), std::end(kComTexts), messageId);
}

DWORD fail(DWORD error) noexcept {
  SetLastError(error);
  return 0;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) noexcept {
  // A bit outside this mask refuses the whole call: 0x1400 leaves 0x0400 after masking and fails,
  // while 0x1300 leaves nothing.
  constexpr DWORD kServed = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  // The buffer is needed in both modes, because the allocating one stores the block's address
  // through it. `source`, `languageId` and `arguments` are not looked at.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~kServed) != 0 || buffer == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const char16_t* text = systemText(messageId);
  if (text == nullptr) return fail(ERROR_MR_MID_NOT_FOUND);
  // Counted in UTF-16 units without the terminator, while `bytes` includes it: "Access is denied."
  // has 17 units and takes 36 bytes.
  const std::size_t length = std::char_traits<char16_t>::length(text);
  const std::size_t bytes = (length + 1) * sizeof(char16_t);
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // `size` plays no part in this mode. The block comes uninitialised, which is enough as the
    // copy fills all of it.
    auto* block = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    // The caller's pointer is set only after the copy, so a call that fails leaves it as it was.
    std::memcpy(block, text, bytes);
    *reinterpret_cast<LPWSTR*>(buffer) = block;
  } else {
    // `size` is in units and must cover the terminator, so a text of 17 units needs 18. A smaller
    // buffer is refused with nothing written; the text is never cut short.
    if (size < length + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text, bytes);
  }
  return static_cast<DWORD>(length);
}
