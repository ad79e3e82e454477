/*
 * Converts between compressed RTF, plain RTF and text, using MAPI for the compression and a rich
 * edit control for the text. A public method passes its arguments through threadHop to its AS_
 * counterpart, which does the work and turns exceptions into an HRESULT through failed().
 * Conversions open a MapiCall first, and its destructor undoes the MAPI initialisation. They share
 * one event: initMapi consumes its signal, initialises MAPI and signals again before the
 * conversion proper starts. finalConstruct has to succeed before the object is handed out, since
 * it starts the MAPI thread and sets the logger and connection.
 */
#include "rtfwrapper/CRtfWrapper.h"

#include <new>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "comsupport/ExternalConnection.h"
#include "comsupport/StreamUtils.h"
#include "comsupport/ThreadHop.h"
#include "config/Log/NullLogger.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadId.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "rtfwrapper/CRtfWrapperModule.h"
#include "rtfwrapper/RichEditStreaming.h"
#include "rtfwrapper/RtfWrapperGlobalObject.h"

namespace {

// Running out of this time is not an ordinary failure: initMapi then ends the whole process.
constexpr DWORD kMapiWaitMs = 10000;
// With SF_USECODEPAGE the high word of the format carries the code page, here 65001 for UTF-8.
constexpr WPARAM kUtf8Text = SF_TEXT | SF_USECODEPAGE | (WPARAM{65001} << 16);
constexpr WPARAM kUnicodeText = SF_TEXT | SF_UNICODE;
constexpr UINT kUtf16CodePage = 1200;

// Called before MapiCall is built, so a null stream is refused without waiting for the MAPI event.
void requireStream(IStream* stream, const char* function) {
  if (stream == nullptr) ErrorLocation{__FILE__, __LINE__, function}.raise(E_INVALIDARG);
}

}  // namespace

// MAPI initialised on the calling thread for one call; MAPI_E_NOT_INITIALIZED without
// the MAPI event.
class CRtfWrapper::MapiCall {
 public:
  // If initMapi or this body raises, the destructor does not run, so MAPIUninitialize is called
  // only after a successful MAPIInitialize.
  MapiCall(CRtfWrapper& object, const char* function) : object_(object), initialized_(object.initMapi()) {
    if (!initialized_) ErrorLocation{__FILE__, __LINE__, function}.raise(MAPI_E_NOT_INITIALIZED);
  }
  ~MapiCall() {
    if (initialized_) object_.uninitializeMapi();
  }
  MapiCall(const MapiCall&) = delete;
  MapiCall& operator=(const MapiCall&) = delete;

 private:
  CRtfWrapper& object_;
  const bool initialized_;
};

HRESULT CRtfWrapper::create(mapiLoader::RtfServerMapi& mapi, ComPtr<CRtfWrapper>& out) noexcept {
  out.reset();
  try {
    // The ComPtr takes over the first reference before finalConstruct runs, so a failure there
    // destroys the half-made object. The caller's pointer is set only after success and is
    // otherwise left empty.
    ComPtr<CRtfWrapper> object = ComPtr<CRtfWrapper>::attach(new CRtfWrapper(mapi));
    object->finalConstruct();
    out = std::move(object);
    return S_OK;
  } catch (const HResultException& error) {
    return error.getHResult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// The event is auto-reset and starts unsignalled: one signal admits one waiter, and nobody gets in
// before the first signal. If it cannot be created, initMapi answers false and conversions fail
// with MAPI_E_NOT_INITIALIZED.
CRtfWrapper::CRtfWrapper(mapiLoader::RtfServerMapi& mapi)
    : mapi_(mapi), mapiEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  mapiThread_ = std::make_unique<MapiInitializeThread>(mapiEvent_.get(), mapi_);
}

CRtfWrapper::~CRtfWrapper() {
  // The thread lets MAPI go and ends before the event it signals is closed.
  mapiThread_.reset();
  connection_.reset();
  logger_.reset();
}

void CRtfWrapper::finalConstruct() {
  if (!mapiThread_->run()) VESK_HERE("CRtfWrapper::FinalConstruct").raise(HRESULT_FROM_WIN32(GetLastError()));
  logger_ = rtfWrapperLogger();
  aggregateExternalConnection(false, connection_, VESK_HERE("CRtfWrapper::FinalConstruct"));
}

ULONG CRtfWrapper::AddRef() {
  const ULONG count = Base::AddRef();
  // Only the step from 1 to 2 takes the module lock, and the step back to 1 in Release gives it
  // up; further references change nothing.
  if (count == 2 && countsOnModule_) {
    if (CRtfWrapperModule* module = CRtfWrapperModule::current()) module->lock();
  }
  return count;
}

ULONG CRtfWrapper::Release() {
  // Read before the base call, because that release may destroy the object and its members with
  // it.
  const bool counts = countsOnModule_;
  const ULONG count = Base::Release();
  if (count == 1 && counts) {
    if (CRtfWrapperModule* module = CRtfWrapperModule::current()) module->unlock();
  }
  return count;
}

HRESULT CRtfWrapper::wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags, IStream* compressed,
                                               IStream* rtf) {
  return threadHop(this, &CRtfWrapper::AS_wrapCompressedRtfStreamEx, streamFlags, codePage, flags, compressed, rtf);
}
HRESULT CRtfWrapper::isRtfStreamExAvailable() { return threadHop(this, &CRtfWrapper::AS_isRtfStreamExAvailable); }
HRESULT CRtfWrapper::rtfToUtf8(IStream* rtf, IStream* text) {
  return threadHop(this, &CRtfWrapper::AS_rtfToUtf8, rtf, text);
}
HRESULT CRtfWrapper::rtfToUnicode(IStream* rtf, IStream* text) {
  return threadHop(this, &CRtfWrapper::AS_rtfToUnicode, rtf, text);
}
HRESULT CRtfWrapper::unicodeToRtf(IStream* text, IStream* rtf, ULONG count, const ULONG* positions) {
  return threadHop(this, &CRtfWrapper::AS_unicodeToRtf, text, rtf, count, positions);
}
HRESULT CRtfWrapper::setClientProcessId(ULONG processId, ULONG processHandle) {
  return threadHop(this, &CRtfWrapper::AS_setClientProcessId, processId, processHandle);
}
HRESULT CRtfWrapper::getProcessId(ULONG* processId) {
  return threadHop(this, &CRtfWrapper::AS_getProcessId, processId);
}

