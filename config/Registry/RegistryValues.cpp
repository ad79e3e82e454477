/*
 * Reads, writes and deletes single registry values. Each function opens its key through a scoped
 * holder, so every return path closes it, and turns Win32 status codes into HRESULTs. The readers
 * that return an HRESULT work on local storage and assign the caller's output at the end, so a
 * failure leaves it unchanged; the variants with a default build on that or apply the same
 * fallback themselves. Strings and binary data are read in two steps, size first and data second.
 */
#include "config/Registry/RegistryValues.h"

#include <vector>

#include "platform/hresults.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

// An open key for the length of one helper.
class OpenKey {
 public:
  // The open result is kept, not thrown, and callers must check status() before using get().
  OpenKey(HKEY root, const std::wstring& path, REGSAM access)
      : status_(RegOpenKeyExW(root, path.c_str(), 0, access, &key_)) {}
  ~OpenKey() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  LONG status() const noexcept { return status_; }
  HKEY get() const noexcept { return key_; }

 private:
  // Must stay declared before status_. Members are initialised in declaration order, and opening
  // the key for status_ writes the handle here; in the reverse order the nullptr would overwrite
  // it and the key would not be closed.
  HKEY key_ = nullptr;
  LONG status_;
};

// Success maps to S_OK, so callers can pass a status on without testing it; status 2 becomes
// 0x80070002.
HRESULT fromStatus(LONG status) { return HRESULT_FROM_WIN32(static_cast<DWORD>(status)); }

HRESULT setValue(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, DWORD type, const BYTE* data,
                 DWORD length) {
  OpenKey key(root, keyPath, KEY_READ | KEY_WRITE);
  if (key.status() != ERROR_SUCCESS) return fromStatus(key.status());
  return fromStatus(RegSetValueExW(key.get(), valueName.c_str(), 0, type, data, length));
}

}  // namespace

HRESULT getRegistryDword(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, DWORD& value) {
  OpenKey key(root, keyPath, KEY_READ);
  if (key.status() != ERROR_SUCCESS) return fromStatus(key.status());
  DWORD type = 0;
  DWORD read = 0;
  // Caps the read at 4 bytes. Longer data fail with "more data" before the type is looked at, so a
  // long text reports 0x800700EA, while the 4-byte text "4" gets as far as the type check and
  // reports 0x8007000D.
  DWORD size = sizeof read;
  const LONG status =
      RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
  if (status != ERROR_SUCCESS) return fromStatus(status);
  if (type != REG_DWORD) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  value = read;
  return S_OK;
}

DWORD getRegistryDwordOr(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, DWORD defaultValue) {
  DWORD value = defaultValue;
  return FAILED(getRegistryDword(root, keyPath, valueName, value)) ? defaultValue : value;
}

HRESULT setRegistryDword(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, DWORD value) {
  return setValue(root, keyPath, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

HRESULT getRegistryString(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, std::wstring& value) {
  OpenKey key(root, keyPath, KEY_READ);
  if (key.status() != ERROR_SUCCESS) return fromStatus(key.status());
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer the call reports just type and byte count.
  LONG status = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return fromStatus(status);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // An odd size is malformed string data; reading it into the even buffer below would
  // answer "more data" instead.
  if (size % 2 != 0) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  std::u16string text(size / 2, u'\0');
  DWORD asked = size & ~1u;
  status = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &asked);
  if (status != ERROR_SUCCESS) return fromStatus(status);
  // Checked again because another process can replace the value between the two queries.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // A value of zero bytes counts as an empty string. It must be handled before the terminator
  // check, where asked / 2 - 1 would wrap around.
  if (asked == 0) {
    value.clear();
    return S_OK;
  }
  // "abc" with its terminator is 8 bytes, so text[3] must be zero and 3 characters remain. Stored
  // without one it is 6 bytes, text[2] is 'c', and the value is rejected.
  if (asked % 2 != 0 || text[asked / 2 - 1] != u'\0') return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  text.resize(asked / 2 - 1);
  value = utf::utf16ToWide(text);
  return S_OK;
}

std::wstring getRegistryStringOr(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                                 const std::wstring& defaultValue) {
  std::wstring value;
  return FAILED(getRegistryString(root, keyPath, valueName, value)) ? defaultValue : value;
}

HRESULT getRegistryBinary(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                          boost::shared_array<BYTE>& data, DWORD& length) {
  OpenKey key(root, keyPath, KEY_READ);
  if (key.status() != ERROR_SUCCESS) return fromStatus(key.status());
  DWORD type = 0;
  DWORD size = 0;
  LONG status = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return fromStatus(status);
  if (type != REG_BINARY) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // An empty value still gets one byte of storage, while length reports 0.
  boost::shared_array<BYTE> bytes(new BYTE[size == 0 ? 1 : size]);
  status = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, bytes.get(), &size);
  if (status != ERROR_SUCCESS) return fromStatus(status);
  if (type != REG_BINARY) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // The caller shares ownership, and the bytes live until the last copy of the array is gone.
  data = bytes;
  length = size;
  return S_OK;
}

HRESULT setRegistryBinary(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, const BYTE* data,
                          DWORD length) {
  return setValue(root, keyPath, valueName, REG_BINARY, data, length);
}

HRESULT deleteRegistryValue(HKEY root, const std::wstring& keyPath, const std::wstring& valueName) {
  OpenKey key(root, keyPath, KEY_READ | KEY_WRITE);
  if (key.status() != ERROR_SUCCESS) return fromStatus(key.status());
  // Deleting a value that is not there is reported as 0x80070002, not as success.
  return fromStatus(RegDeleteValueW(key.get(), valueName.c_str()));
}

DWORD getRegistryDwordAnyType(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                              DWORD defaultValue) {
  OpenKey key(root, keyPath, KEY_READ);
  if (key.status() != ERROR_SUCCESS) return defaultValue;
  // Prefilled because shorter data replace just the low bytes: the two bytes 34 00 over a default
  // of 0x00010009 give 0x00010034. More than 4 bytes make the query fail, and the untouched
  // default is returned.
  DWORD value = defaultValue;
  DWORD size = sizeof value;
  return RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
                 ERROR_SUCCESS
             ? value
             : defaultValue;
}
