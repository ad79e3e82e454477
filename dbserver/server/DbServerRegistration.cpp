/*
 * Holds two constant tables of registry entries, one for the application and one for its COM
 * class, and writes or removes them. The tables carry placeholders such as %APPID%, for which
 * replacements() supplies the values on each call. Registering and unregistering run both tables
 * in opposite orders, since the class entries refer to the application's.
 */
#include "dbserver/server/DbServerRegistration.h"

#include <array>
#include <new>

#include "platform/hresults.h"

namespace dbServerRegistration {
namespace {

// The AppID root is shared with every other COM application on the machine, hence NoRemove on it
// and not on the backend's own keys below.
constexpr std::array kAppIdScript{
    RegistrarEntry{L"AppID", nullptr, nullptr, RegistrarRule::NoRemove},
    RegistrarEntry{L"AppID\\%APPID%", nullptr, L"VeskBackend"},
    RegistrarEntry{L"AppID\\VeskBackend.EXE", nullptr, nullptr},
    RegistrarEntry{L"AppID\\VeskBackend.EXE", L"AppID", L"%APPID%"},
};

// The versioned ProgID is spelled out in several entries here and again in kProgId, so a new
// version has to change them together. CurVer leads from the version-independent name to it.
constexpr std::array kClassScript{
    RegistrarEntry{L"VeskBackend.AppServer.1", nullptr, L"%APPCLASSNAME%"},
    RegistrarEntry{L"VeskBackend.AppServer.1\\CLSID", nullptr, L"%APPCLASSIID%"},
    RegistrarEntry{L"VeskBackend.AppServer", nullptr, L"%APPCLASSNAME%"},
    RegistrarEntry{L"VeskBackend.AppServer\\CLSID", nullptr, L"%APPCLASSIID%"},
    RegistrarEntry{L"VeskBackend.AppServer\\CurVer", nullptr, L"VeskBackend.AppServer.1"},
    RegistrarEntry{L"CLSID", nullptr, nullptr, RegistrarRule::NoRemove},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%", nullptr, L"%APPCLASSNAME%", RegistrarRule::ForceRemove},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%\\ProgID", nullptr, L"VeskBackend.AppServer.1"},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%\\VersionIndependentProgID", nullptr, L"VeskBackend.AppServer"},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%\\LocalServer32", nullptr, L"%MODULE%"},
    RegistrarEntry{L"CLSID\\%APPCLASSIID%", L"AppID", L"%APPID%"},
};

}  // namespace

RegistrarScript appIdScript() noexcept { return kAppIdScript; }
RegistrarScript classScript() noexcept { return kClassScript; }

// LocalServer32 is a command line, so a path with spaces needs the quotes: C:\My Apps\a.exe goes
// in as "C:\My Apps\a.exe".
RegistrarReplacements replacements(const std::wstring& modulePath) {
  // A registrar script would double the single quotes of the path and read them back as
  // one; the table is not parsed, so the path goes in as it is.
  const std::wstring quoted = L"\"" + modulePath + L"\"";
  return {{L"APPID", kAppId},
          {L"APPCLASSIID", kClassId},
          {L"APPCLASSNAME", kClassName},
          {L"MODULE", quoted},
          {L"MODULE_RAW", modulePath}};
}

HRESULT registerServer(const std::wstring& modulePath, bool perUser) noexcept {
  try {
    const RegistrarReplacements values = replacements(modulePath);
    const HRESULT hr = registerScript(appIdScript(), values, perUser);
    if (FAILED(hr)) return hr;
    return registerScript(classScript(), values, perUser);
  } catch (const std::bad_alloc&) {
    // Building the strings can throw, and an exception leaving a noexcept function would end the
    // process.
    return E_OUTOFMEMORY;
  }
}

HRESULT unregisterServer(const std::wstring& modulePath, bool perUser) noexcept {
  try {
    const RegistrarReplacements values = replacements(modulePath);
    const HRESULT hr = unregisterScript(classScript(), values, perUser);
    // If the class cannot be removed, the application stays too, so the class's AppID value still
    // has its target.
    if (FAILED(hr)) return hr;
    return unregisterScript(appIdScript(), values, perUser);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace dbServerRegistration
