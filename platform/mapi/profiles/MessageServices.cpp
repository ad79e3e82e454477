/*
 * Keeps a profile's message services as property sections in the profile store. Each service has
 * its own section under its UID, a provider section under a second UID, and an entry in the
 * PR_SERVICES list of the profile's section. Creating a service writes the sections first and the
 * list last, while deleting one shortens the list first, so an interrupted change tends to leave
 * an unlisted section and not a listed UID without one. A store's configuration goes to a separate
 * product section, which the service number selects.
 */
#include "platform/mapi/profiles/MessageServices.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace mapiProfiles {
namespace {

constexpr const char* kStoreService = "TALVOMBF";
constexpr const char* kAddressBookService = "CONTAB";
constexpr const wchar_t* kProfileSection = L"13dbb0c8aa05101a9bb000aa002fc45a";
constexpr const wchar_t* kProductSection = L"95e4783807057d44ae842880c947f009";

// Changes ASCII letters only, whatever the locale, so service names match without regard to case.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Cuts the binary value into 16-byte UIDs in stored order. A missing property gives an empty list,
// and an incomplete tail is dropped: 40 bytes yield two UIDs.
std::vector<MAPIUID> uidsOf(const std::optional<StoredProp>& list) {
  std::vector<MAPIUID> uids;
  if (!list) return uids;
  for (std::size_t at = 0; at + 16 <= list->bytes.size(); at += 16) {
    MAPIUID uid{};
    std::memcpy(uid.ab, list->bytes.data() + at, 16);
    uids.push_back(uid);
  }
  return uids;
}

// Reads the bytes as little-endian: 01 02 00 00 gives 1 + 2 * 256 = 513. A value that is not four
// bytes long counts as 0.
LONG longOf(const StoredProp& prop) {
  if (prop.bytes.size() != 4) return 0;
  return static_cast<LONG>(static_cast<ULONG>(prop.bytes[0]) | static_cast<ULONG>(prop.bytes[1]) << 8 |
                           static_cast<ULONG>(prop.bytes[2]) << 16 | static_cast<ULONG>(prop.bytes[3]) << 24);
}

std::string narrowText(const StoredProp& prop) {
  if (PROP_TYPE(prop.tag) == PT_STRING8) {
    std::string text(prop.bytes.begin(), prop.bytes.end());
    // The stored bytes may include the terminator, which would otherwise spoil comparisons with
    // service names.
    if (const auto end = text.find('\0'); end != std::string::npos) text.resize(end);
    return text;
  }
  return utf::wideToUtf8(storedText(prop));
}

// A host name holds no blank and no control character.
bool isHostName(const std::string& host) {
  if (host.empty()) return false;
  // With a signed char, bytes from 0x80 up would be negative and be refused as control characters.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// The profile name becomes the data key and has to be one folder name; a separator, "." or ".."
// would make it a path to somewhere else.
bool isPlainFolderName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\") == std::wstring::npos;
}

struct Service {
  StoredProps props;
  std::string name;
};

HRESULT readService(const std::wstring& profile, const MAPIUID& uid, Service& service) {
  if (const HRESULT hr = readSection(profile, uidKeyName(uid), service.props); FAILED(hr)) return hr;
  // A provider section carries PR_SERVICE_UID too, but there it names the owning service.
  // Comparing it with the section's own UID keeps a provider's UID from being accepted as a
  // service.
  const auto own = findProp(service.props, PR_SERVICE_UID);
  if (!own || own->bytes.size() != 16 || std::memcmp(own->bytes.data(), uid.ab, 16) != 0) return MAPI_E_NOT_FOUND;
  const auto name = findProp(service.props, PR_SERVICE_NAME_A);
  service.name = name ? upper(narrowText(*name)) : std::string();
  return S_OK;
}

// The whole list is a single binary value, so each change rewrites it: three services make 48
// bytes.
HRESULT writeServiceList(const std::wstring& profile, const std::vector<MAPIUID>& services) {
  return writeProps(profile, profileSectionKey(),
                    {makeBinary(PR_SERVICES, services.data(), services.size() * sizeof(MAPIUID))});
}

}  // namespace

std::wstring profileSectionKey() { return kProfileSection; }

// Number 0 uses the bare product key; number 12 gives that key followed by "\00000012".
std::wstring productSectionKey(ULONG serviceNumber) {
  if (serviceNumber == 0) return kProductSection;
  wchar_t number[16];
  std::swprintf(number, 16, L"%08u", static_cast<unsigned>(serviceNumber));
  return std::wstring(kProductSection) + L"\\" + number;
}

HRESULT initialiseProfile(const std::wstring& profile) {
  return writeProps(profile, profileSectionKey(),
                    {makeUnicode(PR_PROFILE_NAME_W, utf::wideToUtf16(profile)), makeBinary(PR_SERVICES, nullptr, 0)});
}

HRESULT listServices(const std::wstring& profile, std::vector<MAPIUID>& services) {
  StoredProps props;
  const HRESULT hr = readSection(profile, profileSectionKey(), props);
  // An existing profile without its own section counts as having no services; the same error for
  // an unknown profile is passed on.
  if (FAILED(hr) && !(hr == MAPI_E_NOT_FOUND && profileExists(profile))) return hr;
  services = uidsOf(findProp(props, PR_SERVICES));
  return S_OK;
}

