/*
 * Gives every activation a reference to one shared conversion object, made under the factory's
 * lock, and passes server locks on to the current module.
 */
#include "rtfwrapper/RtfWrapperClassFactory.h"

#include "platform/hresults.h"
#include "rtfwrapper/CRtfWrapperModule.h"

ComPtr<IClassFactory> RtfWrapperClassFactory::create(mapiLoader::RtfServerMapi& mapi) {
  return ComPtr<IClassFactory>::attach(new RtfWrapperClassFactory(mapi));
}

HRESULT RtfWrapperClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ComPtr<CRtfWrapper> object;
  {
    CLockGuard guard(*this);
    // Both conditions matter: object_ stops a second creation after a success, creation_ stops a
    // new attempt after a failure.
    if (!object_ && SUCCEEDED(creation_)) {
      creation_ = CRtfWrapper::create(mapi_, object_);
      if (object_) object_->countOnModule();
    }
    if (FAILED(creation_)) return creation_;
    object = object_;
  }
  // The copy above holds a second reference (and a module lock) until the client's
  // own is taken.
  return object->QueryInterface(iid, out);
}

HRESULT RtfWrapperClassFactory::LockServer(BOOL lock) {
  // Without a current module there is nothing to count on, and the call still succeeds.
  if (CRtfWrapperModule* module = CRtfWrapperModule::current()) {
    if (lock)
      module->lock();
    else
      module->unlock();
  }
  return S_OK;
}
