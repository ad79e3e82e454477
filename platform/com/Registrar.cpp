/*
 * Writes a script of registry entries below a root key, or takes them out again. Both directions
 * open the root, expand the placeholders in each entry and stop at the first failure, returned as
 * an HRESULT; entries handled before it are not rolled back. Registering runs through the script
 * forwards and unregistering backwards, where a key or value that is already missing counts as
 * removed.
 */
#include "platform/com/Registrar.h"

#include <new>

#include "platform/hresults.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

// The root key opened (or, for writing, created) for the script's work.
class RootKey {
 public:
  // An empty path means the predefined key itself, which is used as it is and not closed.
  // Otherwise a key is opened or created, and the destructor closes it if that succeeded.
  RootKey(bool perUser, bool create) {
    const RegistrarRoot root = registrarRoot(perUser);
    if (root.path[0] == L'\0') {
      key_ = root.key;
      status_ = ERROR_SUCCESS;
      owned_ = false;
    } else if (create) {
      status_ = RegCreateKeyExW(root.key, root.path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                &key_, nullptr);
    } else {
      status_ = RegOpenKeyExW(root.key, root.path, 0, KEY_ALL_ACCESS, &key_);
    }
  }
  ~RootKey() {
    if (owned_ && status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  RootKey(const RootKey&) = delete;
  RootKey& operator=(const RootKey&) = delete;

  HKEY key() const noexcept { return key_; }
  LSTATUS status() const noexcept { return status_; }

 private:
  HKEY key_ = nullptr;
  LSTATUS status_ = ERROR_FILE_NOT_FOUND;
  bool owned_ = true;
};

LSTATUS setString(HKEY root, const std::wstring& keyPath, const wchar_t* name, const std::wstring& data) {
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExW(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The data is stored as UTF-16 whatever the width of wchar_t, and its size is in bytes with the
  // terminator: "abc" gives (3 + 1) * 2 = 8.
  const std::u16string units = utf::wideToUtf16(data);
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(units.c_str()),
                          static_cast<DWORD>((units.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return status;
}

LSTATUS createKey(HKEY root, const std::wstring& keyPath) {
  HKEY key = nullptr;
  const LSTATUS status =
      RegCreateKeyExW(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  return status;
}

bool isMissing(LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

LSTATUS deleteValue(HKEY root, const std::wstring& keyPath, const wchar_t* name) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_WRITE, &key);
  // A missing key means that the value is gone too, which is the result wanted.
  if (status != ERROR_SUCCESS) return isMissing(status) ? ERROR_SUCCESS : status;
  status = RegDeleteValueW(key, name);
  RegCloseKey(key);
  return isMissing(status) ? ERROR_SUCCESS : status;
}

// The callers are noexcept, so running out of memory while building strings has to become a result
// here; any other exception would end the process.
template <class Work>
HRESULT guarded(Work work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

RegistrarRoot registrarRoot(bool perUser) noexcept {
  return perUser ? RegistrarRoot{HKEY_CURRENT_USER, L"Software\\Classes"} : RegistrarRoot{HKEY_CLASSES_ROOT, L""};
}

// Replaces each %NAME% and turns %% into a single percent sign: with X mapped to 1, "a%X%b%%"
// becomes "a1b%". Inserted text is not expanded again. An unknown name or a percent sign without a
// partner gives false, with `out` holding the part done so far.
bool expandRegistrarText(const std::wstring& text, const RegistrarReplacements& replacements, std::wstring& out) {
  out.clear();
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != L'%') {
      out += text[at++];
      continue;
    }
    const std::size_t end = text.find(L'%', at + 1);
    if (end == std::wstring::npos) return false;
    if (end == at + 1) {
      out += L'%';
    } else {
      const auto found = replacements.find(text.substr(at + 1, end - at - 1));
      if (found == replacements.end()) return false;
      out += found->second;
    }
    // Continues after the closing percent sign, so that it is not taken for the start of another
    // name.
    at = end + 1;
  }
  return true;
}

HRESULT registerScript(RegistrarScript script, const RegistrarReplacements& replacements, bool perUser) noexcept {
  return guarded([&]() -> HRESULT {
    const RootKey root(perUser, true);
    if (root.status() != ERROR_SUCCESS) return HRESULT_FROM_WIN32(root.status());
    for (const RegistrarEntry& entry : script) {
      std::wstring key, data;
      if (!expandRegistrarText(entry.key, replacements, key)) return E_INVALIDARG;
      if (entry.data != nullptr && !expandRegistrarText(entry.data, replacements, data)) return E_INVALIDARG;
      LSTATUS status = ERROR_SUCCESS;
      // A named value without data is written as an empty string, since `data` starts out empty
      // for each entry.
      if (entry.valueName != nullptr) {
        status = setString(root.key(), key, entry.valueName, data);
      } else {
        // The old tree goes before the key is made again, so subkeys and values of an earlier
        // registration do not survive. On a first registration there is no tree, and that is no
        // error.
        if (entry.rule == RegistrarRule::ForceRemove) {
          status = RegDeleteTreeW(root.key(), key.c_str());
          if (isMissing(status)) status = ERROR_SUCCESS;
        }
        if (status == ERROR_SUCCESS)
          status = entry.data != nullptr ? setString(root.key(), key, nullptr, data) : createKey(root.key(), key);
      }
      if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
  });
}

HRESULT unregisterScript(RegistrarScript script, const RegistrarReplacements& replacements, bool perUser) noexcept {
  return guarded([&]() -> HRESULT {
    const RootKey root(perUser, false);
    // Without the root there is nothing to remove, and it is not created just for that.
    if (isMissing(root.status())) return S_OK;
    if (root.status() != ERROR_SUCCESS) return HRESULT_FROM_WIN32(root.status());
    // Backwards, so that values and subkeys listed after their parent key are removed before it.
    for (auto entry = script.rbegin(); entry != script.rend(); ++entry) {
      std::wstring key;
      if (!expandRegistrarText(entry->key, replacements, key)) return E_INVALIDARG;
      LSTATUS status = ERROR_SUCCESS;
      // Tested before the rule, so a named value is deleted even when its entry says NoRemove; for
      // a key entry, NoRemove leaves the key and its default value in place.
      if (entry->valueName != nullptr) {
        status = deleteValue(root.key(), key, entry->valueName);
      } else if (entry->rule != RegistrarRule::NoRemove) {
        // Takes the whole tree, including subkeys that the script does not list.
        status = RegDeleteTreeW(root.key(), key.c_str());
        if (isMissing(status)) status = ERROR_SUCCESS;
      }
      if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
  });
}
