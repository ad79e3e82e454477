#pragma once
// The name of a named property as the backend defines its fixed named properties:
// property set, name kind (MNID_ID or MNID_STRING), string name or numeric id, and the
// property type that the tag made from the name carries.

#include <string>

#include "platform/mapi/MapiConstants.h"
#include "platform/wintypes.h"

class MapiNameData {
 public:
  MapiNameData(const GUID& propertySet, ULONG kind, std::wstring name, ULONG id, ULONG propType)
      : propertySet(propertySet), kind(kind), name(std::move(name)), id(id), propType(propType) {}
  virtual ~MapiNameData() = default;

  MapiNameData(const MapiNameData&) = default;
  MapiNameData& operator=(const MapiNameData&) = default;

  GUID propertySet;
  ULONG kind;
  std::wstring name;  // used with MNID_STRING
  ULONG id;           // used with MNID_ID; 0 otherwise
  ULONG propType;
};
