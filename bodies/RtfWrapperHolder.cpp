/*
 * Runs every RTF conversion against a freshly created COM object. Both conversion methods take the
 * holder's lock and pass a lambda to callServer, which creates the object, asks it for
 * IRtfWrapper2, sends the process id and only then runs the lambda. Failures up to that point are
 * raised, while the conversion's own HRESULT is returned for the caller to judge.
 */
#include "bodies/RtfWrapperHolder.h"

#include <unistd.h>

#include <memory>

#include "common/ErrorLocation.h"
#include "comsupport/IRtfWrapper2.h"
#include "comsupport/RtfWrapperProxy.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"

namespace {

// The server object for one call, told this process's id; raises at `where`.
template <class Call>
HRESULT callServer(const char* where, Call&& call) {
  // Comes before the creation because CLSCTX_ALL also admits an object in another process, whose
  // custom interface can be used only once its marshaling is known.
  registerRtfWrapperMarshaling();
  ComPtr<IUnknown> unknown;
  HRESULT hr = CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.putVoid());
  if (FAILED(hr)) VESK_HERE(where).raise(hr, L"Can't create RtfWrapper");
  ComPtr<IRtfWrapper2> wrapper;
  hr = unknown->QueryInterface(IID_IRtfWrapper2, wrapper.putVoid());
  // A success code with a null pointer counts as failure too, and is raised as E_NOINTERFACE
  // because hr itself would then report success.
  if (FAILED(hr) || !wrapper)
    VESK_HERE(where).raise(FAILED(hr) ? hr : E_NOINTERFACE, L"Can't queryInterface to RtfWrapper");
  hr = wrapper->setClientProcessId(static_cast<ULONG>(getpid()), 0);
  if (FAILED(hr)) VESK_HERE(where).raise(hr, L"Can't set client process ID");
  // The pointer is borrowed: wrapper releases it once the lambda has returned.
  return call(wrapper.get());
}

}  // namespace

RtfWrapperHolder& RtfWrapperHolder::instance() {
  static RtfWrapperHolder holder;
  return holder;
}

HRESULT RtfWrapperHolder::rtfToUnicode(IStream* in, IStream* out) {
  CLockGuard guard(*this);
  return callServer("RtfWrapperHolder::rtfToUnicode",
                    [&](IRtfWrapper2* wrapper) { return wrapper->rtfToUnicode(in, out); });
}

HRESULT RtfWrapperHolder::wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags,
                                                    IStream* compressed, IStream* rtf) {
  CLockGuard guard(*this);
  return callServer("RtfWrapperHolder::wrapCompressedRtfStreamEx", [&](IRtfWrapper2* wrapper) {
    return wrapper->wrapCompressedRtfStreamEx(streamFlags, codePage, flags, compressed, rtf);
  });
}
