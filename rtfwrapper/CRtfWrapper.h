#pragma once
// CRtfWrapper: the one conversion object of the RTF conversion server, shared by all
// clients. Every method hops onto a pooled calling thread; every conversion
// initialises MAPI on that thread for its length (one initialisation at a time,
// admitted by the MAPI event once MapiInitializeThread holds MAPI) and works on a
// control of its own, so conversions run in parallel. Streams are the caller's and
// are not kept.
//
// The object counts on its server module: it holds one module lock while it has any
// reference besides its class object's own.

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <memory>

#include "common/ILogger.h"
#include "common/Lock.h"
#include "comsupport/IRtfWrapper2.h"
#include "comsupport/IUnknownImpl.h"
#include "mapiloader/RtfServerMapi.h"
#include "platform/kernel/Handle.h"
#include "platform/richedit/MessageWindows.h"
#include "rtfwrapper/MapiInitializeThread.h"

class CRtfWrapper : public IUnknownImpl<IRtfWrapper2, iui_::Aggreg<IExternalConnection>>, public CLock {
 public:
  // A new object over the MAPI entry points, fully made, in out (its one reference).
  static HRESULT create(mapiLoader::RtfServerMapi& mapi, ComPtr<CRtfWrapper>& out) noexcept;

  ~CRtfWrapper() override;

  // From now on the references beyond the first hold a lock of the server module.
  void countOnModule() noexcept { countsOnModule_ = true; }

  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags, IStream* compressed,
                                    IStream* rtf) override;
  HRESULT isRtfStreamExAvailable() override;
  HRESULT rtfToUtf8(IStream* rtf, IStream* text) override;
  HRESULT rtfToUnicode(IStream* rtf, IStream* text) override;
  HRESULT unicodeToRtf(IStream* text, IStream* rtf, ULONG count, const ULONG* positions) override;
  HRESULT setClientProcessId(ULONG processId, ULONG processHandle) override;
  HRESULT getProcessId(ULONG* processId) override;

 private:
  class MapiCall;
  using Base = IUnknownImpl<IRtfWrapper2, iui_::Aggreg<IExternalConnection>>;

  explicit CRtfWrapper(mapiLoader::RtfServerMapi& mapi);
  // Starts the MAPI thread, takes the logger and aggregates the client connection.
  void finalConstruct();

  HRESULT AS_wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags, IStream* compressed,
                                       IStream* rtf);
  HRESULT AS_isRtfStreamExAvailable();
  HRESULT AS_rtfToUtf8(IStream* rtf, IStream* text);
  HRESULT AS_rtfToUnicode(IStream* rtf, IStream* text);
  HRESULT AS_unicodeToRtf(IStream* text, IStream* rtf, ULONG count, const ULONG* positions);
  HRESULT AS_setClientProcessId(ULONG processId, ULONG processHandle);
  HRESULT AS_getProcessId(ULONG* processId);

  // Plain text of RTF in the stream-out format.
  void rtfToText(IStream* rtf, IStream* text, WPARAM format);
  // Waits for the MAPI event and initialises MAPI on this thread; false without an
  // event. A failure is raised (the event admits the next caller again).
  bool initMapi();
  void uninitializeMapi();
  // The HRESULT of a failure caught at the end of an implementation, logged.
  HRESULT failed(const char* function) noexcept;
  void log(int severity, int line, const char* function, const std::wstring& text, HRESULT hr = 0) noexcept;

  mapiLoader::RtfServerMapi& mapi_;
  UniqueHandle mapiEvent_;
  std::unique_ptr<MapiInitializeThread> mapiThread_;
  boost::shared_ptr<ILogger> logger_;  // set while the object is made
  ComPtr<IUnknown> connection_;        // set while the object is made
  std::atomic<bool> countsOnModule_{false};
};
