/*
 * Implements the service administration of one profile as a thin layer over the message service
 * functions. Each method checks pointers and flags, brings text and property values into the
 * stored form and passes them on with the profile name. Failures of creating, deleting and
 * configuring go through fail, which keeps the text for a later GetLastError with the same result.
 * Operations without support return MAPI_E_NO_SUPPORT.
 */
#include "platform/mapi/profiles/MsgServiceAdmin.h"

#include "platform/mapi/MapiEntryPoints.h"
#include "platform/mapi/profiles/MessageServices.h"
#include "platform/mapi/profiles/ProfileSection.h"
#include "platform/mapi/profiles/RowTable.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace mapiProfiles {
namespace {

// The UI flags are accepted so that callers passing them are not refused, but no method here acts
// on them.
constexpr ULONG SERVICE_UI_ALWAYS = 0x00000002;
constexpr ULONG SERVICE_UI_ALLOWED = 0x00000010;
constexpr ULONG MSG_SERVICE_UI_READ_ONLY = 0x00000008;

// The service name as ANSI bytes, whichever width it came in.
std::string narrowArgument(const void* text, ULONG flags) {
  if (text == nullptr) return {};
  if (!(flags & MAPI_UNICODE)) return static_cast<const char*>(text);
  return utf16ToCodePage(CP_ACP, static_cast<const char16_t*>(text)).value_or(std::string());
}

}  // namespace

MsgServiceAdmin::MsgServiceAdmin(std::wstring profile) : profile_(std::move(profile)) {}

HRESULT MsgServiceAdmin::GetMsgServiceTable(ULONG flags, LPMAPITABLE* table) {
  if (table == nullptr) return E_INVALIDARG;
  if (flags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
  *table = nullptr;
  std::vector<MAPIUID> services;
  if (const HRESULT hr = listServices(profile_, services); FAILED(hr)) return hr;
  std::vector<StoredProps> rows;
  for (const MAPIUID& uid : services) {
    StoredProps props;
    // A listed service whose section cannot be read is left out, so the table may have fewer rows
    // than the profile has services.
    if (SUCCEEDED(readSection(profile_, uidKeyName(uid), props))) rows.push_back(std::move(props));
  }
  *table = new RowTable(std::move(rows));
  return S_OK;
}

// The window handle is ignored. A null displayName becomes an empty text, for which createService
// uses the upper-case service name.
HRESULT MsgServiceAdmin::CreateMsgService(LPTSTR service, LPTSTR displayName, ULONG_PTR, ULONG flags) {
  if (service == nullptr) return E_INVALIDARG;
  if (flags & ~(MAPI_UNICODE | SERVICE_UI_ALWAYS | SERVICE_UI_ALLOWED)) return MAPI_E_UNKNOWN_FLAGS;
  const ServiceResult result =
      createService(profile_, narrowArgument(service, flags), narrowArgument(displayName, flags));
  // A success does not pass through fail, so the error kept from an earlier call remains.
  return FAILED(result.hr) ? fail(result.hr, result.text) : result.hr;
}

HRESULT MsgServiceAdmin::DeleteMsgService(LPMAPIUID uid) {
  if (uid == nullptr) return E_INVALIDARG;
  const ServiceResult result = deleteService(profile_, *uid);
  return FAILED(result.hr) ? fail(result.hr, result.text) : result.hr;
}

HRESULT MsgServiceAdmin::CopyMsgService(LPMAPIUID, LPTSTR, const IID*, const IID*, void*, ULONG_PTR, ULONG) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT MsgServiceAdmin::RenameMsgService(LPMAPIUID, ULONG, LPTSTR) { return MAPI_E_NO_SUPPORT; }

HRESULT MsgServiceAdmin::ConfigureMsgService(LPMAPIUID uid, ULONG_PTR, ULONG flags, ULONG count, LPSPropValue values) {
  if (uid == nullptr || (count != 0 && values == nullptr)) return E_INVALIDARG;
  if (flags & ~(MAPI_UNICODE | SERVICE_UI_ALWAYS | SERVICE_UI_ALLOWED | MSG_SERVICE_UI_READ_ONLY))
    return MAPI_E_UNKNOWN_FLAGS;
  // All values are converted before anything is stored: if the third of three is refused, the
  // first two have not been written either.
  StoredProps props(count);
  for (ULONG i = 0; i < count; ++i)
    if (const HRESULT hr = toStored(values[i], props[i]); FAILED(hr)) return hr;
  const ServiceResult result = configureService(profile_, *uid, props);
  return FAILED(result.hr) ? fail(result.hr, result.text) : result.hr;
}

HRESULT MsgServiceAdmin::OpenProfileSection(LPMAPIUID uid, const IID* iid, ULONG flags, LPPROFSECT* section) {
  if (uid == nullptr || section == nullptr) return E_INVALIDARG;
  *section = nullptr;
  if (flags & ~(MAPI_MODIFY | MAPI_FORCE_ACCESS | MAPI_DEFERRED_ERRORS | MAPI_UNICODE)) return MAPI_E_UNKNOWN_FLAGS;
  // A null iid is accepted, and each permitted interface gets the same ProfileSection object.
  if (iid != nullptr && *iid != IID_IProfSect && *iid != IID_IMAPIProp && *iid != IID_IUnknown) return E_NOINTERFACE;
  if (!profileExists(profile_)) return MAPI_E_NOT_FOUND;
  // Sections of services and their providers need MAPI_FORCE_ACCESS. That flag also makes the
  // section writable below, even without MAPI_MODIFY.
  if (!(flags & MAPI_FORCE_ACCESS) && isServiceOwnedSection(profile_, *uid)) return E_ACCESSDENIED;
  *section = new ProfileSection(profile_, uidKeyName(*uid), (flags & (MAPI_MODIFY | MAPI_FORCE_ACCESS)) != 0);
  return S_OK;
}

HRESULT MsgServiceAdmin::MsgServiceTransportOrder(ULONG, LPMAPIUID, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT MsgServiceAdmin::AdminProviders(LPMAPIUID, ULONG, IProviderAdmin** providerAdmin) {
  // Clears the output, so a caller that ignores the result does not use an old pointer.
  if (providerAdmin != nullptr) *providerAdmin = nullptr;
  return MAPI_E_NO_SUPPORT;
}
HRESULT MsgServiceAdmin::SetPrimaryIdentity(LPMAPIUID, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT MsgServiceAdmin::GetProviderTable(ULONG, LPMAPITABLE* table) {
  if (table != nullptr) *table = nullptr;
  return MAPI_E_NO_SUPPORT;
}

}  // namespace mapiProfiles
