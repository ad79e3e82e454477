/*
 * Keeps profiles in the registry of the current user: a profile is a key below the profiles root,
 * a section is a key below that, and a property is a binary value named after its tag. Functions
 * take names instead of handles, open what they need and close it again, so nothing is held
 * between calls. toStored and fromStored convert between MAPI values and the stored bytes, which
 * readSection and writeProps move to and from the registry. The default profile is one text value
 * outside the profiles, which deleting and renaming have to keep in step.
 */
#include "platform/mapi/profiles/ProfileStore.h"

#include <cstdio>
#include <cstring>

#include "platform/com/TaskMemoryChain.h"
#include "platform/guidgen.h"
#include "platform/registry/ProfileLayout.h"
#include "platform/registry/Registry.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace mapiProfiles {
namespace {

constexpr std::size_t kMaxProfileName = 64;

// Both Win32 codes for a missing key or value become the one code that callers test for. Others
// are wrapped: ERROR_ACCESS_DENIED (5) becomes 0x80070005, which is E_ACCESSDENIED.
HRESULT fromStatus(LONG status) {
  if (status == ERROR_SUCCESS) return S_OK;
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return MAPI_E_NOT_FOUND;
  return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Owns one registry handle and closes it at the end of the scope; copying is barred so that it is
// closed once. Use one object for one open or create, since a second call would overwrite the
// handle.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  LONG open(const std::wstring& path, REGSAM access) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key_);
  }
  LONG create(const std::wstring& path) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                           nullptr, &key_, nullptr);
  }
  HKEY get() const noexcept { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The name is escaped so that it stays a single component of the path.
std::wstring profileKey(const std::wstring& profile) {
  return profileLayout::profilesRoot() + L"\\" + profileLayout::escapeProfileName(profile);
}

std::wstring defaultKey() { return profileLayout::defaultProfileKeyFor(profileLayout::profilesRoot()); }

// Writes the low byte first on whatever machine, and ends with a zero unit. "New" gives the eight
// bytes 4E 00 65 00 77 00 00 00.
std::vector<BYTE> utf16Bytes(std::u16string_view text) {
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() * 2 + 2);
  for (char16_t unit : text) bytes.insert(bytes.end(), {static_cast<BYTE>(unit), static_cast<BYTE>(unit >> 8)});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

std::u16string bytesToUtf16(const std::vector<BYTE>& bytes) {
  std::u16string text;
  // Stops at the first zero unit or at the end of the data, so text without a terminator can be
  // read too. An odd byte at the end is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == u'\0') break;
    text += unit;
  }
  return text;
}

std::string bytesToNarrow(const std::vector<BYTE>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (const auto end = text.find('\0'); end != std::string::npos) text.resize(end);
  return text;
}

// The reverse of propValueName: "001f3001" reads as 0x001F3001, and swapping its halves gives the
// tag 0x3001001F. Names that are not exactly eight hexadecimal digits belong to no property and
// give nullopt.
std::optional<ULONG> tagOfValueName(const std::wstring& name) {
  if (name.size() != 8) return std::nullopt;
  ULONG number = 0;
  for (wchar_t c : name) {
    number <<= 4;
    if (c >= L'0' && c <= L'9')
      number |= static_cast<ULONG>(c - L'0');
    else if (c >= L'a' && c <= L'f')
      number |= static_cast<ULONG>(c - L'a' + 10);
    else if (c >= L'A' && c <= L'F')
      number |= static_cast<ULONG>(c - L'A' + 10);
    else
      return std::nullopt;
  }
  return (number & 0xFFFF) << 16 | number >> 16;
}