HRESULT CRtfWrapper::AS_wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags, IStream* compressed,
                                                  IStream* rtf) {
  static constexpr const char* kFunction = "CRtfWrapper::AS_wrapCompressedRtfStreamEx";
  try {
    requireStream(compressed, kFunction);
    requireStream(rtf, kFunction);
    // Declared before the wrapper stream, so on every exit the stream is released while MAPI is
    // still initialised. After an exception both are gone before the handler calls failed().
    const MapiCall mapi(*this, kFunction);
    log(logSeverity::debug, __LINE__, kFunction,
        safeFormat("wrapCompressedRtfStreamEx called with flags = 0x%08x and cpid = %d", flags, codePage));
    const RTF_WCSINFO info{sizeof(RTF_WCSINFO), flags, codePage, codePage};
    RTF_WCSRETINFO returned{sizeof(RTF_WCSRETINFO), 0};
    ComPtr<IStream> wrapper;
    HRESULT hr = mapi_.WrapCompressedRTFStreamEx(compressed, &info, wrapper.put(), &returned);
    // E_FAIL is taken to mean that the extended call is unavailable, as in
    // AS_isRtfStreamExAvailable. The plain call then stands in with no stream flags to report,
    // except for MAPI_NATIVE_BODY, which it cannot serve.
    if (hr == E_FAIL) {
      if ((flags & MAPI_NATIVE_BODY) != 0) VESK_HERE(kFunction).raise(MAPI_E_NO_SUPPORT);
      returned.ulStreamFlags = 0;
      hr = mapi_.WrapCompressedRTFStream(compressed, flags, wrapper.put());
    }
    if (FAILED(hr)) VESK_HERE(kFunction).raise(hr);
    // A success code without a stream would otherwise lead to a null dereference below.
    if (!wrapper) VESK_HERE(kFunction).raise(E_ABORT);
    // MAPI_MODIFY selects the direction: with it, RTF is written through the wrapper into the
    // compressed stream and committed; without it, the compressed stream is read out into rtf,
    // which is left rewound for the caller.
    if ((flags & MAPI_MODIFY) != 0) {
      streamUtils::copy(rtf, wrapper.get(), true);
      hr = wrapper->Commit(0);
      if (FAILED(hr)) VESK_HERE(kFunction).raise(hr);
    } else {
      streamUtils::rewind(wrapper.get());
      streamUtils::copy(wrapper.get(), rtf, false);
      streamUtils::rewind(rtf);
    }
    wrapper.reset();
    if (streamFlags != nullptr) *streamFlags = returned.ulStreamFlags;
    return S_OK;
  } catch (...) {
    return failed(kFunction);
  }
}

