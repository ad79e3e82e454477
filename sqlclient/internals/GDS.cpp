/*
 * Loads the client library at run time, binds its entry points and hands them out through
 * GDS::Call(). Init must come first: it tries the candidate paths in order, binds the functions,
 * has the engine provider held and registers the exit handler. One instance serves the whole
 * process. After the handler has run, Call() throws, so late clean-up code doesn't reach a stopped
 * engine.
 */
#include "sqlclient/internals/GDS.h"

#include <dlfcn.h>

#include <boost/algorithm/string/split.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sqlclient/ClientLibrary.h"
#include "sqlclient/internals/EngineKeptLoaded.h"
#include "sqlclient/internals/Exceptions.h"

namespace sqlclient_internals {

namespace {

#define VESK_COUNT_ENTRY_POINT(name) +1
// Each listed name expands to +1, so adding or removing one needs a new number here. The extra
// entry points bound below aren't part of this count.
static_assert(0 VESK_ENGINE_ENTRY_POINTS(VESK_COUNT_ENTRY_POINT) == 42, "the layer binds 42 entry points");
#undef VESK_COUNT_ENTRY_POINT

constexpr const char* kLibraryName = "libfbclient.so.2";

// Never destroyed: objects released during the exit still find the entry points.
GDS& processLibrary() {
  static GDS* const library = new GDS;
  return *library;
}

// Read when Init loads the library; paths set after a successful load have no effect. As a
// function-local static it can be used during static initialization too.
std::string& searchPaths() {
  static std::string paths;
  return paths;
}

// Set by the exit handler once the engine is shut down.
std::atomic<bool> engineDown{false};

// Engine threads must be stopped before the process tears itself down. The exit handler
// runs before the client library's own teardown; objects still held then (at namespace
// scope, say) are released later, when their engine calls are skipped (GDS::Call).
void shutdownEngine() {
  const GDS& library = processLibrary();
  // The flag is set before the shutdown begins, so calls made while it runs are already refused,
  // and the exchange lets just one caller through.
  if (!library.Initialized() || engineDown.exchange(true)) return;
  library.fb_shutdown(0, fb_shutrsn_app_stopped);
}

[[noreturn]] void refuseAfterShutdown() {
  static std::atomic<bool> told{false};
  // The notice is printed once per process, while the exception is thrown on every refused call.
  if (!told.exchange(true))
    std::fputs("SqlClient: an object released after the engine shut down at exit skips its engine calls\n", stderr);
  throw LogicExceptionImpl("GDS::Call()", "The engine has been shut down.");
}

}  // namespace

void GDS::SetSearchPaths(const std::string& paths) { searchPaths() = paths; }

// For "/opt/fb;rel;" the result is "/opt/fb/lib/libfbclient.so.2", "/opt/fb/libfbclient.so.2" and
// the bare library name. Empty and relative entries are skipped.
std::vector<std::string> GDS::Candidates(const std::string& paths) {
  std::vector<std::string> entries;
  boost::split(entries, paths, [](char c) { return c == ';'; });
  std::vector<std::string> candidates;
  for (std::string& entry : entries) {
    if (entry.empty() || entry.front() != '/') continue;
    if (entry.back() != '/') entry.push_back('/');
    candidates.push_back(entry + "lib/" + kLibraryName);
    candidates.push_back(entry + kLibraryName);
  }
  // The bare name comes last and leaves the search to the system's dynamic loader, so the list is
  // never empty.
  candidates.emplace_back(kLibraryName);
  return candidates;
}

void GDS::Init() {
  GDS& library = processLibrary();
  if (library.Initialized()) return;
  // Throws when no library can be loaded or bound, and then neither the provider nor the exit
  // handler is set up.
  library.Load(Candidates(searchPaths()));
  keepEngineProviderLoaded(library.library_);
  static std::once_flag atExit;
  // Exit handlers run in reverse order of registration, so registering after the load puts this
  // one ahead of those the library registered while loading.
  std::call_once(atExit, [] { std::atexit(shutdownEngine); });
}

const GDS& GDS::Call() {
  const GDS& library = processLibrary();
  if (!library.Initialized()) throw LogicExceptionImpl("GDS::Call()", "GDS not initialized.");
  if (engineDown.load(std::memory_order_acquire)) refuseAfterShutdown();
  return library;
}

void GDS::Load(const std::vector<std::string>& candidates) {
  if (Initialized()) return;
  std::unique_lock<std::shared_mutex> guard(initLock_);
  // Checked again under the lock, because another thread may have finished loading while this one
  // waited.
  if (Initialized()) return;
  library_ = nullptr;
  for (const std::string& candidate : candidates) {
    // RTLD_NOW resolves all symbols at once, so a library with missing dependencies fails here and
    // the next candidate gets its turn.
    library_ = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ != nullptr) {
      loadedFrom_ = candidate;
      break;
    }
  }
  if (library_ == nullptr) throw LogicExceptionImpl("GDS::Init()", "Can't find or load FBCLIENT.DLL or GDS32.DLL");
  Bind(library_);
  // Set last, so that a thread which sees the flag also finds the bound pointers. If Bind throws,
  // it stays false and a later Init tries again.
  initialized_.store(true, std::memory_order_release);
}

void GDS::Bind(void* library) {
// One macro argument supplies the member, its function type and the symbol name, so they can't
// drift apart. The first missing symbol ends the binding with its name in the message.
#define VESK_BIND_ENTRY_POINT(name)                                 \
  name = reinterpret_cast<decltype(name)>(::dlsym(library, #name)); \
  if (name == nullptr) throw LogicExceptionImpl("GDS::Init()", "Entry-point %s not found", #name);
  VESK_ENGINE_ENTRY_POINTS(VESK_BIND_ENTRY_POINT)
  VESK_ENGINE_EXTRA_ENTRY_POINTS(VESK_BIND_ENTRY_POINT)
#undef VESK_BIND_ENTRY_POINT
}

}  // namespace sqlclient_internals

namespace SqlClient {

void ClientLibSearchPaths(const std::string& paths) { sqlclient_internals::GDS::SetSearchPaths(paths); }

// The lowest byte is ignored: 0x01020304 and 0x010203FF would be compatible, 0x01020404 would not.
bool CheckVersion(std::uint32_t version) { return (version & 0xFFFFFF00u) == (kInterfaceVersion & 0xFFFFFF00u); }

}  // namespace SqlClient
