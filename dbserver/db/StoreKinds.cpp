/*
 * Maps store kinds 1 to 3 to their GUIDs and back over one constant table. Lookups by kind go
 * through kindEntry, whose null answer for other kinds becomes a null GUID or false in the
 * callers. Reverse lookups scan the table in kind order, so its first entry must stay kind 1. The
 * registry is opened anew for each mode 2 selection and nothing read from it is kept.
 */
#include "dbserver/db/StoreKinds.h"

#include <array>

#include "config/Registry/RegistrySchema.h"
#include "platform/registry/Registry.h"
#include "platform/winerror.h"

namespace {

struct StoreKindGuids {
  Guid provider;
  Guid own;
  Guid standard;
};

// Built on the first call, so a lookup made during another file's static initialization still
// finds a filled table.
const std::array<StoreKindGuids, 3>& kinds() {
  static const std::array<StoreKindGuids, 3> table{{
      {Guid("{FAE7EDF0-3901-45A9-8056-9122BCA26F55}"), Guid("{A64C7941-2364-405E-8B55-FE855E5A7EA7}"),
       Guid("{C0A19454-7F29-1B10-A587-08002B2A2517}")},
      {Guid("{11BA4B20-1828-427C-AF31-C757109A1740}"), Guid("{563C0C2D-F9C2-4C8E-85F7-DFF1D4D19E82}"),
       Guid("{70FAB278-F7AF-CD11-9BC8-00AA002FC45A}")},
      {Guid("{092918AF-3F1A-4F1A-8EAD-B25BB037C232}"), Guid("{B83BE415-C446-4ADD-9D32-5C040ADE1C3D}"),
       Guid("{0077B49E-E474-CE11-8C5E-00AA004254E2}")},
  }};
  return table;
}

// Kinds count from 1 and the table from 0: kind 3 is entry 2. The range is tested before the cast,
// as kind 0 would otherwise become a huge index.
const StoreKindGuids* kindEntry(int kind) {
  return kind >= 1 && kind <= 3 ? &kinds()[static_cast<std::size_t>(kind - 1)] : nullptr;
}

// The value's type is not examined: its first 4 bytes count, a missing value or key is 0.
bool useStandardGuids() {
  const RegistrySchema& schema = RegistrySchema::instance();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, schema.getProductKey().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  // Stays 0 when the value is missing, since the query's result is not tested.
  DWORD value = 0;
  DWORD size = sizeof(value);
  RegQueryValueExW(key, schema.useStandardGuidsName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return value != 0;
}

}  // namespace

Guid storeProviderGuid(int kind) {
  const StoreKindGuids* entry = kindEntry(kind);
  return entry != nullptr ? entry->provider : Guid();
}

Guid selectStoreGuid(int kind, int mode) {
  const StoreKindGuids* entry = kindEntry(kind);
  if (entry == nullptr) return Guid();
  const bool standard = mode == 1 || (mode == 2 && useStandardGuids());
  return standard ? entry->standard : entry->own;
}

int storeKindOfGuid(const Guid& guid) {
  for (int kind = 1; kind <= 3; ++kind) {
    if (kindEntry(kind)->provider == guid) return kind;
  }
  return 0;
}

bool isStoreProviderGuid(const Guid& guid, int kind) {
  const StoreKindGuids* entry = kindEntry(kind);
  return entry != nullptr && entry->provider == guid;
}

Guid providerGuidOfMapiGuid(const Guid& guid) {
  for (const StoreKindGuids& entry : kinds()) {
    if (entry.own == guid || entry.standard == guid) return entry.provider;
  }
  return Guid();
}
