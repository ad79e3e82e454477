#include "sqlclient/internals/EngineKeptLoaded.h"

#ifdef VESK_TSAN_ENGINE_PLUGIN
#include <dlfcn.h>
#include <firebird/Interface.h>
#include <ibase.h>

#include <cstdio>
#endif

namespace sqlclient_internals {

#ifdef VESK_TSAN_ENGINE_PLUGIN
namespace {

Firebird::IMaster* gMaster = nullptr;
Firebird::IPluginBase* gKept = nullptr;

// The engine's shutdown waits until every plugin is released: the held provider goes
// before the providers are shut down.
int releaseKeptProvider(const int, const int, void*) {
  if (gKept != nullptr) gMaster->getPluginManager()->releasePlugin(gKept);
  gKept = nullptr;
  return 0;
}

}  // namespace

void keepEngineProviderLoaded(void* clientLibrary) {
  using MasterEntry = Firebird::IMaster* (*)();
  const auto entry = reinterpret_cast<MasterEntry>(::dlsym(clientLibrary, "fb_get_master_interface"));
  if (entry == nullptr) return;
  Firebird::IMaster* const master = entry();
  Firebird::CheckStatusWrapper status(master->getStatus());
  Firebird::IPluginSet* const providers =
      master->getPluginManager()->getPlugins(&status, Firebird::IPluginManager::TYPE_PROVIDER, "Engine12", nullptr);
  // The plugin is released only when the engine shuts down: its reference keeps the
  // provider in use.
  gMaster = master;
  gKept = providers != nullptr ? providers->getPlugin(&status) : nullptr;
  if (providers != nullptr) providers->release();
  status.dispose();
  using ShutdownCallback = ISC_STATUS (*)(ISC_STATUS*, FB_SHUTDOWN_CALLBACK, int, void*);
  const auto callback = reinterpret_cast<ShutdownCallback>(::dlsym(clientLibrary, "fb_shutdown_callback"));
  ISC_STATUS_ARRAY registered{};
  if (gKept == nullptr || callback == nullptr ||
      callback(registered, releaseKeptProvider, fb_shut_preproviders, nullptr) != 0) {
    releaseKeptProvider(0, 0, nullptr);
    std::fputs("SqlClient: the engine provider could not be held; an idle engine may shut down\n", stderr);
  }
}
#else
void keepEngineProviderLoaded(void*) {}
#endif

}  // namespace sqlclient_internals
