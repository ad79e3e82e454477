#pragma once
// The message-service administration of one profile (see MessageServices.h for what
// the services do). Text arguments are narrow ANSI text unless MAPI_UNICODE is given.

#include <string>

#include "platform/mapi/profiles/MapiObject.h"

namespace mapiProfiles {

class MsgServiceAdmin final : public MapiObject<IMsgServiceAdmin> {
 public:
  explicit MsgServiceAdmin(std::wstring profile);

  // The services in order of creation, with every property of their sections.
  HRESULT GetMsgServiceTable(ULONG flags, LPMAPITABLE* table) override;
  HRESULT CreateMsgService(LPTSTR service, LPTSTR displayName, ULONG_PTR uiParam, ULONG flags) override;
  HRESULT DeleteMsgService(LPMAPIUID uid) override;
  HRESULT CopyMsgService(LPMAPIUID uid, LPTSTR displayName, const IID* interfaceToCopy, const IID* interfaceDestination,
                         void* destinationService, ULONG_PTR uiParam, ULONG flags) override;
  HRESULT RenameMsgService(LPMAPIUID uid, ULONG flags, LPTSTR displayName) override;
  // A refused configuration leaves its text for GetLastError.
  HRESULT ConfigureMsgService(LPMAPIUID uid, ULONG_PTR uiParam, ULONG flags, ULONG count, LPSPropValue values) override;
  // A section that belongs to a service needs MAPI_FORCE_ACCESS (else E_ACCESSDENIED);
  // MAPI_MODIFY or MAPI_FORCE_ACCESS make the section writable. A section that does not
  // exist yet opens empty and is made by its first write.
  HRESULT OpenProfileSection(LPMAPIUID uid, const IID* iid, ULONG flags, LPPROFSECT* section) override;
  HRESULT MsgServiceTransportOrder(ULONG count, LPMAPIUID uids, ULONG flags) override;
  HRESULT AdminProviders(LPMAPIUID uid, ULONG flags, IProviderAdmin** providerAdmin) override;
  HRESULT SetPrimaryIdentity(LPMAPIUID uid, ULONG flags) override;
  HRESULT GetProviderTable(ULONG flags, LPMAPITABLE* table) override;

 private:
  const std::wstring profile_;
};

}  // namespace mapiProfiles
