#pragma once
// The class object of the conversion object: a singleton factory. The first
// activation makes the one CRtfWrapper, later ones get further references to it; a
// failed first creation is remembered and returned to every later activation of the
// process. Aggregation is refused.

#include "common/Lock.h"
#include "comsupport/IUnknownImpl.h"
#include "mapiloader/RtfServerMapi.h"
#include "platform/com/ClassObjects.h"
#include "rtfwrapper/CRtfWrapper.h"

class RtfWrapperClassFactory : public IUnknownImpl<IClassFactory>, public CLock {
 public:
  // A new factory whose object works with the MAPI entry points.
  static ComPtr<IClassFactory> create(mapiLoader::RtfServerMapi& mapi);

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  // Adds or releases a lock of the server module.
  HRESULT LockServer(BOOL lock) override;

 private:
  explicit RtfWrapperClassFactory(mapiLoader::RtfServerMapi& mapi) : mapi_(mapi) {}

  mapiLoader::RtfServerMapi& mapi_;
  ComPtr<CRtfWrapper> object_;  // guarded by the object's lock
  HRESULT creation_ = S_OK;     // guarded by the object's lock
};
