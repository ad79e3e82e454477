/*
 * Turns the commit of a stream's storage into a property write: create refuses a missing owner or
 * a tag of another type, and onCommit opens a view on the storage and gives it to the owner's
 * setStreamProp, whose answer goes back to the committing storage.
 */
#include "dbserver/props/PropertyStreamCb.h"

#include <new>

#include "common/ErrorLocation.h"
#include "comsupport/DataStream.h"
#include "comsupport/HResultOf.h"
#include "dbserver/props/BasePropsObject.h"
#include "platform/mapi/MapiConstants.h"

namespace {

bool isStreamType(ULONG tag) noexcept {
  const ULONG type = PROP_TYPE(tag);
  return type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY;
}

}  // namespace

PropertyStreamCb::PropertyStreamCb(boost::shared_ptr<BasePropsObject> owner, ULONG tag)
    : owner_(std::move(owner)), tag_(tag) {
  if (!owner_ || !isStreamType(tag_)) VESK_HERE("PropertyStreamCb::PropertyStreamCb").raise(E_INVALIDARG);
}

void PropertyStreamCb::create(ULONG tag, boost::shared_ptr<BasePropsObject> owner, IStreamDataCallbacks** out) {
  const auto made = ComPtr<PropertyStreamCb>::attach(new (std::nothrow) PropertyStreamCb(std::move(owner), tag));
  if (!made) VESK_HERE("PropertyStreamCb::create").raise(E_OUTOFMEMORY);
  // QueryInterface adds the reference that out receives; made drops its own on return, so a failed
  // query destroys the listener.
  checkHResult(made->QueryInterface(IID_IStreamDataCallbacks, reinterpret_cast<void**>(out)),
               VESK_HERE("PropertyStreamCb::create"));
}

HRESULT PropertyStreamCb::onCommit(IStreamData* data) {
  if (data == nullptr) return E_INVALIDARG;
  ComPtr<IStream> view;
  const HRESULT wrapped = DataStream::wrap(data, view.put(), 0, 0, nullptr);
  if (FAILED(wrapped)) return wrapped;
  return owner_->setStreamProp(tag_, view.get());
}
