#include "rtfwrapper/CRtfWrapperModule.h"

#include <boost/algorithm/string/predicate.hpp>

#include "comsupport/IRtfWrapper2.h"
#include "comsupport/RtfWrapperProxy.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ServerProcess.h"
#include "platform/com/ThreadMessages.h"
#include "platform/hresults.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/ThreadId.h"
#include "platform/kernel/Time.h"
#include "platform/kernel/Wait.h"
#include "platform/module/Module.h"
#include "platform/threads/Thread.h"
#include "rtfwrapper/RtfWrapperClassFactory.h"
#include "rtfwrapper/RtfWrapperGlobalObject.h"
#include "rtfwrapper/RtfWrapperRegistration.h"

namespace {

std::atomic<CRtfWrapperModule*> currentModule{nullptr};

}  // namespace

// Gives the run's own reference back after the idle time-out, waits for the shutdown
// event and posts WM_QUIT to the main thread.
class CRtfWrapperModule::ShutdownMonitor : public Thread {
 public:
  ShutdownMonitor(CRtfWrapperModule& module, HANDLE shutdownEvent, DWORD mainThreadId)
      : Thread(false, "ShutdownMonitor"), module_(module), shutdownEvent_(shutdownEvent), mainThreadId_(mainThreadId) {}
  ~ShutdownMonitor() override { shutDown(); }

 protected:
  void execute() override {
    const HANDLE handles[] = {shutdownEvent_, getTerminationEvent()};
    DWORD wait = WaitForMultipleObjects(2, handles, FALSE, kIdleTimeoutMs);
    if (wait == WAIT_TIMEOUT) {
      module_.releaseStartHold();
      wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    }
    if (wait == WAIT_OBJECT_0) PostThreadMessageW(mainThreadId_, WM_QUIT, 0, 0);
  }

 private:
  CRtfWrapperModule& module_;
  const HANDLE shutdownEvent_;
  const DWORD mainThreadId_;
};

CRtfWrapperModule::CRtfWrapperModule(mapiLoader::RtfServerMapi& mapi)
    : mapi_(mapi), shutdownEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  currentModule = this;
}

CRtfWrapperModule::~CRtfWrapperModule() {
  CRtfWrapperModule* self = this;
  currentModule.compare_exchange_strong(self, nullptr);
}

CRtfWrapperModule* CRtfWrapperModule::current() noexcept { return currentModule.load(); }

LONG CRtfWrapperModule::lock() noexcept {
  ++lockCount_;
  auto count = static_cast<LONG>(CoAddRefServerProcess());
  // A client holds the server now: from here on its last release ends it.
  if (startHeld_.exchange(false)) count = static_cast<LONG>(CoReleaseServerProcess());
  return count;
}

void CRtfWrapperModule::releaseStartHold() noexcept {
  if (!startHeld_.exchange(false)) return;
  if (CoReleaseServerProcess() == 0) SetEvent(shutdownEvent_.get());
}

void CRtfWrapperModule::quit() noexcept {
  quitting_ = true;
  CoSuspendClassObjects();
  SetEvent(shutdownEvent_.get());
}

HRESULT CRtfWrapperModule::globalInterfaceTable(IGlobalInterfaceTable** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::lock_guard guard(tableMutex_);
  if (!globalInterfaceTable_) {
    const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IGlobalInterfaceTable, globalInterfaceTable_.putVoid());
    if (FAILED(hr)) return hr;
  }
  return globalInterfaceTable_->QueryInterface(IID_IGlobalInterfaceTable, reinterpret_cast<void**>(out));
}

LONG CRtfWrapperModule::unlock() noexcept {
  --lockCount_;
  const auto count = static_cast<LONG>(CoReleaseServerProcess());
  if (count != 0) return count;
  // The release to zero has suspended the class objects: an activation from now on
  // goes to a new server, not to this one on its way out. The quit follows at once,
  // without an idle period.
  SetEvent(shutdownEvent_.get());
  return 0;
}

LONG CRtfWrapperModule::lockCount() const noexcept { return lockCount_.load(); }

CRtfWrapperModule::Command CRtfWrapperModule::parseCommandLine(const std::vector<std::wstring>& words) {
  static constexpr std::pair<const wchar_t*, Command> kSwitches[] = {
      {L"RegServer", Command::RegServer},
      {L"UnregServer", Command::UnregServer},
      {L"RegServerPerUser", Command::RegServerPerUser},
      {L"UnregServerPerUser", Command::UnregServerPerUser},
  };
  for (const std::wstring& word : words) {
    if (word.size() < 2 || (word[0] != L'-' && word[0] != L'/')) continue;
    const std::wstring name = word.substr(1);
    for (const auto& [text, command] : kSwitches) {
      if (boost::algorithm::iequals(name, text)) return command;
    }
  }
  return Command::Serve;
}

HRESULT CRtfWrapperModule::winMain(const std::vector<std::wstring>& words) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool initialized = SUCCEEDED(hr);
  if (hr == RPC_E_CHANGED_MODE && GetModuleHandleW(L"Mscoree.dll") != nullptr) hr = S_OK;
  if (FAILED(hr)) return hr;
  const std::wstring modulePath = rtfWrapperModulePath();
  switch (parseCommandLine(words)) {
    case Command::RegServer: hr = rtfWrapperRegistration::registerServer(modulePath, false); break;
    case Command::UnregServer: hr = rtfWrapperRegistration::unregisterServer(modulePath, false); break;
    case Command::RegServerPerUser: hr = rtfWrapperRegistration::registerServer(modulePath, true); break;
    case Command::UnregServerPerUser: hr = rtfWrapperRegistration::unregisterServer(modulePath, true); break;
    case Command::Serve: hr = runServer(); break;
  }
  if (initialized) CoUninitialize();
  return hr;
}

HRESULT CRtfWrapperModule::runServer() {
  ensureThreadMessageQueue();
  mainThreadId_ = GetCurrentThreadId();
  if (!shutdownEvent_) return E_OUTOFMEMORY;
  // Only what happens from now on ends this run; a quit asked for already does.
  ResetEvent(shutdownEvent_.get());
  if (quitting_) SetEvent(shutdownEvent_.get());
  // Clients in other processes reach the object through IRtfWrapper2's stub.
  registerRtfWrapperMarshaling();
  DWORD cookie = 0;
  {
    ComPtr<IClassFactory> factory = RtfWrapperClassFactory::create(mapi_);
    const HRESULT hr = CoRegisterClassObject(CLSID_RtfWrapper, factory.get(), CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (FAILED(hr)) return hr;
  }
  CoAddRefServerProcess();
  startHeld_ = true;
  CoResumeClassObjects();
  {
    ShutdownMonitor monitor(*this, shutdownEvent_.get(), mainThreadId_);
    if (!monitor.run()) {
      CoRevokeClassObject(cookie);
      return E_OUTOFMEMORY;
    }
    runMessageLoop();
  }
  // A run ended before its idle time-out still holds its own reference.
  releaseStartHold();
  CoRevokeClassObject(cookie);
  // The revoke let the conversion object go; with the logger gone too, the log file is
  // free for the next server, which may already be starting while this one pauses.
  if (const std::shared_ptr<RtfWrapperGlobalObject> global = RtfWrapperGlobalObject::instance())
    global->releaseLogger();
  Sleep(pauseMs_);
  mainThreadId_ = 0;
  return S_OK;
}

std::wstring rtfWrapperModulePath() {
  std::wstring path(4096, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}
