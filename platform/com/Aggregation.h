#pragma once
// The two faces of an aggregatable inner object. Its own interfaces delegate their
// IUnknown methods to the outer (controlling) object, so that the aggregate has one
// identity and one reference count; its inner, non-delegating IUnknown, held only by
// the outer object, answers for the inner object itself and counts its own lifetime.

#include "platform/com/Unknown.h"

// The non-delegating IUnknown of an aggregated object, handed to the outer object
// as the inner object's IUnknown.
class INondelegatingUnknown : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) final { return nondelegatingQueryInterface(iid, out); }
  ULONG AddRef() final { return nondelegatingAddRef(); }
  ULONG Release() final { return nondelegatingRelease(); }

  // The IUnknown pointer of this face (the inner IUnknown of the aggregate).
  IUnknown* innerUnknown() noexcept { return this; }

 protected:
  ~INondelegatingUnknown() = default;

 private:
  virtual HRESULT nondelegatingQueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG nondelegatingAddRef() = 0;
  virtual ULONG nondelegatingRelease() = 0;
};

// An interface of an aggregated object whose IUnknown methods go to the outer object.
template <class I>
class OuterDelegating : public I {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) final { return outerUnknown()->QueryInterface(iid, out); }
  ULONG AddRef() final { return outerUnknown()->AddRef(); }
  ULONG Release() final { return outerUnknown()->Release(); }

 protected:
  ~OuterDelegating() = default;

 private:
  virtual IUnknown* outerUnknown() const noexcept = 0;
};
