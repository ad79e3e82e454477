/*
 * Keeps the code, name and MAPI type of each kind in one table indexed by the enum value, so the
 * order of the rows must follow the enum. Lookups by kind go through infoOf, which replaces values
 * beyond the table with a fallback row; the notification keys combine a prefix with the GUID text.
 */
#include "common/ObjectTypes.h"

#include <array>

#include "platform/mapi/MapiConstants.h"
#include "platform/text/Concat.h"

namespace {

struct KindInfo {
  const char* code;
  const char* name;
  std::uint32_t mapiType;
};

// Indexed by kind; otUnknown has no code of its own and shows the fallback.
constexpr std::array<KindInfo, 8> kKinds{{
    {"st", "store", MAPI_STORE},
    {"fo", "folder", MAPI_FOLDER},
    {"me", "message", MAPI_MESSAGE},
    {"am", "associated message", MAPI_MESSAGE},
    {"em", "embedded message", MAPI_MESSAGE},
    {"at", "attachment", MAPI_ATTACH},
    {"rc", "recipient", MAPI_MAILUSER},
    {"??", "unknown", 0},
}};
constexpr KindInfo kOther{"??", "??", 0};

// The kind is unsigned, so one comparison covers the whole range; 0xFFFFFFFF gets the fallback.
const KindInfo& infoOf(std::uint32_t kind) noexcept { return kind < kKinds.size() ? kKinds[kind] : kOther; }

}  // namespace

const char* objectTypeCode(std::uint32_t kind) noexcept { return infoOf(kind).code; }

_ObjectType objectTypeFromCode(const std::string& code) noexcept {
  for (std::uint32_t kind = otStore; kind < otUnknown; ++kind) {
    if (code == kKinds[kind].code) return static_cast<_ObjectType>(kind);
  }
  return otUnknown;
}

std::uint32_t objectTypeToMapiType(std::uint32_t kind) noexcept { return infoOf(kind).mapiType; }

const char* objectTypeName(std::uint32_t kind) noexcept { return infoOf(kind).name; }

std::string notificationKey(std::uint32_t kind, const Guid& id) {
  static constexpr char kLetters[] = {'S', 'O', 'Q'};
  // These letters are separate from the two-letter codes: otFolder is 1 and gives "O{...}", while
  // otAttachment is 5 and gives "X{...}".
  return (kind < 3 ? kLetters[kind] : 'X') + id.toString();
}

std::string notificationKeyT(std::uint32_t kind, const Guid& parent) {
  return vesk::text::concat("T", objectTypeCode(kind), parent.toString());
}

std::string notificationKeyR(std::uint32_t kind, const Guid& parent) {
  return vesk::text::concat("R", objectTypeCode(kind), parent.toString());
}