HRESULT CRtfWrapper::AS_isRtfStreamExAvailable() {
  static constexpr const char* kFunction = "CRtfWrapper::AS_isRtfStreamExAvailable";
  try {
    const MapiCall mapi(*this, kFunction);
    log(logSeverity::debug, __LINE__, kFunction, L"isRtfStreamExAvailable called.");
    const RTF_WCSINFO info{sizeof(RTF_WCSINFO), 0, 0, 0};
    RTF_WCSRETINFO returned{sizeof(RTF_WCSRETINFO), 0};
    ComPtr<IStream> wrapper;
    // Probes with a null source stream, so other errors are expected and still count as available.
    // S_FALSE passes SUCCEEDED, so a caller must compare the result with S_OK.
    const HRESULT hr = mapi_.WrapCompressedRTFStreamEx(nullptr, &info, wrapper.put(), &returned);
    return hr == E_FAIL ? S_FALSE : S_OK;
  } catch (...) {
    return failed(kFunction);
  }
}

HRESULT CRtfWrapper::AS_rtfToUtf8(IStream* rtf, IStream* text) {
  static constexpr const char* kFunction = "CRtfWrapper::AS_rtfToUtf8";
  try {
    requireStream(rtf, kFunction);
    requireStream(text, kFunction);
    const MapiCall mapi(*this, kFunction);
    log(logSeverity::debug, __LINE__, kFunction, L"rtfToUtf8 called.");
    rtfToText(rtf, text, kUtf8Text);
    return S_OK;
  } catch (...) {
    return failed(kFunction);
  }
}

HRESULT CRtfWrapper::AS_rtfToUnicode(IStream* rtf, IStream* text) {
  static constexpr const char* kFunction = "CRtfWrapper::AS_rtfToUnicode";
  try {
    requireStream(rtf, kFunction);
    requireStream(text, kFunction);
    const MapiCall mapi(*this, kFunction);
    log(logSeverity::debug, __LINE__, kFunction, L"rtfToUnicode called.");
    rtfToText(rtf, text, kUnicodeText);
    return S_OK;
  } catch (...) {
    return failed(kFunction);
  }
}

void CRtfWrapper::rtfToText(IStream* rtf, IStream* text, WPARAM format) {
  // The control is created from the size of the input and lives only until this method returns, so
  // no text carries over between conversions.
  const std::unique_ptr<detail::RichEditWindow> control =
      detail::createRichEditControlForStreaming(streamUtils::getStreamSize(rtf));
  detail::streamIntoControl(control->get(), SF_RTF, rtf);
  detail::streamOutOfControl(control->get(), format, text, false);
}

HRESULT CRtfWrapper::AS_unicodeToRtf(IStream* text, IStream* rtf, ULONG count, const ULONG* positions) {
  static constexpr const char* kFunction = "CRtfWrapper::AS_unicodeToRtf";
  try {
    requireStream(text, kFunction);
    requireStream(rtf, kFunction);
    if (count != 0 && positions == nullptr) VESK_HERE(kFunction).raise(E_INVALIDARG, L"No positions for the blanks");
    const MapiCall mapi(*this, kFunction);
    log(logSeverity::debug, __LINE__, kFunction, L"unicodeToRtf called.");
    const std::unique_ptr<detail::RichEditWindow> control =
        detail::createRichEditControlForStreaming(streamUtils::getStreamSize(text));
    const HWND window = control->get();
    detail::streamIntoControl(window, kUnicodeText, text);
    // From the last position backwards, so that each blank lands at its offset in the
    // final text.
    static constexpr char16_t kBlank[] = u" ";
    SETTEXTEX blank{ST_SELECTION, kUtf16CodePage};
    // Positions must ascend, and positions[k] must be at least k because the subtraction is
    // unsigned. With "abc" and positions 1 and 3, the first pass inserts at 3 - 1 = 2 giving "ab
    // c", the second at 1 - 0 = 1 giving "a b c", with blanks at offsets 1 and 3. A count of 0
    // skips the loop.
    for (ULONG k = count; k-- > 0;) {
      const auto caret = static_cast<WPARAM>(positions[k] - k);
      // Equal start and end make an empty selection, so ST_SELECTION inserts the blank and
      // replaces no text.
      SendMessageW(window, EM_SETSEL, caret, static_cast<LPARAM>(caret));
      SendMessageW(window, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&blank), reinterpret_cast<LPARAM>(kBlank));
    }
    CHARFORMATW format{};
    format.cbSize = sizeof format;
    // CFM_BOLD is in the mask while dwEffects stays zero, which switches bold off. Applied after
    // the blanks are in, so SCF_ALL covers them too.
    format.dwMask = CFM_FACE | CFM_BOLD;
    static constexpr char16_t kArial[] = u"Arial";
    std::copy(std::begin(kArial), std::end(kArial), format.szFaceName);
    SendMessageW(window, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&format));
    detail::streamOutOfControl(window, SF_RTF, rtf, true);
    return S_OK;
  } catch (...) {
    return failed(kFunction);
  }
}

