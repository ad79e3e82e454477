#pragma once
// The creation shape of the sub-objects (attachments and embedded messages): a new COM
// object of the class below the parent's property object, sharing the root's guard and
// read-only as asked or when the parent is. The caller binds it and sets its parent.

#include <memory>
#include <utility>

#include "common/ErrorLocation.h"
#include "comsupport/IDbMapiProps.h"
#include "dbserver/props/BasePropsObject.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"

class OpenMessageGuard;

// Failures raise at function; the object's own creation failing carries cannotCreate.
// out is reset first and set only on success.
template <class Class>
void createNestedChild(BasePropsObject& parent, std::shared_ptr<OpenMessageGuard> guard, bool readOnly, int typeCode,
                       const char* function, const wchar_t* cannotCreate, ComPtr<Class>& out) {
  out.reset();
  ComPtr<ComObject<Class>> made;
  HRESULT hr = ComObject<Class>::create(made);
  if (FAILED(hr)) VESK_HERE(function).raise(hr, cannotCreate);
  // The one reference moves over, so no release here can look like the last one.
  ComPtr<Class> child = ComPtr<Class>::attach(static_cast<Class*>(made.detach()));
  child->setGuard(std::move(guard));
  hr = child->getPropsObject()->init(static_cast<IDbMapiProps*>(child.get()), parent, readOnly, typeCode);
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  out = std::move(child);
}
