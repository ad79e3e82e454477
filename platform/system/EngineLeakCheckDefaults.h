#pragma once
// The sanitizer defaults of a program that runs the embedded engine. Include it in the
// one source file that holds the program's main.
//
// The engine's modules are loaded with dlopen and use thread-local descriptors whose
// blocks the leak checker cannot follow (it faults on them at exit); it is told not to
// track dynamically loaded thread-local blocks. The engine and the ICU data it loads
// keep process-lifetime allocations that they never free; the leak checker is told to
// ignore what those libraries allocate. A thread-checking build reads the suppressions of
// the engine's internals from the file the build names, and keeps the engine loaded.
// Builds without sanitizers never call these.

extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libicuuc.so\n"
         "leak:libicui18n.so\n"
         "leak:libfbintl.so\n"
         "leak:libEngine12.so\n"
         "leak:libfbclient.so\n";
}

#ifdef VESK_TSAN_SUPPRESSIONS
// The engine takes one reader lock more often at once than the sanitizer's lock-order
// checker can follow, which aborts the program: that checker is off by default. A run
// that looks for lock-order inversions turns it on with cmake/tsan-engine-lock-order.supp,
// which says how.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" VESK_TSAN_SUPPRESSIONS ":detect_deadlocks=0:second_deadlock_stack=1";
}
#endif

#ifdef VESK_TSAN_ENGINE_PLUGIN
#include <dlfcn.h>

// The suppressions leave out every call the engine plugin makes into the sanitizer
// (called_from_lib), so that it does not stop at each of the engine's own races; the
// sanitizer allows that only for a library that is never unloaded, and the engine's
// plugin manager unloads it. So it is loaded before main and kept (RTLD_NODELETE): the
// engine's later loads and unloads only count references.
namespace {
[[maybe_unused]] void* const keptEnginePlugin = ::dlopen(VESK_TSAN_ENGINE_PLUGIN, RTLD_NOW | RTLD_NODELETE);
}
#endif