HRESULT CRtfWrapper::AS_setClientProcessId(ULONG processId, ULONG processHandle) {
  static constexpr const char* kFunction = "CRtfWrapper::AS_setClientProcessId";
  try {
    // No MapiCall here: a client can be registered without waiting for MAPI.
    log(logSeverity::debug, __LINE__, kFunction, L"setClientProcessId called.");
    ComPtr<IClientManip> clients;
    if (!connection_ || FAILED(connection_->QueryInterface(IID_IClientManip, clients.putVoid()))) {
      log(logSeverity::error, __LINE__, kFunction, L"Failed to add client process ID");
      return E_FAIL;
    }
    // The handle arrives as 32 bits and is zero-extended to pointer width.
    return clients->addClient(processId, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(processHandle)));
  } catch (...) {
    return failed(kFunction);
  }
}

HRESULT CRtfWrapper::AS_getProcessId(ULONG* processId) {
  if (processId == nullptr) return E_INVALIDARG;
  *processId = GetCurrentProcessId();
  return S_OK;
}

bool CRtfWrapper::initMapi() {
  static constexpr const char* kFunction = "CRtfWrapper::initMapi";
  if (!mapiEvent_) return false;
  // A successful wait consumes the signal and shuts out other callers until SetEvent below. The
  // signal is held only while MAPIInitialize runs, not for the whole conversion.
  const DWORD waited = WaitForSingleObject(mapiEvent_.get(), kMapiWaitMs);
  if (waited == WAIT_FAILED) VESK_HERE(kFunction).raise(HRESULT_FROM_WIN32(GetLastError()));
  if (waited != WAIT_OBJECT_0) {
    log(logSeverity::error, __LINE__, kFunction, L"Waiting for MAPI initialization timeouted.");
    // Ends the server for all its clients, with exit code 0, not just this call.
    TerminateProcess(GetCurrentProcess(), 0);
  }
  MAPIINIT_0 init{0, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
  const HRESULT hr = mapi_.MAPIInitialize(&init);
  // The next caller may initialise in any case: a failure here fails this call only.
  SetEvent(mapiEvent_.get());
  // Checked only after the event is set again; raising earlier would leave later callers to wait
  // until the time-out ends the process.
  if (FAILED(hr)) {
    log(logSeverity::error, __LINE__, kFunction, L"MAPIInitialize in worker thread failed with error.", hr);
    VESK_HERE(kFunction).raise(hr);
  }
  log(logSeverity::debug, __LINE__, kFunction, L"MAPI Initialized in worker thread");
  return true;
}

// Reached from the MapiCall destructor, hence on the thread that initialised MAPI; it does not
// wait for the event.
void CRtfWrapper::uninitializeMapi() {
  log(logSeverity::debug, __LINE__, "CRtfWrapper::uninitializeMapi", L"MAPI to be uninitialized in worker thread");
  mapi_.MAPIUninitialize();
}

HRESULT CRtfWrapper::failed(const char* function) noexcept {
  try {
    // Rethrows the exception being handled to sort it by type, so this may only be called from
    // inside a catch block; elsewhere the bare throw would terminate the process. bad_alloc has to
    // come before std::exception, its base, to keep its own HRESULT.
    throw;
  } catch (const HResultException& error) {
    if (logger_)
      logger_->logException(logSeverity::error, logFacility::rtfWrapper, __FILE__, __LINE__, function, L"", error);
    return error.getHResult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    if (logger_)
      logger_->logException(logSeverity::error, logFacility::rtfWrapper, __FILE__, __LINE__, function, L"", error);
    return E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}

void CRtfWrapper::log(int severity, int line, const char* function, const std::wstring& text, HRESULT hr) noexcept {
  // Nothing thrown by the logger may leave here: this also runs inside the MapiCall destructor and
  // before failed() has produced its result. Without a logger the call does nothing.
  try {
    if (logger_ && logger_->isEnabled(severity, logFacility::rtfWrapper))
      logger_->log(severity, logFacility::rtfWrapper, __FILE__, line, function, text, hr);
  } catch (...) {
    // A log line that cannot be written is dropped.
  }
}
