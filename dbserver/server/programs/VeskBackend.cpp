// VeskBackend: the cache server, a local COM server of the one class AppServer.
//
//   VeskBackend [-RegServer | -UnregServer | -RegServerPerUser | -UnregServerPerUser]
//
// A switch (after '-' or '/', in any case) registers or removes the server and ends
// with the result; without one the program serves until it has been idle for a while
// after its last client (or from its start, when no client comes), and SIGTERM or
// SIGINT ends it the same way. A backend started while the user's previous one is on its
// way out waits for it (BackendInstance.h). The exit code is 0 after success; a failure gives the low
// byte of its HRESULT (255 where that byte is 0, which would read as success) and the
// HRESULT's name on the standard error.

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <clocale>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bodies/RtfClient.h"
#include "common/HResultNames.h"
#include "dbserver/objects/CorruptionReporter.h"
#include "dbserver/objects/ObjectMakers.h"
#include "dbserver/props/BodyConversionAdapter.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/server/AppServerGroupFactory.h"
#include "dbserver/server/BackendEngineRoot.h"
#include "dbserver/server/BackendInstance.h"
#include "dbserver/server/CDbServerModule.h"
#include "dbserver/server/GlobalObject.h"
#include "dbserver/storeprovider/StoreProviderServer.h"
#include "platform/TempFiles.h"
#include "platform/crashguard/CrashGuard.h"
#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/system/EngineLeakCheckDefaults.h"
#include "platform/system/QuitSignals.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

// The corruption hook is installed by a static object of the reporter's file; naming
// the file's function keeps it in the program.
[[maybe_unused]] const auto keepCorruptionReporter = &CorruptionReporter::getForProfile;

int exitCode(HRESULT hr, bool quiet = false) {
  if (SUCCEEDED(hr)) return 0;
  if (!quiet)
    std::fprintf(stderr, "VeskBackend: failed with %s (0x%08x)\n", hresultToString(hr).c_str(),
                 static_cast<unsigned>(hr));
  const int low = static_cast<int>(static_cast<unsigned>(hr) & 0xFFu);
  return low == 0 ? 255 : low;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine takes file names through the character-type locale; a UTF-8 one lets
  // profile folders outside ASCII through.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // SIGTERM and SIGINT end the sessions and then the run, as the idle quit does; before
  // and after the run they wait for the program's own end.
  std::mutex quitMutex;
  std::function<void()> quitRun;  // guarded by quitMutex
  std::atomic<bool> signalled{false};
  const QuitSignals signals([&] {
    signalled = true;
    std::lock_guard guard(quitMutex);
    if (quitRun) quitRun();
  });
  const std::optional<std::string> program = backendEngineRoot::programFilePath();
  backendEngineRoot::prepareEngineRoot(program);
  crashguard::initDbServer();

  std::vector<std::wstring> words;
  for (int i = 1; i < argc; ++i) words.push_back(utf::utf8ToWide(argv[i]));
  const bool forActivation = std::any_of(words.begin(), words.end(), [](const std::wstring& word) {
    return boost::algorithm::iequals(word, L"-Embedding") || boost::algorithm::iequals(word, L"/Embedding");
  });
  // Taken first and held until the engine has let go of the profile's databases, so that
  // the next backend attaches them only then.
  BackendInstance instance;
  if (CDbServerModule::parseCommandLine(words) == CDbServerModule::Command::Serve) {
    const HRESULT held = instance.acquire([&signalled] { return signalled.load(); });
    if (FAILED(held)) {
      if (const std::string problem = tempfiles::privateFolderProblem(); !problem.empty())
        std::fprintf(stderr, "VeskBackend: cannot serve: %s\n", problem.c_str());
      else if (!forActivation)
        std::fprintf(stderr, "VeskBackend: another backend serves this user (%s)\n",
                     storeProvider::socketPath().c_str());
      // One started for a client's activation that finds another serving just ends: its
      // client reaches the one that serves.
      return exitCode(held, forActivation);
    }
  }

  std::shared_ptr<GlobalObject> global;
  try {
    global = std::make_shared<GlobalObject>();
    // The connections open stores, folders, messages and attachments through the makers.
    ObjectMakers::installAll();
    // The first connection group brings the full-text indexing service up.
    FTSIndexingServiceImpl::installAsCreator();
    // Messages keep their recipients in the store's recipient table and convert their
    // bodies through the RTF conversion server.
    installMessageSeams(std::make_shared<RecipientHolderRows>(),
                        std::make_shared<BodyConversionAdapter>(std::make_shared<RtfClient>()));
    GlobalObject::publish(global.get());
    global->setConnectionGroupFactory(boost::make_shared<AppServerGroupFactory>());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "VeskBackend: cannot start: %s\n", error.what());
    return exitCode(E_FAIL);
  }

  HRESULT hr = S_OK;
  {
    // The store provider's stand-in serves its clients while the class object is live.
    StoreProviderServer standIn;
    CDbServerModule module(utf::utf8ToWide(program.value_or(std::string())));
    module.setServingHandler([&standIn, forActivation] {
      const HRESULT started = standIn.start();
      if (SUCCEEDED(started)) return started;
      if (const std::string problem = tempfiles::privateFolderProblem(); !problem.empty())
        std::fprintf(stderr, "VeskBackend: cannot serve: %s\n", problem.c_str());
      // One started for a client's activation that finds another serving just ends: its
      // client reaches the one that serves.
      else if (started == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) && !forActivation)
        std::fprintf(stderr, "VeskBackend: another backend serves this user (%s)\n",
                     storeProvider::socketPath().c_str());
      return started;
    });
    module.setSessionHandlers([&standIn] { standIn.suspend(); }, [&standIn] { return standIn.resume(); });
    {
      std::lock_guard guard(quitMutex);
      quitRun = [&standIn, &module] {
        standIn.stop();
        module.quit();
      };
      if (signalled) quitRun();
    }
    hr = module.winMain(words);
    {
      std::lock_guard guard(quitMutex);
      quitRun = nullptr;
    }
    standIn.stop();
  }
  global->shutdown();
  installMessageSeams({}, {});
  GlobalObject::publish(nullptr);
  global.reset();
  instance.release();
  std::fflush(stdout);
  return exitCode(hr);
}
