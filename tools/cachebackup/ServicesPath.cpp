// Reading a profile through the mail client's profile administration: the product's
// message services, their numbers and the data key.

#include <cstring>

#include "common/ErrorLocation.h"
#include "mapiloader/ToolsMapi.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"
#include "tools/cachebackup/ProfileDatabases.h"
#include "tools/common/MapiAllocatorTemplate.h"

namespace CacheBackup::detail {

namespace {

// The low 16 bits of a MAPI property tag give the type of the value: 0x0003 is a long, read from
// Value.l, and 0x001F a UTF-16 string, read from Value.lpszW. Comparing a whole returned tag
// therefore checks the type as well.
constexpr ULONG kServiceNumberTag = 0x67260003;
constexpr ULONG kDataKeyTag = 0x6708001F;
constexpr const char* kServiceName = "TALVOMBF";

// A macro, so that __LINE__ is the line where it is used. Failures that go through check() all
// carry the line inside check(); the function name tells them apart.
#define SERVICES_HERE(function) (ErrorLocation{__FILE__, __LINE__, function})

// Warnings pass, because FAILED is true only for negative codes. GetProps reports a missing
// property by such a warning and an error-typed tag in its slot, so callers must look at the tags
// themselves.
void check(HRESULT hr, const char* function) {
  if (FAILED(hr)) SERVICES_HERE(function).raise(hr);
}

// A block MAPI handed out, freed through the allocator.
class MapiBlock {
 public:
  // Takes over the block and accepts null. It is built right after the call that returned the
  // block, before the contents are checked, so that a raise there still frees it. The allocator
  // must outlive it.
  MapiBlock(IMapiAllocator& allocator, void* block) noexcept : allocator_(allocator), block_(block) {}
  ~MapiBlock() {
    if (block_ != nullptr) allocator_.free(block_);
  }
  MapiBlock(const MapiBlock&) = delete;
  MapiBlock& operator=(const MapiBlock&) = delete;

 private:
  IMapiAllocator& allocator_;
  void* block_;
};

// A row set MAPI handed out: each row's values, then the set, freed through the allocator.
class RowSetBlock {
 public:
  RowSetBlock(IMapiAllocator& allocator, SRowSet* rows) noexcept : allocator_(allocator), rows_(rows) {}
  ~RowSetBlock() {
    if (rows_ == nullptr) return;
    // The rows' value arrays are allocations of their own, and the set holds the only pointers to
    // them, so they are freed before it.
    for (ULONG i = 0; i < rows_->cRows; ++i)
      if (rows_->aRow[i].lpProps != nullptr) allocator_.free(rows_->aRow[i].lpProps);
    allocator_.free(rows_);
  }
  RowSetBlock(const RowSetBlock&) = delete;
  RowSetBlock& operator=(const RowSetBlock&) = delete;

 private:
  IMapiAllocator& allocator_;
  SRowSet* rows_;
};

// MAPIUninitialize on every way out once MAPIInitialize succeeded.
class MapiSession {
 public:
  // When initializing fails the constructor raises, and the destructor then does not run, so
  // MAPIUninitialize is never called without a matching success.
  MapiSession() { check(mapiLoader::toolsMapi().MAPIInitialize(nullptr), "detail::getServicesPath"); }
  ~MapiSession() { mapiLoader::toolsMapi().MAPIUninitialize(); }
  MapiSession(const MapiSession&) = delete;
  MapiSession& operator=(const MapiSession&) = delete;
};

// The uid must point to at least 16 readable bytes; callers check the length of the property it
// comes from. MAPI_FORCE_ACCESS also opens sections that belong to the providers themselves.
ComPtr<IProfSect> openSection(IMsgServiceAdmin& services, const BYTE* uid) {
  MAPIUID section{};
  std::memcpy(section.ab, uid, sizeof section.ab);
  ComPtr<IProfSect> opened;
  check(services.OpenProfileSection(&section, &IID_IProfSect, MAPI_FORCE_ACCESS, opened.put()),
        "detail::getServicesPath");
  return opened;
}

std::wstring readDataKey(IProfSect& section, IMapiAllocator& allocator) {
  constexpr const char* function = "detail::getServicesPath";
  SPropTagArray tags{1, {kDataKeyTag}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  check(section.GetProps(&tags, MAPI_UNICODE, &count, &values), function);
  const MapiBlock held(allocator, values);
  // A profile section without the key still gives count 1, but with an error tag in place of
  // kDataKeyTag, so the tag comparison is what catches it.
  if (count != 1 || values == nullptr || values[0].ulPropTag != kDataKeyTag || values[0].Value.lpszW == nullptr)
    SERVICES_HERE(function).raise(E_FAIL);
  return utf::utf16ToWide(values[0].Value.lpszW);
}

}  // namespace

bool findVESKServices(IMsgServiceAdmin& services, std::vector<MAPIUID>& uids, IMapiAllocator& allocator) {
  constexpr const char* function = "detail::findVESKServices";
  ComPtr<IMAPITable> table;
  check(services.GetMsgServiceTable(0, table.put()), function);
  // Laid out like SPropTagArray, whose own declaration has room for one tag only. The order
  // counts: the UID is read from lpProps[0] below.
  struct {
    ULONG cValues;
    ULONG aulPropTag[2];
  } columns{2, {PR_SERVICE_UID, PR_SERVICE_NAME_A}};
  check(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), function);
  SPropValue name{};
  name.ulPropTag = PR_SERVICE_NAME_A;
  // The restriction is only read, so the const_cast writes nothing to the literal.
  name.Value.lpszA = const_cast<char*>(kServiceName);
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_SERVICE_NAME_A, &name};
  check(table->Restrict(&restriction, 0), function);
  bool found = false;
  // Fetches one row a pass; QueryRows moves the cursor on, and an empty set marks the end. Each
  // set is freed when its pass ends, also on the break.
  for (;;) {
    LPSRowSet rows = nullptr;
    check(table->QueryRows(1, 0, &rows), function);
    const RowSetBlock held(allocator, rows);
    if (rows == nullptr || rows->cRows == 0) break;
    const SRow& row = rows->aRow[0];
    if (row.cValues == 0 || row.lpProps == nullptr || row.lpProps[0].ulPropTag != PR_SERVICE_UID ||
        row.lpProps[0].Value.bin.lpb == nullptr || row.lpProps[0].Value.bin.cb != sizeof(MAPIUID::ab))
      SERVICES_HERE(function).raise(E_FAIL);
    // Copied out, because the row's memory is freed at the end of this pass.
    MAPIUID uid{};
    std::memcpy(uid.ab, row.lpProps[0].Value.bin.lpb, sizeof uid.ab);
    uids.push_back(uid);
    found = true;
  }
  return found;
}

