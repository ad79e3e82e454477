/*
 * Writes and removes the registry entries through which COM finds and starts the conversion
 * server. Two constant tables hold the keys and values, with names between percent signs as
 * placeholders, and each run pairs a table with the list of texts that fill them. Building those
 * lists allocates memory, so both noexcept entry points turn std::bad_alloc into a result code.
 */
#include "rtfwrapper/RtfWrapperRegistration.h"

#include <array>
#include <new>

#include "platform/hresults.h"

namespace rtfWrapperRegistration {
namespace {

// An entry is a key, a value name and its text. A null name stands for the key's default value,
// and a null text writes no value. NoRemove keeps the shared parent key when the server is
// unregistered.
constexpr std::array kAppIdScript{
    RegistrarEntry{L"AppID", nullptr, nullptr, RegistrarRule::NoRemove},
    RegistrarEntry{L"AppID\\%APPID%", nullptr, kProgramName},
    RegistrarEntry{L"AppID\\VeskRtfWrapper.EXE", nullptr, nullptr},
    RegistrarEntry{L"AppID\\VeskRtfWrapper.EXE", L"AppID", L"%APPID%"},
};

// ForceRemove clears the whole class key before it is written, so the entries for its subkeys and
// its AppID value must stay behind that line or they would be wiped.
constexpr std::array kClassScript{
    RegistrarEntry{L"RtfWrapper.RtfWrapper.1", nullptr, L"%APPCLASSNAME%"},
    RegistrarEntry{L"RtfWrapper.RtfWrapper.1\\CLSID", nullptr, L"%APPCLASSIID%"},
    RegistrarEntry{L"RtfWrapper.RtfWrapper", nullptr, L"%APPCLASSNAME%"},
    RegistrarEntry{L"RtfWrapper.RtfWrapper\\CLSID", nullptr, L"%APPCLASSIID%"},
    RegistrarEntry{L"RtfWrapper.RtfWrapper\\CurVer", nullptr, L"RtfWrapper.RtfWrapper.1"},
    RegistrarEntry{L"CLSID", nullptr, nullptr, RegistrarRule::NoRemove},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%", nullptr, L"%APPCLASSNAME%", RegistrarRule::ForceRemove},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%\\ProgID", nullptr, L"RtfWrapper.RtfWrapper.1"},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%\\VersionIndependentProgID", nullptr, L"RtfWrapper.RtfWrapper"},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%\\LocalServer32", nullptr, L"%MODULE%"},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%", L"AppID", L"%APPID%"},
};

}  // namespace

RegistrarScript appIdScript() noexcept { return kAppIdScript; }
RegistrarScript classScript() noexcept { return kClassScript; }

RegistrarReplacements appIdReplacements() { return {{L"APPID", kAppId}}; }

// APPID is needed here as well, because the class key names its application.
RegistrarReplacements classReplacements(const std::wstring& modulePath) {
  return {{L"APPID", kAppId}, {L"APPCLASSIID", kClassId}, {L"APPCLASSNAME", kClassName}, {L"MODULE", modulePath}};
}

HRESULT registerServer(const std::wstring& modulePath, bool perUser) noexcept {
  try {
    const HRESULT hr = registerScript(appIdScript(), appIdReplacements(), perUser);
    // Stopping here keeps the class from being registered with an AppID that was not written.
    if (FAILED(hr)) return hr;
    return registerScript(classScript(), classReplacements(modulePath), perUser);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT unregisterServer(const std::wstring& modulePath, bool perUser) noexcept {
  try {
    const HRESULT hr = unregisterScript(classScript(), classReplacements(modulePath), perUser);
    // After a failure the application's entries are left in place, so a class that may remain
    // still finds them.
    if (FAILED(hr)) return hr;
    return unregisterScript(appIdScript(), appIdReplacements(), perUser);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace rtfWrapperRegistration
