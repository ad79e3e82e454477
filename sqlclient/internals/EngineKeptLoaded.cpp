/*
 * When VESK_TSAN_ENGINE_PLUGIN is defined, takes one provider from the client library's plugin
 * manager and registers a callback that gives it back as the engine shuts down. The two globals
 * carry the provider from the first step to the second. Other builds get an empty function, so
 * callers need no condition of their own.
 */
#include "sqlclient/internals/EngineKeptLoaded.h"

#ifdef VESK_TSAN_ENGINE_PLUGIN
#include <dlfcn.h>
#include <firebird/Interface.h>
#include <ibase.h>

#include <cstdio>
#include <mutex>
#endif

namespace sqlclient_internals {

#ifdef VESK_TSAN_ENGINE_PLUGIN
namespace {

// Filled by holdProvider and read by the shutdown callback, which is registered without a data
// pointer. A null gKept means that nothing is held.
Firebird::IMaster* gMaster = nullptr;
Firebird::IPluginBase* gKept = nullptr;

// The engine's shutdown waits until every provider is released: the held one goes
// before the providers are shut down.
int releaseKeptProvider(const int, const int, void*) {
  if (gKept != nullptr) gMaster->getPluginManager()->releasePlugin(gKept);
  // Clearing the pointer makes a repeated call harmless.
  gKept = nullptr;
  return 0;
}

void holdProvider(void* clientLibrary) {
  using MasterEntry = Firebird::IMaster* (*)();
  const auto entry = reinterpret_cast<MasterEntry>(::dlsym(clientLibrary, "fb_get_master_interface"));
  if (entry == nullptr) return;
  gMaster = entry();
  Firebird::CheckStatusWrapper status(gMaster->getStatus());
  Firebird::IPluginSet* const providers =
      gMaster->getPluginManager()->getPlugins(&status, Firebird::IPluginManager::TYPE_PROVIDER, "Engine12", nullptr);
  gKept = providers != nullptr ? providers->getPlugin(&status) : nullptr;
  // The set is needed only for the lookup; the provider taken from it stays held by its own
  // reference.
  if (providers != nullptr) providers->release();
  status.dispose();
  using ShutdownCallback = ISC_STATUS (*)(ISC_STATUS*, FB_SHUTDOWN_CALLBACK, int, void*);
  const auto callback = reinterpret_cast<ShutdownCallback>(::dlsym(clientLibrary, "fb_shutdown_callback"));
  ISC_STATUS_ARRAY registered{};
  // Without a registered callback nobody would release the provider at shutdown, so it is given
  // back at once and only a notice is printed.
  if (gKept == nullptr || callback == nullptr ||
      callback(registered, releaseKeptProvider, fb_shut_preproviders, nullptr) != 0) {
    releaseKeptProvider(0, 0, nullptr);
    std::fputs("SqlClient: the engine provider could not be held; an idle engine may shut down\n", stderr);
  }
}

}  // namespace

void keepEngineProviderLoaded(void* clientLibrary) {
  static std::once_flag once;
  std::call_once(once, [clientLibrary] { holdProvider(clientLibrary); });
}
#else
void keepEngineProviderLoaded(void*) {}
#endif

}  // namespace sqlclient_internals