ServiceResult createService(const std::wstring& profile, const std::string& serviceName,
                            const std::string& displayName) {
  const std::string name = upper(serviceName);
  const bool store = name == kStoreService;
  if (!store && name != kAddressBookService)
    return {MAPI_E_NOT_FOUND, L"The message service " + utf::utf8ToWide(serviceName) + L" is not installed."};
  std::vector<MAPIUID> services;
  if (const HRESULT hr = listServices(profile, services); FAILED(hr)) return {hr, {}};

  const MAPIUID serviceUid = newUid();
  // The provider gets a separate UID, and the two sections refer to each other: the provider's
  // through PR_SERVICE_UID, the service's through its provider list.
  const MAPIUID providerUid = newUid();
  const std::string display = displayName.empty() ? name : displayName;
  StoredProps provider{makeBinary(PR_PROVIDER_UID, providerUid.ab, 16), makeBinary(PR_SERVICE_UID, serviceUid.ab, 16),
                       makeLong(PR_RESOURCE_TYPE, store ? MAPI_STORE_PROVIDER : MAPI_AB_PROVIDER),
                       makeString8(PR_DISPLAY_NAME_A, display)};
  StoredProps service{makeBinary(PR_SERVICE_UID, serviceUid.ab, 16), makeString8(PR_SERVICE_NAME_A, name),
                      makeString8(PR_DISPLAY_NAME_A, display)};
  if (store) {
    // Checked before anything is written, so a refusal leaves the profile unchanged.
    if (!isPlainFolderName(profile))
      return {E_INVALIDARG, L"The profile name \"" + profile + L"\" cannot name a data folder."};
    // Collects the numbers of the profile's other stores, so that two stores do not share a
    // product section. Services that cannot be read are passed over.
    std::set<LONG> taken;
    for (const MAPIUID& uid : services) {
      Service other;
      if (SUCCEEDED(readService(profile, uid, other)) && other.name == kStoreService)
        if (const auto number = findProp(other.props, kServiceNumberTag)) taken.insert(longOf(*number));
    }
    // Takes the lowest free number: with 0 and 2 taken, the new store gets 1.
    LONG number = 0;
    while (taken.count(number) != 0) ++number;
    provider.push_back(makeUnicode(kDataKeyTag, utf::wideToUtf16(profile)));
    service.push_back(makeLong(kServiceNumberTag, number));
    service.push_back(makeBinary(PR_STORE_PROVIDERS, providerUid.ab, 16));
  } else {
    service.push_back(makeBinary(PR_AB_PROVIDERS, providerUid.ab, 16));
  }
  HRESULT hr = writeProps(profile, uidKeyName(providerUid), provider);
  if (SUCCEEDED(hr)) hr = writeProps(profile, uidKeyName(serviceUid), service);
  if (SUCCEEDED(hr)) {
    // The UID is listed only once both sections exist, because readers of the list go on to open
    // the section.
    services.push_back(serviceUid);
    hr = writeServiceList(profile, services);
  }
  // Takes back both sections, even if one was never written. The results of these deletions are
  // ignored so that the caller gets the original error.
  if (FAILED(hr)) {
    deleteSection(profile, uidKeyName(providerUid));
    deleteSection(profile, uidKeyName(serviceUid));
  }
  return {hr, {}};
}

ServiceResult configureService(const std::wstring& profile, const MAPIUID& uid, const StoredProps& props) {
  Service service;
  if (const HRESULT hr = readService(profile, uid, service); FAILED(hr)) return {hr, {}};
  // Other services keep their configuration in their own section and need no host.
  if (service.name != kStoreService) return {writeProps(profile, uidKeyName(uid), props), {}};

  // A store without a stored number uses the product section of number 0.
  const auto number = findProp(service.props, kServiceNumberTag);
  const std::wstring section = productSectionKey(static_cast<ULONG>(number ? longOf(*number) : 0));
  auto host = findProp(props, kHostTag);
  // Leaving out the host is accepted only if an earlier configuration stored one, which allows
  // other settings to be changed alone.
  if (!host) {
    StoredProps stored;
    readSection(profile, section, stored);
    if (!findProp(stored, kHostTag))
      return {MAPI_E_UNCONFIGURED, L"The message service needs the name of the mail server."};
  } else if (const std::string name = narrowText(*host); !isHostName(name)) {
    const auto wide = codePageToUtf16(CP_ACP, name);
    return {MAPI_E_EXTENDED_ERROR,
            L"The server name \"" + (wide ? utf::utf16ToWide(*wide) : std::wstring()) + L"\" is not a host name."};
  }
  return {writeProps(profile, section, props), {}};
}

ServiceResult deleteService(const std::wstring& profile, const MAPIUID& uid) {
  Service service;
  if (const HRESULT hr = readService(profile, uid, service); FAILED(hr)) return {hr, {}};
  std::vector<MAPIUID> services;
  if (const HRESULT hr = listServices(profile, services); FAILED(hr)) return {hr, {}};
  // The providers' UIDs were read into service.props beforehand, so they are still known after the
  // list has changed.
  std::erase_if(services, [&](const MAPIUID& other) { return std::memcmp(other.ab, uid.ab, 16) == 0; });
  if (const HRESULT hr = writeServiceList(profile, services); FAILED(hr)) return {hr, {}};
  for (ULONG list : {PR_STORE_PROVIDERS, PR_AB_PROVIDERS})
    for (const MAPIUID& provider : uidsOf(findProp(service.props, list))) deleteSection(profile, uidKeyName(provider));
  return {deleteSection(profile, uidKeyName(uid)), {}};
}

// Both kinds of section carry PR_SERVICE_UID, so its presence is enough. A section that cannot be
// read, such as one not yet made, counts as not owned.
bool isServiceOwnedSection(const std::wstring& profile, const MAPIUID& section) {
  StoredProps props;
  return SUCCEEDED(readSection(profile, uidKeyName(section), props)) && findProp(props, PR_SERVICE_UID).has_value();
}

}  // namespace mapiProfiles
