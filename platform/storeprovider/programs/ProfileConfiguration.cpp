/*
 * Turns a MAPI profile into the list of named text fields that the client sends as "set" commands.
 * The path runs from the profile's service table to the service's own section, from there to its
 * store provider's section for the data key, and finally to a fixed product section for the
 * settings. Each step checks the HRESULT and then the shape of the returned data before using it,
 * and throws std::runtime_error otherwise. Buffers, interfaces and the library session are
 * released by their holders, also when a step throws.
 */
#include "platform/storeprovider/programs/ProfileConfiguration.h"

#include <cstring>
#include <stdexcept>

#include "common/HResultNames.h"
#include "mapiloader/ToolsMapi.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace storeProvider {
namespace {

constexpr const char* kServiceName = "TALVOMBF";
constexpr ULONG kServiceNumberTag = 0x67260003;
constexpr ULONG kDataKeyTag = 0x6708001F;
// The product's section of the profile's first service (number 0).
constexpr MAPIUID kProductSection{
    {0x95, 0xe4, 0x78, 0x38, 0x07, 0x05, 0x7d, 0x44, 0xae, 0x84, 0x28, 0x80, 0xc9, 0x47, 0xf0, 0x09}};

// The values index both kProductTags and the array GetProps returns, so a new entry must take the
// same position here and in the tag table.
enum Property : std::size_t {
  kHost,
  kUser,
  kPassword,
  kSavePassword,
  kUserWide,
  kHttpPort,
  kHttpsPort,
  kSsl,
  kSpa,
  kCompression,
  kTimeLimit,
  kOffline,
  kPropertyCount
};
// The low 16 bits of a tag are its MAPI type (001E 8-bit text, 001F UTF-16 text, 0003 long, 000B
// boolean) and decide which member of the value union may be read.
constexpr ULONG kProductTags[kPropertyCount] = {0x660C001E, 0x661A001E, 0x67F1001E, 0x670D000B, 0x670E001F, 0x67000003,
                                                0x67010003, 0x6705000B, 0x6706000B, 0x6709000B, 0x67070003, 0x670B000B};

// Only failure codes throw. Warnings pass, among them the one GetProps gives when some properties
// are missing, which is why callers compare the returned tags.
void check(HRESULT hr, const char* step) {
  if (FAILED(hr)) throw std::runtime_error(std::string(step) + " failed: " + hresultToString(hr));
}

// Memory the MAPI library handed out.
class MapiBuffer {
 public:
  MapiBuffer() noexcept = default;
  ~MapiBuffer() {
    if (block_ != nullptr) mapiLoader::toolsMapi().MAPIFreeBuffer(block_);
  }
  MapiBuffer(const MapiBuffer&) = delete;
  MapiBuffer& operator=(const MapiBuffer&) = delete;
  template <class T>
  T* as() const noexcept {
    return static_cast<T*>(block_);
  }
  // Overwrites the pointer without freeing a block already held, so it is meant for an empty
  // holder.
  template <class T>
  T** put() noexcept {
    return reinterpret_cast<T**>(&block_);
  }

