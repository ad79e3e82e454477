/*
 * Answers requests for a few row properties from the object description alone, without the
 * database. SpecialPropertySetter::setValue checks the requested type, writes the setter's own tag
 * and then calls the virtual writeValue, so an ordinary setter supplies just a tag and a value.
 * fillSetterMap publishes the singletons by property id. They hold no state, so one instance
 * serves all callers.
 */
#include "dbserver/props/RowPropertySetters.h"

#include <cstring>

#include "common/ObjectTypes.h"
#include "comsupport/InstanceKey.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr ULONG kInstanceKeyTag = 0x0FF60102;
constexpr ULONG kDepthTag = 0x30050003;
constexpr ULONG kRowTypeTag = 0x0FF50003;
constexpr ULONG kTestLineSpeedTag = 0x662B0102;
constexpr ULONG kNullTag = 0x00000001;
// Id 0 with type PT_ERROR. The fake setter is not in setterTable, so fillSetterMap never registers
// this tag.
constexpr ULONG kFakeTag = 0x0000000A;
constexpr LONG kLeafRow = 1;

// The registered setters, in registration order, ending with null.
const SpecialPropertySetter* const setterTable[] = {
    &PropInstanceKeySetter::instance,   &PropDepthSetter::instance, &PropRowTypeSetter::instance,
    &PropTestLineSpeedSetter::instance, &PropNullSetter::instance,  nullptr};

}  // namespace

const PropInstanceKeySetter PropInstanceKeySetter::instance;
const PropDepthSetter PropDepthSetter::instance;
const PropRowTypeSetter PropRowTypeSetter::instance;
const PropTestLineSpeedSetter PropTestLineSpeedSetter::instance;
const PropNullSetter PropNullSetter::instance;
const FakeSpecialPropertySetter FakeSpecialPropertySetter::instance;

bool SpecialPropertySetter::setValue(ULONG requestedTag, const ObjectReadInfo& object, SPropValue& out,
                                     void* parent) const {
  const ULONG type = PROP_TYPE(requestedTag);
  // An unspecified type skips the tag comparison, id included, so the caller must already have
  // picked the setter by id. For the depth setter 0x30050000 passes, while 0x3005001F is refused.
  if (type != PT_UNSPECIFIED && requestedTag != getTag()) {
    writeNotFound(requestedTag, out);
    return false;
  }
  out.ulPropTag = getTag();
  writeValue(object, out, parent);
  return true;
}

void SpecialPropertySetter::fillSetterMap(PropIdMap<const SpecialPropertySetter*>& setters) {
  // The loop stops at the null entry, so a new setter has to be listed before it.
  for (const SpecialPropertySetter* const* setter = setterTable; *setter != nullptr; ++setter)
    setters.emplace((*setter)->getTag(), *setter);
}

void SpecialPropertySetter::writeNotFound(ULONG requestedTag, SPropValue& out) noexcept {
  // The id survives and the type is replaced: 0x3005001F becomes 0x3005000A.
  out.ulPropTag = CHANGE_PROP_TYPE(requestedTag, PT_ERROR);
  out.Value.err = MAPI_E_NOT_FOUND;
}

ULONG PropInstanceKeySetter::getTag() const noexcept { return kInstanceKeyTag; }

void PropInstanceKeySetter::writeValue(const ObjectReadInfo& object, SPropValue& out, void* parent) const {
  InstanceKey(object.object.id, object.mvInstanceIndex).toSBinary(out.Value.bin, parent);
}

ULONG PropDepthSetter::getTag() const noexcept { return kDepthTag; }

void PropDepthSetter::writeValue(const ObjectReadInfo& object, SPropValue& out, void*) const {
  out.Value.l = static_cast<LONG>(object.depth + (object.objectType == otFolder ? 1 : 0));
}

ULONG PropRowTypeSetter::getTag() const noexcept { return kRowTypeTag; }

void PropRowTypeSetter::writeValue(const ObjectReadInfo&, SPropValue& out, void*) const { out.Value.l = kLeafRow; }

ULONG PropTestLineSpeedSetter::getTag() const noexcept { return kTestLineSpeedTag; }

void PropTestLineSpeedSetter::writeValue(const ObjectReadInfo&, SPropValue& out, void* parent) const {
  BYTE* bytes = nullptr;
  // A failed allocation raises, so bytes is valid from here on.
  InternalMapiAlloc::allocBinaryData(&bytes, kBufferSize, parent, MapiAlloc::taskMemoryFunctions());
  // The content is only a load for the line; it must not carry whatever the memory held.
  std::memset(bytes, 0, kBufferSize);
  out.Value.bin.cb = kBufferSize;
  out.Value.bin.lpb = bytes;
}

ULONG PropNullSetter::getTag() const noexcept { return kNullTag; }

// Writes just the 16-bit member; the other bytes of the union keep what they held.
void PropNullSetter::writeValue(const ObjectReadInfo&, SPropValue& out, void*) const { out.Value.i = 0; }

ULONG FakeSpecialPropertySetter::getTag() const noexcept { return kFakeTag; }

// Replaces the base check entirely, so that even a PT_UNSPECIFIED request is refused.
bool FakeSpecialPropertySetter::setValue(ULONG requestedTag, const ObjectReadInfo&, SPropValue& out, void*) const {
  writeNotFound(requestedTag, out);
  return false;
}

// Needed because the base declares it pure; the setValue above does not call it.
void FakeSpecialPropertySetter::writeValue(const ObjectReadInfo&, SPropValue&, void*) const {}
