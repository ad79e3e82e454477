/*
 * Keeps MAPI initialised from a thread of its own. The event is set after MAPIInitialize has
 * succeeded, so whoever waits for it finds MAPI ready; the thread then sleeps until its
 * termination event and undoes MAPI and COM in reverse order.
 */
#include "rtfwrapper/MapiInitializeThread.h"

#include "platform/com/Apartment.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Wait.h"
#include "rtfwrapper/RtfWrapperGlobalObject.h"

MapiInitializeThread::MapiInitializeThread(HANDLE mapiEvent, mapiLoader::RtfServerMapi& mapi)
    : Thread(false, "MapiInitializeThread"), mapiEvent_(mapiEvent), mapi_(mapi) {}

// Shut down here rather than left to the base class, while the members that execute uses still
// exist.
MapiInitializeThread::~MapiInitializeThread() { shutDown(); }

void MapiInitializeThread::execute() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const boost::shared_ptr<ILogger> logger = rtfWrapperLogger();
  // MAPI_NO_COINIT leaves COM to the CoInitializeEx above.
  MAPIINIT_0 init{0, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
  const HRESULT hr = mapi_.MAPIInitialize(&init);
  if (FAILED(hr)) {
    if (logger)
      logger->log(logSeverity::error, logFacility::rtfWrapper, __FILE__, __LINE__,
                  "CRtfWrapper::MapiInitializeThread::execute", L"MAPIInitialize in primary thread failed with error.",
                  hr);
    TerminateProcess(GetCurrentProcess(), 0);
  }
  if (logger && logger->isEnabled(logSeverity::debug, logFacility::rtfWrapper))
    logger->log(logSeverity::debug, logFacility::rtfWrapper, __FILE__, __LINE__,
                "CRtfWrapper::MapiInitializeThread::execute", L"MAPI Initialized in primary thread", 0);
  SetEvent(mapiEvent_);
  WaitForSingleObject(getTerminationEvent(), INFINITE);
  if (logger && logger->isEnabled(logSeverity::debug, logFacility::rtfWrapper))
    logger->log(logSeverity::debug, logFacility::rtfWrapper, __FILE__, __LINE__,
                "CRtfWrapper::MapiInitializeThread::execute", L"MAPI to be uninitialized in primary thread", 0);
  mapi_.MAPIUninitialize();
  // Just a successful CoInitializeEx, S_FALSE included, may be balanced by CoUninitialize.
  if (SUCCEEDED(com)) CoUninitialize();
}