 private:
  void* block_ = nullptr;
};

// When MAPIInitialize fails the constructor throws and the destructor does not run, so
// MAPIUninitialize is called only after a successful start.
class MapiSession {
 public:
  MapiSession() { check(mapiLoader::toolsMapi().MAPIInitialize(nullptr), "MAPIInitialize"); }
  ~MapiSession() { mapiLoader::toolsMapi().MAPIUninitialize(); }
  MapiSession(const MapiSession&) = delete;
  MapiSession& operator=(const MapiSession&) = delete;
};

// Laid out like SPropTagArray, a count followed by the tags, but with room for N of them; get()
// relies on the two members keeping this order.
template <std::size_t N>
struct Tags {
  ULONG cValues = N;
  ULONG aulPropTag[N];
  LPSPropTagArray get() noexcept { return reinterpret_cast<LPSPropTagArray>(this); }
};

// The first product service's UID.
MAPIUID findService(IMsgServiceAdmin& services) {
  ComPtr<IMAPITable> table;
  check(services.GetMsgServiceTable(0, table.put()), "GetMsgServiceTable");
  // The column order fixes the row layout: the UID is property 0 of each row, as the check further
  // down expects.
  Tags<2> columns{2, {PR_SERVICE_UID, PR_SERVICE_NAME_A}};
  check(table->SetColumns(columns.get(), 0), "SetColumns");
  SPropValue name{};
  name.ulPropTag = PR_SERVICE_NAME_A;
  name.Value.lpszA = const_cast<char*>(kServiceName);
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_SERVICE_NAME_A, &name};
  check(table->Restrict(&restriction, 0), "Restrict");
  MapiBuffer rows;
  // One row is enough: with several matching services the first in table order is used. No match
  // is still a success, with zero rows.
  check(table->QueryRows(1, 0, rows.put<SRowSet>()), "QueryRows");
  const SRowSet* set = rows.as<SRowSet>();
  if (set == nullptr || set->cRows == 0) throw std::runtime_error("the profile has no TALVOMBF message service");
  // QueryRows allocates a row's properties apart from the row set, so they need an owner of their
  // own.
  MapiBuffer values;
  *values.put<SPropValue>() = set->aRow[0].lpProps;
  const SRow& row = set->aRow[0];
  // A column without a value comes back under an error tag, so tag, size and pointer are checked
  // before the 16 bytes are copied.
  if (row.cValues == 0 || row.lpProps == nullptr || row.lpProps[0].ulPropTag != PR_SERVICE_UID ||
      row.lpProps[0].Value.bin.cb != sizeof(MAPIUID::ab) || row.lpProps[0].Value.bin.lpb == nullptr)
    throw std::runtime_error("the message service table holds no service UID");
  MAPIUID uid{};
  std::memcpy(uid.ab, row.lpProps[0].Value.bin.lpb, sizeof uid.ab);
  return uid;
}

ComPtr<IProfSect> openSection(IMsgServiceAdmin& services, const MAPIUID& uid) {
  // OpenProfileSection takes a pointer to a non-const UID, hence the copy.
  MAPIUID copy = uid;
  ComPtr<IProfSect> section;
  check(services.OpenProfileSection(&copy, &IID_IProfSect, MAPI_FORCE_ACCESS, section.put()), "OpenProfileSection");
  return section;
}

std::string narrow(const SPropValue& value) { return value.Value.lpszA == nullptr ? std::string() : value.Value.lpszA; }

}  // namespace

