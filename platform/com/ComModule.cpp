/*
 * Keeps one lock count and one optional idle handler for the whole process, in a state block made
 * on first use. An unlock that reaches zero copies the handler under the mutex and calls it after
 * letting go.
 */
#include "platform/com/ComModule.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {

struct ModuleState {
  std::atomic<LONG> count{0};
  std::mutex handlerMutex;
  std::shared_ptr<const std::function<void()>> idleHandler;
};

ModuleState& state() {
  // Never destroyed: objects may be released while the process exits.
  static ModuleState* const module = new ModuleState;
  return *module;
}

}  // namespace

LONG ComModule::lock() noexcept { return ++state().count; }

LONG ComModule::unlock() noexcept {
  ModuleState& module = state();
  const LONG count = --module.count;
  if (count == 0) {
    // Sharing ownership keeps the handler alive while it runs, even if setIdleHandler replaces it
    // meanwhile or from within it.
    std::shared_ptr<const std::function<void()>> handler;
    {
      std::lock_guard guard(module.handlerMutex);
      handler = module.idleHandler;
    }
    if (handler) (*handler)();
  }
  return count;
}

LONG ComModule::lockCount() noexcept { return state().count.load(); }

void ComModule::setIdleHandler(std::function<void()> handler) {
  ModuleState& module = state();
  std::lock_guard guard(module.handlerMutex);
  // An empty function is stored as null, which is what unlock tests.
  module.idleHandler = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
}
