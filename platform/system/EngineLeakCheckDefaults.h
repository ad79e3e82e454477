#pragma once
// The sanitizer defaults of a program that runs the embedded engine. Include it in the
// one source file that holds the program's main.
//
// The engine's modules are loaded with dlopen and use thread-local descriptors whose
// blocks the leak checker cannot follow (it faults on them at exit); it is told not to
// track dynamically loaded thread-local blocks. The engine and the ICU data it loads
// keep process-lifetime allocations that they never free; the leak checker is told to
// ignore what those libraries allocate. A thread-checking build reads the suppressions of
// the engine's internals from the file the build names. Builds without sanitizers never
// call these.

extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libicuuc.so\n"
         "leak:libicui18n.so\n"
         "leak:libfbintl.so\n"
         "leak:libEngine12.so\n"
         "leak:libfbclient.so\n";
}

#ifdef VESK_TSAN_SUPPRESSIONS
#include <dlfcn.h>

extern "C" const char* __tsan_default_options() {
  return "suppressions=" VESK_TSAN_SUPPRESSIONS ":second_deadlock_stack=1";
}

#ifdef VESK_TSAN_ENGINE
namespace {
// The thread checker leaves out the engine's own lock calls (it holds more locks at once
// than the checker follows), which it allows only for a library that is never unloaded:
// the engine plugin is loaded once more before main, never to be unloaded.
[[maybe_unused]] void* const keptEnginePlugin = dlopen(VESK_TSAN_ENGINE, RTLD_LAZY | RTLD_NODELETE);
}  // namespace
#endif
#endif
