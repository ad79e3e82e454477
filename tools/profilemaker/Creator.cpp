/*
 * Builds a MAPI profile step by step and deletes it again when a later step fails. execute starts
 * MAPI, has createProfile make the empty profile, then takes its services through the message
 * service, address book and default-profile steps; a profile that replaces another is swapped in
 * last by putInPlace. Two fields carry results between steps: replaces_, set by createProfile,
 * decides whether there is a swap, and serviceUid_, found by createVeskService, is what
 * writeDataKey opens. The steps therefore depend on their order. Failures that must stop the work
 * are raised as exceptions, which the clean-up in execute relies on.
 */
#include "tools/profilemaker/Creator.h"

#include <cstdio>
#include <cstring>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "mapiloader/ToolsMapi.h"
#include "platform/guidgen.h"
#include "platform/registry/Registry.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "tools/profilemaker/MapiAllocator.h"
#include "tools/profilemaker/ServiceConfig.h"
#include "tools/profilemaker/Support.h"

namespace profileMaker {
namespace {

constexpr const char* kVeskService = "TALVOMBF";
constexpr const char* kAddressBookService = "CONTAB";
// The low word 0x001F is the property type PT_UNICODE, so the value has to be set through lpszW.
constexpr ULONG kDataKeyTag = 0x6708001F;
constexpr const wchar_t* kClientOptionsKey = L"Software\\Microsoft\\Exchange\\Client\\Options";
// Limits both the numbered names tried for a rename and the private names tried for a rewrite.
constexpr int kMaxRenames = 99;

// Profile names go to MAPI as UTF-16, decoded from the command line's code page.
std::u16string wideName(const std::string& name, const char* where) {
  // An empty result means the bytes are not valid in that code page; raise throws, so the
  // dereference below is reached only with a value.
  auto wide = commandLineToUtf16(name);
  if (!wide) ErrorLocation{__FILE__, __LINE__, where}.raise(E_INVALIDARG);
  return *wide;
}

// The cast only suits calls that also pass MAPI_UNICODE, which makes MAPI read the pointer as
// UTF-16. The string must outlive the call, hence the named locals in the callers.
LPTSTR asText(std::u16string& text) { return reinterpret_cast<LPTSTR>(text.data()); }

HRESULT createNamed(IProfAdmin& admin, const std::string& name) {
  std::u16string wide = wideName(name, "Creator::createProfile");
  return admin.CreateProfile(asText(wide), nullptr, 0, MAPI_UNICODE);
}

// Both callers drop the result: deletion is clean-up and must not hide the outcome of the real
// work.
HRESULT deleteNamed(IProfAdmin& admin, const std::string& name) {
  std::u16string wide = wideName(name, "Creator::execute");
  return admin.DeleteProfile(asText(wide), MAPI_UNICODE);
}

HRESULT renameNamed(IProfAdmin& admin, const std::string& from, const std::string& to) {
  std::u16string wideFrom = wideName(from, "Creator::execute");
  std::u16string wideTo = wideName(to, "Creator::execute");
  return admin.RenameProfile(asText(wideFrom), nullptr, asText(wideTo), 0, MAPI_UNICODE);
}

// A name no user picks, for a profile while it is built or kept aside.
std::string privateName() {
  GUID guid{};
  CoCreateGuid(&guid);
  unsigned char bytes[sizeof guid];
  std::memcpy(bytes, &guid, sizeof guid);
  // Holds "~", 16 hex digits from the first 8 bytes of the GUID, and the terminator: 18 of the 20
  // characters. Byte i goes to offset 1 + 2 * i, so the last one fills 15 and 16 and its
  // terminator lands on 17.
  char name[20] = "~";
  for (int i = 0; i < 8; ++i) std::snprintf(name + 1 + 2 * i, 3, "%02x", bytes[i]);
  return name;
}

void say(const Parameters& parameters, const char* text) {
  if (!parameters.quiet()) std::fputs(text, stdout);
}

}  // namespace

Creator::Creator() {
  // Only the addresses of the functions are passed on; none of them is called here.
  Utilities::MapiAllocator::create(&mapiLoader::lazyMAPIAllocateBuffer, &mapiLoader::lazyMAPIAllocateMore,
                                   &mapiLoader::lazyMAPIFreeBuffer, allocator_.put());
}

Creator::~Creator() = default;

void Creator::execute(const Parameters& parameters, std::string& name) {
  const auto where = VESK_HERE("Creator::execute");
  mapiLoader::ToolsMapi& mapi = mapiLoader::toolsMapi();
  if (const HRESULT hr = mapi.MAPIInitialize(nullptr); FAILED(hr)) where.raise(hr);
  // Declared before admin, so it is destroyed after it: the MAPI interfaces are released before
  // MAPIUninitialize runs, also when an exception leaves the function.
  struct Uninitialize {
    mapiLoader::ToolsMapi& mapi;
    ~Uninitialize() { mapi.MAPIUninitialize(); }
  } uninitialize{mapi};

  ComPtr<IProfAdmin> admin;
  if (const HRESULT hr = mapi.MAPIAdminProfiles(0, admin.put()); FAILED(hr)) where.raise(hr);
  // A name left from an earlier run of the same object would otherwise trigger a swap that this
  // run did not ask for.
  replaces_.clear();
  std::string created;
  // Outside the try block: when this raises, there is no new profile to delete.
  createProfile(*admin, parameters, created);

  try {
    ComPtr<IMsgServiceAdmin> services;
    std::u16string wide = wideName(created, "Creator::execute");
    if (const HRESULT hr = admin->AdminServices(asText(wide), nullptr, 0, MAPI_UNICODE, services.put()); FAILED(hr))
      where.raise(hr);
    createVeskService(*services, parameters);
    createOutlookAddressBook(*services, parameters);
    setDefaultProfile(*admin, parameters, created);
    if (!replaces_.empty()) {
      putInPlace(*admin, *services, created, replaces_);
      // Changed only after the swap succeeded. If putInPlace raises, created still holds the
      // private name, so the handler deletes the unfinished profile and not the existing one.
      created = replaces_;
    }
  } catch (...) {
    // services has been released by the unwinding at this point. The result is ignored so that the
    // first error is the one rethrown.
    deleteNamed(*admin, created);
    throw;
  }
  name = created;
}

void Creator::createProfile(IProfAdmin& admin, const Parameters& parameters, std::string& name) {
  const auto where = VESK_HERE("Creator::createProfile");
  say(parameters, "Creating MAPI profile.\n");
  std::string candidate = parameters.getProfileName();
  HRESULT hr = createNamed(admin, candidate);
  // CreateProfile answers E_ACCESSDENIED when the name is taken. rewrite is tested first and so
  // wins over rename.
  if (hr == E_ACCESSDENIED) {
    if (parameters.rewrite()) {
      // A clash of random names is unlikely but is answered with a new name; any other error ends
      // the loop at once and is raised at the end.
      for (int attempt = 0; attempt < kMaxRenames && hr == E_ACCESSDENIED; ++attempt) {
        candidate = privateName();
        hr = createNamed(admin, candidate);
      }
      // Set only once the private profile exists; execute takes a non-empty replaces_ as the order
      // to swap.
      if (SUCCEEDED(hr)) replaces_ = parameters.getProfileName();
    } else if (!parameters.rename()) {
      where.raise(E_ACCESSDENIED, L"Profile already exists.");
    } else {
      // Tries the indexes 1 to 99 and stops at the first name that is free or at an error other
      // than a taken name.
      for (int index = 1; index <= kMaxRenames && hr == E_ACCESSDENIED; ++index) {
        candidate = parameters.getProfileName(index);
        hr = createNamed(admin, candidate);
      }
      if (hr == E_ACCESSDENIED) where.raise(E_ACCESSDENIED, L"Profile already exists.");
      if (SUCCEEDED(hr) && !parameters.quiet())
        std::printf("MAPI profile '%s' already exists, name '%s' is used.\n", parameters.getProfileName().c_str(),
                    candidate.c_str());
    }
  }
  if (FAILED(hr)) where.raise(hr);
  name = candidate;
}

void Creator::createVeskService(IMsgServiceAdmin& services, const Parameters& parameters) {
  const auto where = VESK_HERE("Creator::createVeskService");
  say(parameters, "Creating message service.\n");
  // A modifiable copy, as the parameter is not const. The flags are 0, so MAPI reads it as 8-bit
  // text.
  std::string service = kVeskService;
  if (const HRESULT hr = services.CreateMsgService(service.data(), nullptr, 0, 0); FAILED(hr)) where.raise(hr);
  ComPtr<IMAPITable> table;
  if (const HRESULT hr = services.GetMsgServiceTable(0, table.put()); FAILED(hr)) where.raise(hr);
  bool found = false;
  // CreateMsgService does not return the new service's UID, so it is looked up in the service
  // table. ConfigureMsgService below and writeDataKey later need it.
  Support::findServiceInTable(*table, kVeskService, serviceUid_, found, *allocator_);
  if (!found) where.raise(E_FAIL);

  ULONG count = 0;
  LPSPropValue values = nullptr;
  parameters.exportConfiguration(count, values, *allocator_);
  // Frees the exported values on each way out of the function, including the raises below.
  struct Free {
    IMapiAllocator& allocator;
    void* block;
    ~Free() { allocator.free(block); }
  } freeValues{*allocator_, values};

  // Printed without a line break; the break follows once the call is back, whatever its result, so
  // an error message starts on a new line.
  say(parameters, "Configuring message service.");
  const HRESULT hr = services.ConfigureMsgService(&serviceUid_, 0, 0, count, values);
  say(parameters, "\n");
  if (hr == MAPI_E_EXTENDED_ERROR) {
    LPMAPIERROR error = nullptr;
    if (const HRESULT read = services.GetLastError(hr, 0, &error); FAILED(read)) where.raise(read);
    std::wstring text;
    if (error != nullptr && error->lpszError != nullptr) {
      // GetLastError was called without MAPI_UNICODE, so the text is in the ANSI code page. It is
      // copied into text because the record is freed before the raise; text that cannot be decoded
      // counts as none.
      const auto wide = codePageToUtf16(CP_ACP, reinterpret_cast<const char*>(error->lpszError));
      text = wide ? utf::utf16ToWide(*wide) : std::wstring();
    }
    allocator_->free(error);
    if (!text.empty()) where.raise(hr, text);
    where.raise(hr);
  }
  if (FAILED(hr)) where.raise(hr);
}

void Creator::createOutlookAddressBook(IMsgServiceAdmin& services, const Parameters& parameters) {
  say(parameters, "Creating address book.\n");
  std::string service = kAddressBookService;
  if (const HRESULT hr = services.CreateMsgService(service.data(), nullptr, 0, 0); FAILED(hr))
    VESK_HERE("Creator::createOutlookAddressBook").raise(hr);
}

void Creator::setDefaultProfile(IProfAdmin& admin, const Parameters& parameters, const std::string& name) {
  const auto where = VESK_HERE("Creator::setDefaultProfile");
  if (parameters.setAsDefault()) {
    say(parameters, "Setting as default profile.\n");
    std::u16string wide = wideName(name, "Creator::setDefaultProfile");
    if (const HRESULT hr = admin.SetDefaultProfile(asText(wide), MAPI_UNICODE); FAILED(hr)) where.raise(hr);
    return;
  }
  HKEY key = nullptr;
  // Opens the key but does not create it: where it is missing, the step fails with the Win32 error
  // turned into an HRESULT, for example 2 into 0x80070002.
  LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, kClientOptionsKey, 0, KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) where.raise(HRESULT_FROM_WIN32(static_cast<DWORD>(status)));
  static constexpr char16_t kOne[] = u"1";
  // The size is in bytes and includes the terminator, as REG_SZ expects: two UTF-16 units, 4
  // bytes.
  status = RegSetValueExW(key, L"PickLogonProfile", 0, REG_SZ, reinterpret_cast<const BYTE*>(kOne), sizeof kOne);
  // Closed before the status is checked, so that a raise does not leak the key.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) where.raise(HRESULT_FROM_WIN32(static_cast<DWORD>(status)));
}