std::optional<std::wstring> readDefaultName() {
  Key key;
  if (key.open(defaultKey(), KEY_QUERY_VALUE) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  // The first query gives the type and size, and the second fills a buffer of that size. A value
  // that is not REG_SZ counts as no default.
  if (RegQueryValueExW(key.get(), profileLayout::kDefaultProfileValue, nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key.get(), profileLayout::kDefaultProfileValue, nullptr, &type, data.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return utf::utf16ToWide(bytesToUtf16(data));
}

bool isDefault(const std::wstring& profile) {
  const auto current = readDefaultName();
  // Both names are compared in their escaped form, the form that names the key.
  return current && profileLayout::escapeProfileName(*current) == profileLayout::escapeProfileName(profile);
}

// A missing key or value means that there is no default already, which is success.
HRESULT clearDefault() {
  Key key;
  const LONG status = key.open(defaultKey(), KEY_SET_VALUE);
  if (status != ERROR_SUCCESS) return S_OK;
  const LONG deleted = RegDeleteValueW(key.get(), profileLayout::kDefaultProfileValue);
  return deleted == ERROR_FILE_NOT_FOUND ? S_OK : fromStatus(deleted);
}

}  // namespace

MAPIUID newUid() {
  MAPIUID uid{};
  GUID guid{};
  CoCreateGuid(&guid);
  std::memcpy(uid.ab, &guid, sizeof uid.ab);
  return uid;
}

std::wstring uidKeyName(const MAPIUID& uid) {
  wchar_t name[33];
  // Each step writes two digits and a terminator, and the next step overwrites that terminator.
  // The last one lands at index 32, the end of the buffer of 33. A first byte of 0x95 gives "95"
  // at the start of the name.
  for (int i = 0; i < 16; ++i) std::swprintf(name + 2 * i, 3, L"%02x", static_cast<unsigned>(uid.ab[i]));
  return std::wstring(name, 32);
}

// The type comes before the id: 0x66000003 (PT_LONG, id 0x6600) becomes "00036600". Since the type
// is part of the name, values of different types can be stored under one id.
std::wstring propValueName(ULONG tag) {
  wchar_t name[16];
  std::swprintf(name, 16, L"%04x%04x", static_cast<unsigned>(tag & 0xFFFF), static_cast<unsigned>(tag >> 16));
  return name;
}

HRESULT checkProfileName(const std::wstring& name) {
  if (name.empty() || name.size() > kMaxProfileName) return E_INVALIDARG;
  for (wchar_t c : name)
    if (c == L'\\' || c < 0x20 || c == 0x7F) return E_INVALIDARG;
  // A backslash produced by the escaping would split the name into two keys, so the result is
  // checked as well as the input.
  if (profileLayout::escapeProfileName(name).find(L'\\') != std::wstring::npos) return E_INVALIDARG;
  return S_OK;
}

bool profileExists(const std::wstring& profile) {
  Key key;
  // The name is checked before a path is built from it, so a name that no profile can have is
  // simply unknown.
  return checkProfileName(profile) == S_OK && key.open(profileKey(profile), KEY_READ) == ERROR_SUCCESS;
}

HRESULT createProfile(const std::wstring& profile) {
  if (const HRESULT hr = checkProfileName(profile); FAILED(hr)) return hr;
  DWORD disposition = 0;
  HKEY handle = nullptr;
  const LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, profileKey(profile).c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &handle, &disposition);
  if (status != ERROR_SUCCESS) return fromStatus(status);
  RegCloseKey(handle);
  // The registry opens an existing key instead of failing, and the disposition tells the two cases
  // apart. Creating and checking are thus one step, and an existing profile is left as it was.
  return disposition == REG_OPENED_EXISTING_KEY ? E_ACCESSDENIED : S_OK;
}

HRESULT deleteProfile(const std::wstring& profile) {
  if (const HRESULT hr = checkProfileName(profile); FAILED(hr)) return hr;
  if (!profileExists(profile)) return MAPI_E_NOT_FOUND;
  // The default is cleared before the tree goes. If clearing fails, the profile is still whole,
  // and the default never names a profile that this call has removed.
  if (isDefault(profile))
    if (const HRESULT hr = clearDefault(); FAILED(hr)) return hr;
  return fromStatus(RegDeleteTreeW(HKEY_CURRENT_USER, profileKey(profile).c_str()));
}

HRESULT renameProfile(const std::wstring& from, const std::wstring& to) {
  if (FAILED(checkProfileName(from)) || FAILED(checkProfileName(to))) return E_INVALIDARG;
  if (!profileExists(from)) return MAPI_E_NOT_FOUND;
  // createProfile reserves the new name and refuses one in use. That includes the old name itself
  // and, as key names ignore case, a change of case alone.
  if (const HRESULT hr = createProfile(to); FAILED(hr)) return hr;
  Key target;
  if (const LONG status = target.open(profileKey(to), KEY_READ | KEY_WRITE); status != ERROR_SUCCESS)
    return fromStatus(status);
  if (const LONG status = SHCopyKeyW(HKEY_CURRENT_USER, profileKey(from).c_str(), target.get(), 0);
      status != ERROR_SUCCESS) {
    // The old profile is untouched at this point, so dropping the partial copy restores the state
    // before the call.
    RegDeleteTreeW(HKEY_CURRENT_USER, profileKey(to).c_str());
    return fromStatus(status);
  }
  // This must be asked before the deletion, because deleteProfile clears the default when it
  // belongs to the profile.
  const bool wasDefault = isDefault(from);
  if (const HRESULT hr = deleteProfile(from); FAILED(hr)) return hr;
  return wasDefault ? setDefaultProfile(to) : S_OK;
}

HRESULT setDefaultProfile(const std::wstring& profile) {
  if (profile.empty()) return clearDefault();
  if (!profileExists(profile)) return MAPI_E_NOT_FOUND;
  Key key;
  // The key may not exist yet, so it is created if needed. The profile was checked first, so a
  // failed lookup leaves the current default in place.
  if (const LONG status = key.create(defaultKey()); status != ERROR_SUCCESS) return fromStatus(status);
  const std::vector<BYTE> data = utf16Bytes(utf::wideToUtf16(profile));
  return fromStatus(RegSetValueExW(key.get(), profileLayout::kDefaultProfileValue, 0, REG_SZ, data.data(),
                                   static_cast<DWORD>(data.size())));
}

std::optional<std::wstring> defaultProfile() {
  auto name = readDefaultName();
  // A stored name whose profile is gone, perhaps removed by other means, is reported as no
  // default.
  if (name && !profileExists(*name)) return std::nullopt;
  return name;
}

// Fills props with the binary values whose names are tags and passes over the rest. props is
// emptied first, so after MAPI_E_NOT_FOUND it holds nothing.
HRESULT readSection(const std::wstring& profile, const std::wstring& section, StoredProps& props) {
  props.clear();
  if (!profileExists(profile)) return MAPI_E_NOT_FOUND;
  Key key;
  if (const LONG status = key.open(profileKey(profile) + L"\\" + section, KEY_READ); status != ERROR_SUCCESS)
    return fromStatus(status);
  for (DWORD index = 0;; ++index) {
    wchar_t name[64];
    DWORD nameSize = 64, type = 0, dataSize = 0;
    // The first call has no data buffer and gives the name, type and size; the second, with the
    // same index, fetches the bytes.
    LONG status = RegEnumValueW(key.get(), index, name, &nameSize, nullptr, &type, nullptr, &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) continue;  // a name no property has
    if (status != ERROR_SUCCESS) return fromStatus(status);
    const auto tag = tagOfValueName(std::wstring(name, nameSize));
    if (!tag || type != REG_BINARY) continue;
    StoredProp prop{*tag, std::vector<BYTE>(dataSize)};
    // The first call replaced the buffer size with the length of the name, 8 without its
    // terminator. Passing that on would leave no room for the terminator and fail with
    // ERROR_MORE_DATA.
    nameSize = 64;
    status = RegEnumValueW(key.get(), index, name, &nameSize, nullptr, &type, prop.bytes.data(), &dataSize);
    if (status != ERROR_SUCCESS) return fromStatus(status);
    prop.bytes.resize(dataSize);
    props.push_back(std::move(prop));
  }
  return S_OK;
}

bool sectionExists(const std::wstring& profile, const std::wstring& section) {
  Key key;
  return profileExists(profile) && key.open(profileKey(profile) + L"\\" + section, KEY_READ) == ERROR_SUCCESS;
}

HRESULT writeProps(const std::wstring& profile, const std::wstring& section, const StoredProps& props) {
  // Creating a key also creates missing parents, so without this check a write to an unknown
  // profile would bring that profile into being.
  if (!profileExists(profile)) return MAPI_E_NOT_FOUND;
  Key key;
  if (const LONG status = key.create(profileKey(profile) + L"\\" + section); status != ERROR_SUCCESS)
    return fromStatus(status);
  // The section exists from here on, even when props is empty. Values not named in props keep
  // their contents, and those written before a failure stay written.
  for (const StoredProp& prop : props) {
    const LONG status = RegSetValueExW(key.get(), propValueName(prop.tag).c_str(), 0, REG_BINARY, prop.bytes.data(),
                                       static_cast<DWORD>(prop.bytes.size()));
    if (status != ERROR_SUCCESS) return fromStatus(status);
  }
  return S_OK;
}

HRESULT deleteProps(const std::wstring& profile, const std::wstring& section, const std::vector<ULONG>& tags) {
  Key key;
  if (!profileExists(profile)) return MAPI_E_NOT_FOUND;
  if (const LONG status = key.open(profileKey(profile) + L"\\" + section, KEY_READ | KEY_WRITE);
      status != ERROR_SUCCESS)
    return fromStatus(status);
  // A tag that is absent or repeated is passed over. The value name contains the type, so the tag
  // must have the stored type to remove it.
  for (ULONG tag : tags) {
    const LONG status = RegDeleteValueW(key.get(), propValueName(tag).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return fromStatus(status);
  }
  return S_OK;
}

HRESULT deleteSection(const std::wstring& profile, const std::wstring& section) {
  if (!sectionExists(profile, section)) return MAPI_E_NOT_FOUND;
  return fromStatus(RegDeleteTreeW(HKEY_CURRENT_USER, (profileKey(profile) + L"\\" + section).c_str()));
}

// Stores the four bytes from the lowest up: -5 is 0xFFFFFFFB and becomes FB FF FF FF. The shifts
// are done on the unsigned value, whose bits are well defined.
StoredProp makeLong(ULONG tag, LONG value) {
  const auto bits = static_cast<ULONG>(value);
  return {tag,
          {static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8), static_cast<BYTE>(bits >> 16),
           static_cast<BYTE>(bits >> 24)}};
}

StoredProp makeBinary(ULONG tag, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const BYTE*>(data);
  return {tag, std::vector<BYTE>(bytes, bytes + size)};
}

StoredProp makeString8(ULONG tag, const std::string& text) {
  StoredProp prop{tag, std::vector<BYTE>(text.begin(), text.end())};
  // The terminator is stored with the text, and fromStored requires it.
  prop.bytes.push_back(0);
  return prop;
}

StoredProp makeUnicode(ULONG tag, const std::u16string& text) { return {tag, utf16Bytes(text)}; }

std::wstring storedText(const StoredProp& prop) {
  if (PROP_TYPE(prop.tag) == PT_UNICODE) return utf::utf16ToWide(bytesToUtf16(prop.bytes));
  // Narrow text is read in the ANSI code page; bytes that cannot be converted give an empty
  // string.
  const auto wide = codePageToUtf16(CP_ACP, bytesToNarrow(prop.bytes));
  return wide ? utf::utf16ToWide(*wide) : std::wstring();
}

// Returns a copy of the property with exactly this tag, or else, for text, the one stored in the
// other width, converted and given the tag asked for. Other types are not converted. An exact
// match wins even if the other width comes earlier in the list.
std::optional<StoredProp> findProp(const StoredProps& props, ULONG tag) {
  for (const StoredProp& prop : props)
    if (prop.tag == tag) return prop;
  const ULONG type = PROP_TYPE(tag);
  if (type != PT_STRING8 && type != PT_UNICODE) return std::nullopt;
  const ULONG other = CHANGE_PROP_TYPE(tag, type == PT_STRING8 ? PT_UNICODE : PT_STRING8);
  for (const StoredProp& prop : props) {
    if (prop.tag != other) continue;
    const std::u16string text = utf::wideToUtf16(storedText(prop));
    if (type == PT_UNICODE) return makeUnicode(tag, text);
    return makeString8(tag, utf16ToCodePage(CP_ACP, text).value_or(std::string()));
  }
  return std::nullopt;
}

// Gives the stored bytes for a MAPI value and copies what it points to, so the result does not
// depend on the caller's memory. Null text, a null GUID, or null data with a size above zero gives
// MAPI_E_BAD_VALUE, and types without a case give MAPI_E_INVALID_TYPE.
HRESULT toStored(const SPropValue& value, StoredProp& stored) {
  stored.tag = value.ulPropTag;
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_LONG: stored = makeLong(value.ulPropTag, value.Value.l); return S_OK;
    case PT_I2:
      stored.bytes = {static_cast<BYTE>(value.Value.i), static_cast<BYTE>(static_cast<USHORT>(value.Value.i) >> 8)};
      return S_OK;
    // Nonzero values are stored as 1, in two bytes like PT_I2.
    case PT_BOOLEAN: stored.bytes = {static_cast<BYTE>(value.Value.b != 0 ? 1 : 0), 0}; return S_OK;
    case PT_I8:
    case PT_SYSTIME:
    case PT_CURRENCY:
    case PT_DOUBLE:
    case PT_APPTIME:
      stored.bytes.resize(8);
      // These types fill eight bytes of the union from its start, so one copy serves them all, in
      // the byte order of the machine.
      std::memcpy(stored.bytes.data(), &value.Value, 8);
      return S_OK;
    case PT_STRING8:
      if (value.Value.lpszA == nullptr) return MAPI_E_BAD_VALUE;
      stored = makeString8(value.ulPropTag, value.Value.lpszA);
      return S_OK;
    case PT_UNICODE:
      if (value.Value.lpszW == nullptr) return MAPI_E_BAD_VALUE;
      stored = makeUnicode(value.ulPropTag, value.Value.lpszW);
      return S_OK;
    case PT_BINARY:
      if (value.Value.bin.cb != 0 && value.Value.bin.lpb == nullptr) return MAPI_E_BAD_VALUE;
      stored = makeBinary(value.ulPropTag, value.Value.bin.lpb, value.Value.bin.cb);
      return S_OK;
    case PT_CLSID:
      if (value.Value.lpguid == nullptr) return MAPI_E_BAD_VALUE;
      stored = makeBinary(value.ulPropTag, value.Value.lpguid, sizeof(GUID));
      return S_OK;
    default: return MAPI_E_INVALID_TYPE;
  }
}

