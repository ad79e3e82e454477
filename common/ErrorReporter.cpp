/*
 * Keeps one entry per HRESULT in a map and turns it into a record owned by the caller on request.
 * Storing builds the complete text before it takes the lock, so only the map update runs under it.
 * Fetching holds the lock until the record is filled, because it reads the map entry by reference.
 * The record stays in a smart pointer until the last step, so an early return hands even a partly
 * filled one to freeDbError.
 */
#include "common/ErrorReporter.h"

#include <memory>

#include "platform/FormatMessage.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

struct DbErrorFree {
  void operator()(_DbError* record) const noexcept { freeDbError(record); }
};

struct LocalBufferFree {
  void operator()(char16_t* buffer) const noexcept { LocalFree(buffer); }
};

// The system's text for an HRESULT as a new BSTR in `target`; false when the text exists but
// the copy failed. A code without a text leaves `target` null.
bool copySystemMessage(HRESULT hr, BSTR& target) noexcept {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address here,
  // which is why the address of this pointer is cast to a string pointer in the call.
  LPWSTR raw = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  const std::unique_ptr<char16_t, LocalBufferFree> buffer(raw);
  if (length == 0 || buffer == nullptr) return true;
  target = SysAllocString(buffer.get());
  return target != nullptr;
}

}  // namespace

HRESULT ErrorReporter::setLastError(HRESULT hr, const char* context, const wchar_t* text, LONG sqlCode,
                                    LONG engineCode) {
  std::wstring stored = text != nullptr ? std::wstring(text) : std::wstring();
  if (context != nullptr) stored = utf::utf8ToWide(context) + L": " + stored;
  CLockGuard guard(*this);
  // Overwrites an entry of the same HRESULT; a plain insert would keep the older error.
  entries_.insert_or_assign(hr, Entry{hr, sqlCode, engineCode, std::move(stored)});
  return S_OK;
}

HRESULT ErrorReporter::getLastError(HRESULT hr, _DbError** out) {
  CLockGuard guard(*this);
  if (out == nullptr) return E_POINTER;
  const auto found = entries_.find(hr);
  if (found == entries_.end()) {
    *out = nullptr;
    return S_OK;
  }
  const Entry& entry = found->second;
  // `*out` is written only for a missing entry or a complete record, so on E_OUTOFMEMORY it keeps
  // the value the caller gave it.
  std::unique_ptr<_DbError, DbErrorFree> record(allocDbError());
  if (record == nullptr) return E_OUTOFMEMORY;
  record->hr = entry.hr;
  if (!copySystemMessage(entry.hr, record->systemMessage)) return E_OUTOFMEMORY;
  record->sqlCode = entry.sqlCode;
  record->engineCode = entry.engineCode;
  const std::u16string message = utf::wideToUtf16(entry.text, utf::Surrogates::Keep);
  record->message = SysAllocString(message.c_str());
  if (record->message == nullptr) return E_OUTOFMEMORY;
  *out = record.release();
  return S_OK;
}