void getServicesPath(const std::wstring& profile, std::wstring& dataKey, std::vector<ULONG>& numbers) {
  constexpr const char* function = "detail::getServicesPath";
  // Cleared at once, so a raise can leave both partly filled; getDatabasesOfProfile passes locals
  // and drops them then.
  dataKey.clear();
  numbers.clear();
  // Declared first and so destroyed last: the interfaces and blocks below are released while MAPI
  // is still initialized.
  const MapiSession session;
  ComPtr<IProfAdmin> admin;
  check(mapiLoader::toolsMapi().MAPIAdminProfiles(0, admin.put()), function);
  // A modifiable copy, as AdminServices takes a non-const pointer; MAPI_UNICODE tells it that the
  // cast pointer leads to UTF-16.
  std::u16string name = utf::wideToUtf16(profile);
  ComPtr<IMsgServiceAdmin> services;
  check(admin->AdminServices(reinterpret_cast<LPTSTR>(name.data()), nullptr, 0, MAPI_UNICODE, services.put()),
        function);
  ComPtr<IMapiAllocator> allocator;
  check(MapiAllocatorTemplate::create(allocator.put()), function);
  std::vector<MAPIUID> uids;
  if (!findVESKServices(*services, uids, *allocator)) SERVICES_HERE(function).raise(MAPI_E_NOT_FOUND);

  for (const MAPIUID& uid : uids) {
    const ComPtr<IProfSect> section = openSection(*services, uid.ab);
    struct {
      ULONG cValues;
      ULONG aulPropTag[2];
    } tags{2, {kServiceNumberTag, PR_STORE_PROVIDERS}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    check(section->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &count, &values), function);
    const MapiBlock held(*allocator, values);
    // Values come back in the order of the tags asked for: the number at 0, the providers at 1.
    // Missing providers end the whole read, while a missing number is tolerated below.
    if (count != 2 || values == nullptr || values[1].ulPropTag != PR_STORE_PROVIDERS)
      SERVICES_HERE(function).raise(E_FAIL);
    // Holds 16 bytes for each provider UID: 0 bytes (none) and 32 (two) both skip the service, and
    // 16 goes on.
    const SBinary& providers = values[1].Value.bin;
    // Only a service with exactly one store provider keeps a cache of its own.
    if (providers.cb != sizeof(MAPIUID::ab)) continue;
    if (providers.lpb == nullptr) SERVICES_HERE(function).raise(E_FAIL);
    // A service without a stored number counts as number 0.
    const ULONG number = values[0].ulPropTag == kServiceNumberTag ? static_cast<ULONG>(values[0].Value.l) : 0;
    // Opened for every usable service, also when the key is already known, so one that cannot be
    // opened fails the whole profile.
    const ComPtr<IProfSect> provider = openSection(*services, providers.lpb);
    // One data key serves the profile: the first usable service's; the others are told
    // apart by their numbers.
    if (dataKey.empty()) dataKey = readDataKey(*provider, *allocator);
    numbers.push_back(number);
  }
}

}  // namespace CacheBackup::detail