// Builds a MAPI value from stored bytes. Text, binary data and GUIDs get memory linked to parent,
// so freeing parent frees them too. A failure result means that memory could not be had; bad data
// is not a failure.
HRESULT fromStored(const StoredProp& stored, void* parent, SPropValue& value) {
  value = SPropValue{};
  value.ulPropTag = stored.tag;
  const std::vector<BYTE>& bytes = stored.bytes;
  // Damaged data becomes an error value with a successful result, so one bad property does not
  // cost the caller the others.
  const auto corrupt = [&] {
    value.ulPropTag = CHANGE_PROP_TYPE(stored.tag, PT_ERROR);
    value.Value.err = MAPI_E_CORRUPT_DATA;
    return S_OK;
  };
  const auto copy = [&](std::size_t size, void*& out) -> HRESULT {
    if (size > 0xFFFFFFFFu) return MAPI_E_TOO_BIG;
    // Empty data still gets one byte, so the pointer in the value is not null.
    return taskMemAllocateMore(static_cast<ULONG>(size == 0 ? 1 : size), parent, &out);
  };
  switch (PROP_TYPE(stored.tag)) {
    case PT_LONG:
      if (bytes.size() != 4) return corrupt();
      value.Value.ul = static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 |
                       static_cast<ULONG>(bytes[2]) << 16 | static_cast<ULONG>(bytes[3]) << 24;
      return S_OK;
    case PT_I2:
    case PT_BOOLEAN:
      if (bytes.size() != 2) return corrupt();
      // The 16-bit members of the union share their storage, so this also sets the PT_I2 value: FE
      // FF gives 0xFFFE, which reads as -2.
      value.Value.b = static_cast<USHORT>(bytes[0] | bytes[1] << 8);
      return S_OK;
    case PT_I8:
    case PT_SYSTIME:
    case PT_CURRENCY:
    case PT_DOUBLE:
    case PT_APPTIME:
      if (bytes.size() != 8) return corrupt();
      std::memcpy(&value.Value, bytes.data(), 8);
      return S_OK;
    case PT_STRING8: {
      // Callers read the text up to its terminator, so bytes without one must not be handed out.
      if (bytes.empty() || bytes.back() != 0) return corrupt();
      void* text = nullptr;
      if (const HRESULT hr = copy(bytes.size(), text); FAILED(hr)) return hr;
      std::memcpy(text, bytes.data(), bytes.size());
      value.Value.lpszA = static_cast<char*>(text);
      return S_OK;
    }
    case PT_UNICODE: {
      // UTF-16 needs whole units and a zero unit at the end. The size is tested first, because the
      // index of the second last byte would wrap around on shorter data.
      if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0)
        return corrupt();
      void* text = nullptr;
      if (const HRESULT hr = copy(bytes.size(), text); FAILED(hr)) return hr;
      auto* units = static_cast<char16_t*>(text);
      // Units are put together from low and high byte, matching utf16Bytes, so the stored form
      // does not depend on the machine's byte order.
      for (std::size_t i = 0; i < bytes.size() / 2; ++i)
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      value.Value.lpszW = units;
      return S_OK;
    }
    case PT_BINARY: {
      void* data = nullptr;
      if (const HRESULT hr = copy(bytes.size(), data); FAILED(hr)) return hr;
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      value.Value.bin.cb = static_cast<ULONG>(bytes.size());
      value.Value.bin.lpb = static_cast<BYTE*>(data);
      return S_OK;
    }
    case PT_CLSID: {
      // The caller reads a full GUID through the pointer, so another size is treated as corrupt.
      if (bytes.size() != sizeof(GUID)) return corrupt();
      void* data = nullptr;
      if (const HRESULT hr = copy(bytes.size(), data); FAILED(hr)) return hr;
      std::memcpy(data, bytes.data(), bytes.size());
      value.Value.lpguid = static_cast<GUID*>(data);
      return S_OK;
    }
    default: return corrupt();
  }
}

}  // namespace mapiProfiles
