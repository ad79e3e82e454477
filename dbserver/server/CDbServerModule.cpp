#include "dbserver/server/CDbServerModule.h"

#include <boost/algorithm/string/predicate.hpp>
#include <utility>

#include "dbserver/server/CAppServer.h"
#include "dbserver/server/DbServerRegistration.h"
#include "dbserver/server/IAppServer.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComModule.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ThreadMessages.h"
#include "platform/hresults.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/ThreadId.h"
#include "platform/kernel/Time.h"
#include "platform/kernel/Wait.h"
#include "platform/threads/Thread.h"

// Waits for the lock count to stay at 0 for the idle time-out, then ends the run.
class CDbServerModule::IdleMonitor : public Thread {
 public:
  explicit IdleMonitor(CDbServerModule& module) : Thread(false, "IdleMonitor"), module_(module) {}
  ~IdleMonitor() override { shutDown(); }

 protected:
  void execute() override {
    const HANDLE handles[] = {module_.idleEvent_.get(), getTerminationEvent()};
    for (;;) {
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return;
      // Quiet for a whole time-out: each new signal starts it again.
      for (;;) {
        module_.activity_ = false;
        const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, kIdleTimeoutMs);
        if (wait == WAIT_OBJECT_0 + 1) return;
        if (wait != WAIT_OBJECT_0) break;
      }
      if (module_.activity_ || ComModule::lockCount() != 0) continue;
      std::lock_guard guard(module_.suspendMutex_);
      if (module_.quitting_) return;
      // No new session from here on: each one taken holds a lock, counted below.
      if (module_.suspendSessions_) module_.suspendSessions_();
      if (ComModule::lockCount() == 0) {
        module_.suspendClassObjects();
        if (ComModule::lockCount() == 0) {
          module_.quitting_ = true;
          PostThreadMessageW(module_.mainThreadId_, WM_QUIT, 0, 0);
          return;
        }
        // An activation slipped in between: the process lives on, so later clients
        // must reach it again.
        CoResumeClassObjects();
      }
      if (module_.resumeSessions_) module_.resumeSessions_();
    }
  }

 private:
  CDbServerModule& module_;
};

CDbServerModule::CDbServerModule(std::wstring modulePath) : modulePath_(std::move(modulePath)) {}

CDbServerModule::~CDbServerModule() = default;

CDbServerModule::Command CDbServerModule::parseCommandLine(const std::vector<std::wstring>& words) {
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

HRESULT CDbServerModule::winMain(const std::vector<std::wstring>& words) {
  // No other runtime shares the process, so a mode change cannot be tolerated here.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  switch (parseCommandLine(words)) {
    case Command::RegServer: hr = dbServerRegistration::registerServer(modulePath_, false); break;
    case Command::UnregServer: hr = dbServerRegistration::unregisterServer(modulePath_, false); break;
    case Command::RegServerPerUser: hr = dbServerRegistration::registerServer(modulePath_, true); break;
    case Command::UnregServerPerUser: hr = dbServerRegistration::unregisterServer(modulePath_, true); break;
    case Command::Serve: hr = run(); break;
  }
  CoUninitialize();
  return hr;
}

HRESULT CDbServerModule::run() {
  ensureThreadMessageQueue();
  mainThreadId_ = GetCurrentThreadId();
  DWORD cookie = 0;
  {
    ComPtr<IClassFactory> factory;
    HRESULT hr = CAppServer::createClassObject(factory);
    if (SUCCEEDED(hr))
      hr = CoRegisterClassObject(CLSID_AppServer, factory.get(), CLSCTX_LOCAL_SERVER,
                                 REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (FAILED(hr)) {
      mainThreadId_ = 0;
      return hr;
    }
  }
  if (!idleEvent_) idleEvent_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HRESULT result = S_OK;
  {
    IdleMonitor monitor(*this);
    if (!idleEvent_ || !monitor.run()) {
      CoRevokeClassObject(cookie);
      mainThreadId_ = 0;
      return E_FAIL;
    }
    ComModule::setIdleHandler([this] { onIdle(); });
    // The run's own lock: its release starts the idle time of a backend nobody uses.
    ComModule::lock();
    result = CoResumeClassObjects();
    if (SUCCEEDED(result) && servingHandler_) result = servingHandler_();
    // A failure stops the monitor as it leaves.
    if (FAILED(result)) ComModule::setIdleHandler({});
    ComModule::unlock();
    if (SUCCEEDED(result) && !quitting_) runMessageLoop();
    ComModule::setIdleHandler({});
  }
  CoRevokeClassObject(cookie);
  if (SUCCEEDED(result)) Sleep(kPauseMs);
  mainThreadId_ = 0;
  return result;
}

HRESULT CDbServerModule::suspendClassObjects() { return CoSuspendClassObjects(); }

void CDbServerModule::quit() noexcept {
  std::lock_guard guard(suspendMutex_);
  if (quitting_.exchange(true)) return;
  suspendClassObjects();
  // A run that is not serving yet sees the flag before its message loop.
  if (const DWORD mainThread = mainThreadId_.load(); mainThread != 0) PostThreadMessageW(mainThread, WM_QUIT, 0, 0);
}

void CDbServerModule::onIdle() noexcept {
  activity_ = true;
  SetEvent(idleEvent_.get());
}
