#pragma once
// The registration of the RTF conversion server: its identifiers and its two
// registration scripts, the application (AppID) and the class with its ProgIDs and
// LocalServer32, the program's path.

#include <string>

#include "platform/com/Registrar.h"

namespace rtfWrapperRegistration {

inline constexpr const wchar_t* kAppId = L"{61C906D0-1201-4455-9557-D847DDCDD7DF}";
inline constexpr const wchar_t* kClassId = L"{80100108-7CE8-4DC9-8CB6-4C0FA97C50F5}";
inline constexpr const wchar_t* kClassName = L"VeskBackend RtfWrapper Class";
inline constexpr const wchar_t* kProgId = L"RtfWrapper.RtfWrapper.1";
inline constexpr const wchar_t* kVersionIndependentProgId = L"RtfWrapper.RtfWrapper";
// The program's name (string resource 100).
inline constexpr const wchar_t* kProgramName = L"RtfWrapper";

// Script 101: the application.
RegistrarScript appIdScript() noexcept;
// Script 103: the class.
RegistrarScript classScript() noexcept;

// APPID alone, for the application's script.
RegistrarReplacements appIdReplacements();
// APPID, APPCLASSIID, APPCLASSNAME and MODULE (modulePath).
RegistrarReplacements classReplacements(const std::wstring& modulePath);

// Registers the application, then the class; removal goes the other way. The first
// failure is returned.
HRESULT registerServer(const std::wstring& modulePath, bool perUser) noexcept;
HRESULT unregisterServer(const std::wstring& modulePath, bool perUser) noexcept;

}  // namespace rtfWrapperRegistration
