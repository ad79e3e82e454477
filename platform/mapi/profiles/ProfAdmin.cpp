/*
 * Turns calls on the profile administration interface into operations on the profile store. The
 * supported methods check pointers and flags, let textArgument make a wide string of the name, and
 * hand that to a store function whose HRESULT goes back to the caller. The class adds no fields,
 * so the profile name is what links one call to the next. adminProfiles hands out the object, on a
 * thread where MAPI is initialised.
 */
#include "platform/mapi/profiles/ProfAdmin.h"

#include <new>

#include "platform/mapi/MapiInitialization.h"
#include "platform/mapi/profiles/MessageServices.h"
#include "platform/mapi/profiles/MsgServiceAdmin.h"
#include "platform/text/Utf.h"

namespace mapiProfiles {
namespace {

constexpr ULONG MAPI_DEFAULT_SERVICES = 0x00000001;
constexpr ULONG MAPI_DIALOG = 0x00000008;
constexpr ULONG kNameFlags = MAPI_UNICODE;
// Flags outside the mask are refused before the store is touched: 0x9 passes here, while 0x2 gives
// MAPI_E_UNKNOWN_FLAGS.
constexpr ULONG kCreateFlags = MAPI_UNICODE | MAPI_DEFAULT_SERVICES | MAPI_DIALOG;

}  // namespace

HRESULT ProfAdmin::GetProfileTable(ULONG, LPMAPITABLE* table) {
  if (table != nullptr) *table = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT ProfAdmin::CreateProfile(LPTSTR profileName, LPTSTR, ULONG_PTR, ULONG flags) {
  if (profileName == nullptr) return E_INVALIDARG;
  if (flags & ~kCreateFlags) return MAPI_E_UNKNOWN_FLAGS;
  const std::wstring name = textArgument(profileName, flags);
  if (const HRESULT hr = createProfile(name); FAILED(hr)) return hr;
  // createProfile refuses a name that exists, so this rollback can remove just the profile made a
  // moment ago, never an older one.
  if (const HRESULT hr = initialiseProfile(name); FAILED(hr)) {
    deleteProfile(name);
    return hr;
  }
  return S_OK;
}

HRESULT ProfAdmin::DeleteProfile(LPTSTR profileName, ULONG flags) {
  if (profileName == nullptr) return E_INVALIDARG;
  if (flags & ~kNameFlags) return MAPI_E_UNKNOWN_FLAGS;
  return deleteProfile(textArgument(profileName, flags));
}

HRESULT ProfAdmin::ChangeProfilePassword(LPTSTR, LPTSTR, LPTSTR, ULONG) { return MAPI_E_NO_SUPPORT; }

HRESULT ProfAdmin::CopyProfile(LPTSTR, LPTSTR, LPTSTR, ULONG_PTR, ULONG) { return MAPI_E_NO_SUPPORT; }

HRESULT ProfAdmin::RenameProfile(LPTSTR oldProfileName, LPTSTR, LPTSTR newProfileName, ULONG_PTR, ULONG flags) {
  if (oldProfileName == nullptr || newProfileName == nullptr) return E_INVALIDARG;
  if (flags & ~(kNameFlags | MAPI_DIALOG)) return MAPI_E_UNKNOWN_FLAGS;
  const std::wstring to = textArgument(newProfileName, flags);
  if (const HRESULT hr = renameProfile(textArgument(oldProfileName, flags), to); FAILED(hr)) return hr;
  // The store copies section values unchanged, so the name kept inside the profile has to be
  // written again after the key has its new name.
  return writeProps(to, profileSectionKey(), {makeUnicode(PR_PROFILE_NAME_W, utf::wideToUtf16(to))});
}

HRESULT ProfAdmin::SetDefaultProfile(LPTSTR profileName, ULONG flags) {
  if (flags & ~kNameFlags) return MAPI_E_UNKNOWN_FLAGS;
  return setDefaultProfile(textArgument(profileName, flags));
}

HRESULT ProfAdmin::AdminServices(LPTSTR profileName, LPTSTR, ULONG_PTR, ULONG flags, IMsgServiceAdmin** serviceAdmin) {
  if (profileName == nullptr || serviceAdmin == nullptr) return E_INVALIDARG;
  *serviceAdmin = nullptr;
  if (flags & ~(kNameFlags | MAPI_DIALOG)) return MAPI_E_UNKNOWN_FLAGS;
  const std::wstring name = textArgument(profileName, flags);
  // The service administration is built from the name alone, so an unknown profile is caught here.
  if (!profileExists(name)) return MAPI_E_NOT_FOUND;
  *serviceAdmin = new MsgServiceAdmin(name);
  return S_OK;
}

HRESULT adminProfiles(ULONG flags, LPPROFADMIN* profAdmin) noexcept {
  if (profAdmin == nullptr) return E_INVALIDARG;
  *profAdmin = nullptr;
  if (flags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
  if (mapiInit::initializationsOnThisThread() == 0) return MAPI_E_NOT_INITIALIZED;
  *profAdmin = new (std::nothrow) ProfAdmin();
  // The nothrow allocation gives null on failure, which this noexcept function can report as a
  // result.
  return *profAdmin != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace mapiProfiles
