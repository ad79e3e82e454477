/*
 * Builds the error records that GetLastError hands out and reads text arguments that come in
 * either width. A record and its texts form one allocation chain, so the caller frees the record
 * alone. MAPI_UNICODE in the flags chooses UTF-16 over the ANSI code page in both directions.
 */
#include "platform/mapi/profiles/MapiObject.h"

#include <cstring>

#include "platform/com/TaskMemoryChain.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace mapiProfiles {
namespace {

constexpr const wchar_t* kComponent = L"Profile administration";

HRESULT copyText(const std::wstring& text, ULONG flags, void* parent, LPWSTR& out) {
  void* memory = nullptr;
  if (flags & MAPI_UNICODE) {
    // Sizes count 16-bit units and include the terminator: "abc" takes (3 + 1) * 2 = 8 bytes.
    const std::u16string units = utf::wideToUtf16(text);
    if (const HRESULT hr = taskMemAllocateMore(static_cast<ULONG>((units.size() + 1) * 2), parent, &memory); FAILED(hr))
      return hr;
    std::memcpy(memory, units.c_str(), (units.size() + 1) * 2);
  } else {
    // Text that cannot be converted becomes an empty string and does not fail the call.
    const std::string narrow = utf16ToCodePage(CP_ACP, utf::wideToUtf16(text)).value_or(std::string());
    if (const HRESULT hr = taskMemAllocateMore(static_cast<ULONG>(narrow.size() + 1), parent, &memory); FAILED(hr))
      return hr;
    std::memcpy(memory, narrow.c_str(), narrow.size() + 1);
  }
  out = static_cast<LPWSTR>(memory);
  return S_OK;
}

}  // namespace

HRESULT makeErrorRecord(HRESULT result, ULONG flags, HRESULT lastResult, const std::wstring& lastText,
                        LPMAPIERROR* error) {
  if (error == nullptr) return E_INVALIDARG;
  if (flags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
  *error = nullptr;
  void* memory = nullptr;
  if (const HRESULT hr = taskMemAllocateBuffer(sizeof(MAPIERROR), &memory); FAILED(hr)) return hr;
  auto* record = static_cast<MAPIERROR*>(memory);
  *record = MAPIERROR{};
  // Texts belong to the last failure only; asking about another result still succeeds, with both
  // pointers null.
  if (result == lastResult && !lastText.empty()) {
    HRESULT hr = copyText(lastText, flags, record, record->lpszError);
    if (SUCCEEDED(hr)) hr = copyText(kComponent, flags, record, record->lpszComponent);
    if (FAILED(hr)) {
      // Freeing the root also releases a first text already attached to it.
      taskMemFreeBuffer(record);
      return hr;
    }
  }
  *error = record;
  return S_OK;
}

std::wstring textArgument(const void* text, ULONG flags) {
  if (text == nullptr) return {};
  if (flags & MAPI_UNICODE) return utf::utf16ToWide(static_cast<const char16_t*>(text));
  const auto wide = codePageToUtf16(CP_ACP, static_cast<const char*>(text));
  return wide ? utf::utf16ToWide(*wide) : std::wstring();
}

}  // namespace mapiProfiles
