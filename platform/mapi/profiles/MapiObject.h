#pragma once
// The reference-counted base of the substitute's profile objects: one interface (and
// the interfaces it derives from, named in Answered) and a last error for GetLastError.

#include <atomic>
#include <mutex>
#include <string>

#include "platform/mapi/MapiProfileInterfaces.h"

namespace mapiProfiles {

// The error record of GetLastError: null texts when the object holds no text for that
// result; the texts are UTF-16 with MAPI_UNICODE, else narrow text in the ANSI code page.
HRESULT makeErrorRecord(HRESULT result, ULONG flags, HRESULT lastResult, const std::wstring& lastText,
                        LPMAPIERROR* error);

template <class Interface, class... Answered>
class MapiObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == iidOf<Interface>() || ((iid == iidOf<Answered>()) || ...)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override {
    const ULONG count = --count_;
    if (count == 0) delete this;
    return count;
  }
  HRESULT GetLastError(HRESULT result, ULONG flags, LPMAPIERROR* error) override {
    std::lock_guard guard(errorMutex_);
    return makeErrorRecord(result, flags, lastResult_, lastText_, error);
  }

 protected:
  MapiObject() = default;
  virtual ~MapiObject() = default;

  // Keeps the text for GetLastError of that result and returns the result.
  HRESULT fail(HRESULT result, std::wstring text) {
    std::lock_guard guard(errorMutex_);
    lastResult_ = result;
    lastText_ = std::move(text);
    return result;
  }

 private:
  std::atomic<ULONG> count_{1};
  std::mutex errorMutex_;
  HRESULT lastResult_ = S_OK;  // guarded by errorMutex_
  std::wstring lastText_;      // guarded by errorMutex_
};

// A text argument of the call's width (see LPTSTR); null gives an empty text.
std::wstring textArgument(const void* text, ULONG flags);

}  // namespace mapiProfiles
