/*
 * Presents one registry section of a profile as a MAPI property object. An object holds just the
 * profile name, the section key and whether writing is allowed; each call that reads or writes
 * goes to the store afresh, so two objects open on one section see each other's writes. Reading
 * passes from readSection through makeValues, which builds the caller's memory, and writing passes
 * from toStored to writeProps. Copying, named properties and OpenProperty are refused with
 * MAPI_E_NO_SUPPORT.
 */
#include "platform/mapi/profiles/ProfileSection.h"

#include <cstddef>

#include "platform/com/TaskMemoryChain.h"

namespace mapiProfiles {

// The output pointer is set after the last value has been converted, so a failure hands out no
// partly filled array.
HRESULT makeValues(const StoredProps& props, const std::vector<ULONG>& tags, ULONG flags, LPSPropValue* values,
                   ULONG& missing) {
  missing = 0;
  void* memory = nullptr;
  // With no tags there is still room for one value, so the caller gets a block it can free as
  // usual.
  const std::size_t size = sizeof(SPropValue) * (tags.empty() ? 1 : tags.size());
  if (size > 0xFFFFFFFFu) return MAPI_E_TOO_BIG;
  if (const HRESULT hr = taskMemAllocateBuffer(static_cast<ULONG>(size), &memory); FAILED(hr)) return hr;
  auto* array = static_cast<SPropValue*>(memory);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    ULONG tag = tags[i];
    // A tag without a type takes the type of the stored property with that id, and text takes the
    // width that the flags ask for. With MAPI_UNICODE, 0x66020000 finds a stored 0x6602001E and
    // becomes 0x6602001F, which findProp then converts. If nothing has the id, the tag stays
    // untyped and is reported as not found.
    if (PROP_TYPE(tag) == PT_UNSPECIFIED) {
      std::optional<StoredProp> any;
      for (const StoredProp& prop : props)
        if (PROP_ID(prop.tag) == PROP_ID(tag)) any = prop;
      if (any) {
        tag = any->tag;
        const ULONG type = PROP_TYPE(tag);
        if (type == PT_STRING8 || type == PT_UNICODE)
          tag = CHANGE_PROP_TYPE(tag, (flags & MAPI_UNICODE) ? PT_UNICODE : PT_STRING8);
      }
    }
    const auto found = PROP_TYPE(tag) == PT_UNSPECIFIED ? std::nullopt : findProp(props, tag);
    HRESULT hr = S_OK;
    if (found) {
      hr = fromStored(*found, array, array[i]);
    } else {
      array[i] = SPropValue{};
      array[i].ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
      array[i].Value.err = MAPI_E_NOT_FOUND;
    }
    if (FAILED(hr)) {
      // The texts made so far are linked to the array and go with it.
      taskMemFreeBuffer(array);
      return hr;
    }
    // Counts missing properties and also stored values that fromStored found to be corrupt, since
    // both come back as PT_ERROR.
    if (PROP_TYPE(array[i].ulPropTag) == PT_ERROR) ++missing;
  }
  *values = array;
  return S_OK;
}

ProfileSection::ProfileSection(std::wstring profile, std::wstring section, bool writable)
    : profile_(std::move(profile)), section_(std::move(section)), writable_(writable) {}

HRESULT ProfileSection::SaveChanges(ULONG) { return S_OK; }

HRESULT ProfileSection::GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) {
  if (count == nullptr || values == nullptr) return E_INVALIDARG;
  if (flags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
  *count = 0;
  *values = nullptr;
  StoredProps props;
  const HRESULT read = readSection(profile_, section_, props);
  // A section that is not there leaves props empty, so the tags asked for come back as errors and
  // a null tag list gives no values.
  if (FAILED(read) && read != MAPI_E_NOT_FOUND) return read;
  std::vector<ULONG> wanted;
  if (tags != nullptr) {
    wanted.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
  } else {
    for (const StoredProp& prop : props) {
      const ULONG type = PROP_TYPE(prop.tag);
      wanted.push_back(type == PT_STRING8 || type == PT_UNICODE
                           ? CHANGE_PROP_TYPE(prop.tag, (flags & MAPI_UNICODE) ? PT_UNICODE : PT_STRING8)
                           : prop.tag);
    }
  }
  ULONG missing = 0;
  if (const HRESULT hr = makeValues(props, wanted, flags, values, missing); FAILED(hr)) return hr;
  *count = static_cast<ULONG>(wanted.size());
  return missing != 0 ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT ProfileSection::GetPropList(ULONG flags, LPSPropTagArray* tags) {
  if (tags == nullptr) return E_INVALIDARG;
  if (flags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
  StoredProps props;
  const HRESULT read = readSection(profile_, section_, props);
  if (FAILED(read) && read != MAPI_E_NOT_FOUND) return read;
  void* memory = nullptr;
  // Room for one tag more than needed keeps the size above the bare header when the section is
  // empty. The tags are listed with their stored types, whatever the flags say.
  const auto size = static_cast<ULONG>(offsetof(SPropTagArray, aulPropTag) + sizeof(ULONG) * (props.size() + 1));
  if (const HRESULT hr = taskMemAllocateBuffer(size, &memory); FAILED(hr)) return hr;
  auto* list = static_cast<SPropTagArray*>(memory);
  list->cValues = static_cast<ULONG>(props.size());
  for (std::size_t i = 0; i < props.size(); ++i) list->aulPropTag[i] = props[i].tag;
  *tags = list;
  return S_OK;
}

HRESULT ProfileSection::OpenProperty(ULONG, const IID*, ULONG, ULONG, IUnknown** out) {
  if (out != nullptr) *out = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT ProfileSection::SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) {
  if (problems != nullptr) *problems = nullptr;
  if (count != 0 && values == nullptr) return E_INVALIDARG;
  if (!writable_) return E_ACCESSDENIED;
  // The whole input is converted before the store is opened, so one bad value refuses the call
  // with nothing written. A count of zero still reaches writeProps, which creates the section.
  StoredProps props(count);
  for (ULONG i = 0; i < count; ++i)
    if (const HRESULT hr = toStored(values[i], props[i]); FAILED(hr)) return hr;
  return writeProps(profile_, section_, props);
}

HRESULT ProfileSection::DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
  if (problems != nullptr) *problems = nullptr;
  if (tags == nullptr) return E_INVALIDARG;
  if (!writable_) return E_ACCESSDENIED;
  const HRESULT hr = deleteProps(profile_, section_, {tags->aulPropTag, tags->aulPropTag + tags->cValues});
  // A section that was never written has nothing to delete, which counts as success. The same
  // result for a profile that no longer exists stays an error.
  return hr == MAPI_E_NOT_FOUND && profileExists(profile_) ? S_OK : hr;
}

HRESULT ProfileSection::CopyTo(ULONG, const IID*, LPSPropTagArray, ULONG_PTR, IMAPIProgress*, const IID*, void*, ULONG,
                               LPSPropProblemArray*) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT ProfileSection::CopyProps(LPSPropTagArray, ULONG_PTR, IMAPIProgress*, const IID*, void*, ULONG,
                                  LPSPropProblemArray*) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT ProfileSection::GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT ProfileSection::GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) { return MAPI_E_NO_SUPPORT; }

}  // namespace mapiProfiles
