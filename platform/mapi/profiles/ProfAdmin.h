#pragma once
// The profile administration of the substitute (MAPIAdminProfiles). Profile names are
// narrow ANSI text unless MAPI_UNICODE is given; passwords are not kept (profiles
// have none).

#include "platform/mapi/profiles/MapiObject.h"

namespace mapiProfiles {

class ProfAdmin final : public MapiObject<IProfAdmin> {
 public:
  HRESULT GetProfileTable(ULONG flags, LPMAPITABLE* table) override;
  // E_ACCESSDENIED when a profile of that name exists; E_INVALIDARG for a name no
  // profile can have (empty, over 64 characters, a "\" or a control character in it).
  HRESULT CreateProfile(LPTSTR profileName, LPTSTR password, ULONG_PTR uiParam, ULONG flags) override;
  // MAPI_E_NOT_FOUND for an unknown profile.
  HRESULT DeleteProfile(LPTSTR profileName, ULONG flags) override;
  HRESULT ChangeProfilePassword(LPTSTR profileName, LPTSTR oldPassword, LPTSTR newPassword, ULONG flags) override;
  HRESULT CopyProfile(LPTSTR oldProfileName, LPTSTR oldPassword, LPTSTR newProfileName, ULONG_PTR uiParam,
                      ULONG flags) override;
  // The profile and all its sections under the new name (E_ACCESSDENIED when that
  // exists); the default profile stays the default.
  HRESULT RenameProfile(LPTSTR oldProfileName, LPTSTR oldPassword, LPTSTR newProfileName, ULONG_PTR uiParam,
                        ULONG flags) override;
  // A null name leaves no default profile.
  HRESULT SetDefaultProfile(LPTSTR profileName, ULONG flags) override;
  // MAPI_E_NOT_FOUND for an unknown profile.
  HRESULT AdminServices(LPTSTR profileName, LPTSTR password, ULONG_PTR uiParam, ULONG flags,
                        IMsgServiceAdmin** serviceAdmin) override;
};

// MAPIAdminProfiles: flags 0 or MAPI_UNICODE; MAPI must be initialised on this thread.
HRESULT adminProfiles(ULONG flags, LPPROFADMIN* profAdmin) noexcept;

}  // namespace mapiProfiles