std::vector<ProfileField> readProfileConfiguration(const std::string& profileName) {
  // Declared first so that it is destroyed last, after the interfaces and buffers below have been
  // released.
  const MapiSession session;
  ComPtr<IProfAdmin> admin;
  check(mapiLoader::toolsMapi().MAPIAdminProfiles(0, admin.put()), "MAPIAdminProfiles");
  // Kept as a non-const local because AdminServices takes a mutable pointer; MAPI_UNICODE tells it
  // that the text is UTF-16.
  std::u16string name = utf::utf8ToUtf16(profileName);
  ComPtr<IMsgServiceAdmin> services;
  check(admin->AdminServices(reinterpret_cast<LPTSTR>(name.data()), nullptr, 0, MAPI_UNICODE, services.put()),
        "AdminServices");

  // The service's number and its store provider.
  const ComPtr<IProfSect> serviceSection = openSection(*services, findService(*services));
  Tags<2> serviceTags{2, {kServiceNumberTag, PR_STORE_PROVIDERS}};
  ULONG count = 0;
  MapiBuffer serviceValues;
  check(serviceSection->GetProps(serviceTags.get(), 0, &count, serviceValues.put<SPropValue>()), "GetProps");
  const SPropValue* service = serviceValues.as<SPropValue>();
  // PR_STORE_PROVIDERS is a run of 16-byte UIDs, so a size of 16 means exactly one provider; two
  // would give 32 and are refused.
  if (count != 2 || service == nullptr || service[0].ulPropTag != kServiceNumberTag ||
      service[1].ulPropTag != PR_STORE_PROVIDERS || service[1].Value.bin.cb != sizeof(MAPIUID::ab) ||
      service[1].Value.bin.lpb == nullptr)
    throw std::runtime_error("the message service has no service number or no single store provider");
  const LONG number = service[0].Value.l;
  // kProductSection belongs to service 0, so going on with another number would mix one service's
  // data key with another's settings.
  if (number != 0)
    throw std::runtime_error("the message service has number " + std::to_string(number) +
                             ": only the profile's first service (number 0) is read");
  MAPIUID provider{};
  std::memcpy(provider.ab, service[1].Value.bin.lpb, sizeof provider.ab);

  // The data key.
  const ComPtr<IProfSect> providerSection = openSection(*services, provider);
  Tags<1> keyTags{1, {kDataKeyTag}};
  MapiBuffer keyValues;
  check(providerSection->GetProps(keyTags.get(), MAPI_UNICODE, &count, keyValues.put<SPropValue>()), "GetProps");
  const SPropValue* key = keyValues.as<SPropValue>();
  if (count != 1 || key == nullptr || key[0].ulPropTag != kDataKeyTag || key[0].Value.lpszW == nullptr)
    throw std::runtime_error("the store provider's section holds no data key");

  // The twelve properties of the product's section.
  const ComPtr<IProfSect> product = openSection(*services, kProductSection);
  Tags<kPropertyCount> productTags{};
  std::memcpy(productTags.aulPropTag, kProductTags, sizeof kProductTags);
  MapiBuffer productValues;
  check(product->GetProps(productTags.get(), 0, &count, productValues.put<SPropValue>()), "GetProps");
  const SPropValue* values = productValues.as<SPropValue>();
  if (count != kPropertyCount || values == nullptr)
    throw std::runtime_error("the product's section holds fewer than twelve properties");
  // GetProps answers in the order asked and marks a missing property by the error type in its tag:
  // 0x67070003 would return as 0x6707000A. An exact match therefore proves both presence and type.
  for (std::size_t i = 0; i < kPropertyCount; ++i)
    if (values[i].ulPropTag != kProductTags[i]) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "0x%08X", static_cast<unsigned>(kProductTags[i]));
      throw std::runtime_error(std::string("the product's section lacks property ") + tag);
    }

  std::string password = narrow(values[kPassword]);
  // Only a mark at the very start is removed, and only once. A password that is nothing but the
  // mark becomes empty, which the client does not send.
  if (password.rfind("\xEF\xBB\xBF", 0) == 0) password.erase(0, 3);
  const bool ssl = values[kSsl].Value.b != 0;
  // With SSL on, HTTP 80 and HTTPS 443 give port "443" and setting3 "80"; with SSL off the two
  // swap.
  const LONG httpPort = values[kHttpPort].Value.l;
  const LONG httpsPort = values[kHttpsPort].Value.l;
  // For example, secure password authentication and offline without compression give 0x1 | 0x4,
  // sent as "5".
  const LONG flags = (values[kSpa].Value.b ? 0x1 : 0) | (values[kCompression].Value.b ? 0x2 : 0) |
                     (values[kOffline].Value.b ? 0x4 : 0);
  const char16_t* wideUser = values[kUserWide].Value.lpszW;
  // The texts are copied into the fields before the buffers that hold them are freed. The client
  // sends the fields in this order, and the true after the password makes it print "***" instead
  // of the value.
  return {
      {"profile", utf::utf16ToUtf8(key[0].Value.lpszW)},
      {"mailprofile", profileName},
      {"host", narrow(values[kHost])},
      {"user", narrow(values[kUser])},
      {"settingtext", wideUser == nullptr ? std::string() : utf::utf16ToUtf8(wideUser)},
      {"password", password, true},
      {"keeppassword", values[kSavePassword].Value.b ? "1" : "0"},
      {"secure", ssl ? "1" : "0"},
      {"port", std::to_string(ssl ? httpsPort : httpPort)},
      {"setting1", std::to_string(flags)},
      {"setting2", std::to_string(values[kTimeLimit].Value.l)},
      {"setting3", std::to_string(ssl ? httpPort : httpsPort)},
      {"type", "0"},
      {"service", std::to_string(number)},
  };
}

}  // namespace storeProvider
