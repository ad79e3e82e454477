#pragma once
// The registration of the backend: its identifiers and its two registration scripts,
// the application (AppID) and the class AppServer with its ProgIDs and LocalServer32,
// the program's path.

#include <string>

#include "platform/com/Registrar.h"

namespace dbServerRegistration {

inline constexpr const wchar_t* kAppId = L"{B2AA9516-5C35-4CF9-A44A-FA6A7ABC30EE}";
inline constexpr const wchar_t* kClassId = L"{0F1BE71C-DFE7-41B1-8D52-C76A054D1EAE}";
inline constexpr const wchar_t* kClassName = L"VeskBackend AppServer Class";
inline constexpr const wchar_t* kProgId = L"VeskBackend.AppServer.1";
inline constexpr const wchar_t* kVersionIndependentProgId = L"VeskBackend.AppServer";

// Script 101: the application.
RegistrarScript appIdScript() noexcept;
// Script 102: the class.
RegistrarScript classScript() noexcept;

// APPID, APPCLASSIID, APPCLASSNAME, MODULE (the path in double quotes, kept as it is:
// the table is not a script, so it needs no escaping) and MODULE_RAW (the path as it is), for both scripts.
RegistrarReplacements replacements(const std::wstring& modulePath);

// Registers the application, then the class; removal goes the other way. The first
// failure is returned and nothing is undone.
HRESULT registerServer(const std::wstring& modulePath, bool perUser) noexcept;
HRESULT unregisterServer(const std::wstring& modulePath, bool perUser) noexcept;

}  // namespace dbServerRegistration
