// Fuzz target: entry identifiers as clients hand them in. Every check and parse must either
// answer or raise HResultException; a valid identifier rebuilt from its parts keeps them.

#include <cstdint>
#include <cstdlib>

#include "common/HResultException.h"
#include "comsupport/EntryId.h"

namespace {

// Swallows the one exception type that counts as a proper refusal; anything else escapes and ends
// the run as a finding.
template <class Action>
void tolerateRefusal(Action action) {
  try {
    action();
  } catch (const HResultException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto length = static_cast<ULONG>(size);
  // Empty input is passed as a null pointer, the one pairing with length 0 that the constructor
  // accepts.
  const void* pointer = size == 0 ? nullptr : data;
  tolerateRefusal([&] { EntryId::isValidEntryId(length, pointer); });
  _ObjectType kind{};
  tolerateRefusal([&] { EntryId::getType(length, pointer, kind, false); });
  tolerateRefusal([&] { EntryId::getType(length, pointer, kind, true); });
  GUID storeGuid{};
  GUID objectGuid{};
  ULONG childId = 0;
  bool parsed = false;
  tolerateRefusal(
      [&] { parsed = EntryId::getComponents(length, pointer, storeGuid, kind, objectGuid, &childId, false); });
  tolerateRefusal([&] { EntryId::getObjectGuid(length, pointer); });
  // The first refusal skips the rest of this block, so getChildId, which refuses all but
  // recipients, comes last.
  tolerateRefusal([&] {
    const EntryId id(pointer, length);
    GUID object{};
    GUID store{};
    _ObjectType idKind{};
    id.getComponents(object, store, idKind);
    ULONG child = 0;
    id.getRecipientChildId(child);
    id.getObjectGuid();
    id.getChildId();
  });
  if (parsed && kind != otStore) {
    EntryId rebuilt;
    // A 40-byte recipient has no child id, so it is rebuilt without one and keeps its length.
    const bool hasChild = kind == otRecipient && size == EntryId::kRecipientSize;
    rebuilt.setComponents(storeGuid, kind, objectGuid, hasChild ? &childId : nullptr);
    GUID object{};
    GUID store{};
    _ObjectType rebuiltKind{};
    ULONG rebuiltChild = 0;
    // Not wrapped in tolerateRefusal: the parts came from a valid identifier, so a refusal of the
    // rebuilt one must surface.
    EntryId::getComponents(rebuilt.size(), rebuilt.data(), store, rebuiltKind, object, &rebuiltChild, true);
    if (rebuiltKind != kind || object != objectGuid || store != storeGuid) std::abort();
    if (hasChild && rebuiltChild != childId) std::abort();
  }
  return 0;
}
