/*
 * Wraps one definition in a one-entry name array, asks the manager for its identifier and puts the
 * definition's property type into the returned tag.
 */
#include "dbserver/namedprops/DbNamedPropTags.h"

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/NameIdArrays.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace DbNamedPropTags {

ULONG getPropertyTag(const MapiNameData& definition, IDbNamedPropsManager* manager) {
  static constexpr ErrorLocation where{"DbNamedPropTags", __LINE__, "DbNamedPropTags::getPropertyTag"};
  if (manager == nullptr) where.raise(E_INVALIDARG);
  const MapiAllocFunctions& memory = MapiAlloc::taskMemoryFunctions();
  NameIdArrayHolder names;
  InternalMapiAlloc::allocMapiNameIdArray(names.out(), memory);
  InternalMapiAlloc::allocMapiNameIdPtrArray(&names->names, 1, nullptr, memory);
  names->count = 1;
  MAPINAMEID* name = nullptr;
  InternalMapiAlloc::allocMapiNameId(&name, names->names, memory);
  names->names[0] = name;
  // The GUID and the string are allocated against names->names, like the entry itself, so names
  // has to stay alive until the manager call is over.
  InternalMapiAlloc::copyGuid(&definition.propertySet, &name->lpguid, names->names, memory);
  name->ulKind = definition.kind;
  if (definition.kind == MNID_STRING) {
    MapiAlloc::copyStringW(utf::wideToUtf16(definition.name), &name->Kind.lpwstrName, names->names);
  } else {
    name->Kind.lID = static_cast<LONG>(definition.id);
  }

  MapiBufferHolder<SPropTagArray> tags(memory.freeBuffer);
  const HRESULT hr = manager->getIdsFromNames(names.get(), TRUE, tags.out());
  if (FAILED(hr)) where.raise(hr);
  // A successful call without exactly one tag is answered with PT_ERROR instead of an exception,
  // so callers test the result too.
  if (!tags || tags->cValues != 1) return PT_ERROR;
  const ULONG tag = tags->aulPropTag[0];
  // Has to come before the masking below, which would overwrite the error mark with a valid type.
  if ((tag & 0xFFFF) == PT_ERROR) where.raise(E_INVALIDARG, L"getIdsFromName returns PT_ERROR_MS propTag");
  // 0x80050000 with PT_UNICODE (0x001F) gives 0x8005001F.
  return (tag & 0xFFFF0000) | (definition.propType & 0xFFFF);
}

}  // namespace DbNamedPropTags
