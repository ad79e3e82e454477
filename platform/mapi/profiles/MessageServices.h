#pragma once
// The message services the substitute knows, doing what their providers do when a
// service is created and configured:
// - "TALVOMBF", the product's store: a service section with the service number
//   (0x67260003, 0 for the profile's first such service) and PR_STORE_PROVIDERS naming
//   its one store provider, whose section holds the data key (0x6708001F: the profile's
//   name, which must be a plain folder name). Its configuration goes into the product's
//   section of the profile ("95e4783807057d44ae842880c947f009", then "%08u" of the
//   number when it is not 0); a host that is no host name (empty, or holding a blank or
//   a control character) is refused with MAPI_E_EXTENDED_ERROR and a text.
// - "CONTAB", an address book: a service section with PR_AB_PROVIDERS and no store.
// Every service section holds PR_SERVICE_UID, PR_SERVICE_NAME_A and PR_DISPLAY_NAME_A;
// the profile's own section lists the services in order of creation (PR_SERVICES).

#include <string>
#include <vector>

#include "platform/mapi/profiles/ProfileStore.h"

namespace mapiProfiles {

inline constexpr ULONG kServiceNumberTag = 0x67260003;
inline constexpr ULONG kDataKeyTag = 0x6708001F;
inline constexpr ULONG kHostTag = 0x660C001E;

// The key of the profile's own section and of the product's section.
std::wstring profileSectionKey();
std::wstring productSectionKey(ULONG serviceNumber);

// A failure with the provider's text for GetLastError (empty when there is none).
struct ServiceResult {
  HRESULT hr = S_OK;
  std::wstring text;
};

// Makes the profile's own section (its name and an empty service list).
HRESULT initialiseProfile(const std::wstring& profile);
// The service UIDs of the profile in order.
HRESULT listServices(const std::wstring& profile, std::vector<MAPIUID>& services);

// MAPI_E_NOT_FOUND for a service name the substitute does not know.
ServiceResult createService(const std::wstring& profile, const std::string& service, const std::string& displayName);
ServiceResult configureService(const std::wstring& profile, const MAPIUID& service, const StoredProps& props);
ServiceResult deleteService(const std::wstring& profile, const MAPIUID& service);

// Whether the section belongs to a service (its own section or one of its providers'),
// which callers open only with MAPI_FORCE_ACCESS.
bool isServiceOwnedSection(const std::wstring& profile, const MAPIUID& section);

}  // namespace mapiProfiles
