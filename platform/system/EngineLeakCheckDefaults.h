#pragma once
// The sanitizer defaults of a program that runs the embedded engine. Include it in the
// one source file that holds the program's main.
//
// The engine's modules are loaded with dlopen and use thread-local descriptors whose
// blocks the leak checker cannot follow (it faults on them at exit); it is told not to
// track dynamically loaded thread-local blocks. The engine and the ICU data it loads
// keep process-lifetime allocations that they never free; the leak checker is told to
// ignore what those libraries allocate. Builds without sanitizers never call these.

extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libicuuc.so\n"
         "leak:libicui18n.so\n"
         "leak:libfbintl.so\n"
         "leak:libEngine12.so\n"
         "leak:libfbclient.so\n";
}
