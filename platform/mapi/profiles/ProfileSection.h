#pragma once
// One section of a profile as a property object. Writes go to the store at once
// (SaveChanges has nothing left to do); a section opened for reading refuses them.

#include <string>

#include "platform/mapi/profiles/MapiObject.h"
#include "platform/mapi/profiles/ProfileStore.h"

namespace mapiProfiles {

class ProfileSection final : public MapiObject<IProfSect, IMAPIProp> {
 public:
  // section: its key below the profile's key.
  ProfileSection(std::wstring profile, std::wstring section, bool writable);

  HRESULT SaveChanges(ULONG flags) override;
  // Null tags give every property. Missing ones come back as PT_ERROR values with
  // MAPI_E_NOT_FOUND and the result MAPI_W_ERRORS_RETURNED; with MAPI_UNICODE a
  // PT_UNSPECIFIED tag gives UTF-16 text, without it narrow text.
  HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override;
  HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) override;
  HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG interfaceOptions, ULONG flags, IUnknown** out) override;
  HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override;
  HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override;
  HRESULT CopyTo(ULONG excludeCount, const IID* excludeInterfaces, LPSPropTagArray excludeProps, ULONG_PTR uiParam,
                 IMAPIProgress* progress, const IID* iid, void* destination, ULONG flags,
                 LPSPropProblemArray* problems) override;
  HRESULT CopyProps(LPSPropTagArray include, ULONG_PTR uiParam, IMAPIProgress* progress, const IID* iid,
                    void* destination, ULONG flags, LPSPropProblemArray* problems) override;
  HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID propSet, ULONG flags, ULONG* count,
                          LPMAPINAMEID** names) override;
  HRESULT GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) override;

 private:
  const std::wstring profile_;
  const std::wstring section_;
  const bool writable_;
};

// The values of a row or section in MAPI memory: one MAPIAllocateBuffer block (the
// texts linked to it) with a value per tag, missing ones as PT_ERROR/MAPI_E_NOT_FOUND.
// missing counts those.
HRESULT makeValues(const StoredProps& props, const std::vector<ULONG>& tags, ULONG flags, LPSPropValue* values,
                   ULONG& missing);

}  // namespace mapiProfiles
