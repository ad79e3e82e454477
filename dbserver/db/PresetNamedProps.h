#pragma once
// The preset named properties: the system's own named properties (and a few standard
// ones its code reads and writes) at fixed identifiers 0xAF00 to 0xAF36 in every
// profile, so that the rest of the system uses their tags as constants. The list is
// kept in six blocks; a database whose stored preset version is below a block's
// threshold lacks that block. The current preset version is 8.

#include <cstdint>
#include <map>
#include <vector>

#include "common/Guid.h"
#include "dbserver/db/NamedPropKey.h"
#include "platform/wintypes.h"

// The property sets of the presets and of the named-property definitions.
extern const GUID PSETID_PrivateSync;    // {69939CB1-0122-49C4-B980-88F4BF4C25EB}
extern const GUID PSETID_PrivateCommon;  // {4A7934F6-8E3D-4C5D-B4CA-71A343DC8537}
extern const GUID PSETID_Common;         // {00062008-0000-0000-C000-000000000046}
extern const GUID PSETID_Appointment;    // {00062002-0000-0000-C000-000000000046}
extern const GUID PSETID_Meeting;        // {6ED8DA90-450B-101B-98DA-00AA003F1305}
extern const GUID PS_INTERNET_HEADERS;   // {00020386-0000-0000-C000-000000000046}

namespace PresetNamedProps {

inline constexpr int kCurrentVersion = 8;

struct Block {
  // Inserted into a database whose stored version is below this.
  int threshold;
  // By fixed identifier.
  std::map<ULONG, NamedPropKey> entries;
};

// The six blocks in insertion order (thresholds 2, 3, 5, 6, 7, 8), built on first use.
const std::vector<Block>& blocks();

}  // namespace PresetNamedProps
