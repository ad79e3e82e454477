#pragma once
// The compound file behind an attachment's PR_ATTACH_DATA_OBJ opened as an IStorage. It
// is kept in the attachment's private binary property 0xAF1B0102, opened as a property
// stream of the attachment's property object, and the storage handed out is wrapped so
// that it holds the attachment object (and with it the property object that writes the
// stream back) for as long as the client holds the storage.

#include "platform/com/ComPtr.h"
#include "platform/wintypes.h"

class AttachPropsObject;

namespace attachStorage {

// The private property that holds the compound file.
inline constexpr ULONG kStorageDataTag = 0xAF1B0102;

// With create (and modify) a new empty compound file, after which the attachment's
// binary data and embedded message are dropped; without create the stored one,
// read-write with modify, else read-only. The result of the stream open is returned as
// it is when it fails, and nothing else happens then; later failures are raised at
// `function`. The caller holds the attachment's object lock.
HRESULT open(AttachPropsObject& props, IUnknown* owner, ULONG interfaceOptions, int create, int modify, IUnknown** out,
             const char* function);

}  // namespace attachStorage
