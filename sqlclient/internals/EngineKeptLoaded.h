#pragma once
// A thread-checking build keeps the engine's module in memory for the process's life
// (the sanitizer ignores the engine's own races only in a library that is never
// unloaded; see platform/system/EngineLeakCheckDefaults.h). The client library's plugin
// manager, though, shuts an engine provider down once it has been idle about a minute,
// and a module kept in memory keeps that shutdown: every later attach of the process
// would answer "connection shutdown". Holding one provider of the engine for the
// process's life keeps the manager from ever shutting it down.

namespace sqlclient_internals {

// In a thread-checking build, takes and keeps one engine provider from the plugin
// manager of the process's client library, once, until the engine shuts down;
// elsewhere does nothing.
void keepEngineProviderLoaded(void* clientLibrary);

}  // namespace sqlclient_internals