void Creator::writeDataKey(IMsgServiceAdmin& services, const std::string& name) {
  const auto where = VESK_HERE("Creator::execute");
  ComPtr<IProfSect> serviceSection;
  if (const HRESULT hr =
          services.OpenProfileSection(&serviceUid_, &IID_IProfSect, MAPI_FORCE_ACCESS, serviceSection.put());
      FAILED(hr))
    where.raise(hr);
  // Laid out like an SPropTagArray with one entry, which is what GetProps is given through the
  // cast.
  struct {
    ULONG cValues = 1;
    ULONG aulPropTag[1] = {PR_STORE_PROVIDERS};
  } tags;
  ULONG count = 0;
  LPSPropValue values = nullptr;
  if (const HRESULT hr =
          serviceSection->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &count, &values);
      FAILED(hr))
    where.raise(hr);
  MAPIUID provider{};
  // GetProps can succeed and still return an error entry in place of the property, hence the check
  // of the tag. The size must be exactly one 16-byte UID; a list of two, 32 bytes, is refused.
  const bool usable = count == 1 && values != nullptr && values[0].ulPropTag == PR_STORE_PROVIDERS &&
                      values[0].Value.bin.cb == sizeof provider.ab && values[0].Value.bin.lpb != nullptr;
  if (usable) std::memcpy(provider.ab, values[0].Value.bin.lpb, sizeof provider.ab);
  // provider holds a copy by now, since the UID's bytes lie inside this block. Freeing comes
  // before the check, so the raise leaks nothing.
  allocator_->free(values);
  if (!usable) where.raise(E_FAIL);

  ComPtr<IProfSect> providerSection;
  if (const HRESULT hr = services.OpenProfileSection(&provider, &IID_IProfSect, MAPI_FORCE_ACCESS | MAPI_MODIFY,
                                                     providerSection.put());
      FAILED(hr))
    where.raise(hr);
  std::u16string key = wideName(name, "Creator::execute");
  SPropValue dataKey{};
  dataKey.ulPropTag = kDataKeyTag;
  dataKey.Value.lpszW = key.data();
  if (const HRESULT hr = providerSection->SetProps(1, &dataKey, nullptr); FAILED(hr)) where.raise(hr);
}

void Creator::putInPlace(IProfAdmin& admin, IMsgServiceAdmin& services, const std::string& built,
                         const std::string& final) {
  const auto where = VESK_HERE("Creator::execute");
  // Done first, while both profiles still have their old names: a failure here leaves the existing
  // one untouched.
  writeDataKey(services, final);
  std::string aside;
  HRESULT hr = E_ACCESSDENIED;
  // E_ACCESSDENIED is taken to mean that the private name is in use, so another one is tried.
  for (int attempt = 0; attempt < kMaxRenames && hr == E_ACCESSDENIED; ++attempt) {
    aside = privateName();
    hr = renameNamed(admin, final, aside);
  }
  const bool keptAside = SUCCEEDED(hr);
  // MAPI_E_NOT_FOUND means the existing profile has gone in the meantime; there is nothing to keep
  // aside, and the new one can take the name directly.
  if (FAILED(hr) && hr != MAPI_E_NOT_FOUND) where.raise(hr);
  if (hr = renameNamed(admin, built, final); FAILED(hr)) {
    // Gives the existing profile its name back before the error is raised.
    if (keptAside) renameNamed(admin, aside, final);
    where.raise(hr);
  }
  if (keptAside) deleteNamed(admin, aside);
}

}  // namespace profileMaker
