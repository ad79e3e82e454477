/*
 * Builds the storage in three layers: the property stream, an IStorage on top of it, and a wrapper
 * tied to the owner, which is the only layer the caller receives.
 */
#include "dbserver/objects/AttachStorage.h"

#include "common/ErrorLocation.h"
#include "comsupport/HResultOf.h"
#include "comsupport/StorageUtils.h"
#include "comsupport/WrappersCommon.h"
#include "dbserver/props/AttachPropsObject.h"
#include "platform/com/Storage.h"

namespace attachStorage {

HRESULT open(AttachPropsObject& props, IUnknown* owner, ULONG interfaceOptions, int create, int modify, IUnknown** out,
             const char* function) {
  ComPtr<IUnknown> opened;
  // A failed open is passed back as a plain result, not raised; modifying a storage that was never
  // stored answers MAPI_E_NOT_FOUND this way.
  const HRESULT streamOpened =
      props.openProperty(kStorageDataTag, IID_IStream, interfaceOptions, create, modify, opened.put());
  if (FAILED(streamOpened)) return streamOpened;
  ComPtr<IStream> stream;
  checkHResult(opened.queryInterface(IID_IStream, stream.putVoid()), VESK_HERE(function));

  ComPtr<IStorage> storage;
  if (create != 0) {
    streamUtils::createIStorageOnIStream(stream.get(), storage.put());
    // Comes after the creation, so a creation that raises leaves the attachment's other data in
    // place.
    props.onAttachStorageCreated();
  } else {
    streamUtils::openIStorageOnIStream(stream.get(), modify == 0, storage.put());
  }

  ComPtr<IStorage> wrapper;
  checkHResult(StorageWrapper::create(storage.get(), owner, wrapper.put()), VESK_HERE(function));
  checkHResult(wrapper.queryInterface(IID_IUnknown, reinterpret_cast<void**>(out)), VESK_HERE(function));
  return streamOpened;
}

}  // namespace attachStorage
