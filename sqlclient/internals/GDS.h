#pragma once
// The engine's client library, found and bound at run time. One process-wide GDS holds
// the 42 entry points of the engine's C API that the layer uses (bound in the order of
// the table below, all required) and two more it needs on Linux: the bounded message
// function and the engine shutdown. Every engine call of the layer goes through
// GDS::Call(), which never loads anything itself; the factories call GDS::Init() first.
//
// Search order of the process-wide load, each candidate tried with dlopen:
//   1. every absolute folder of the search paths (';'-separated; empty and relative
//      entries are skipped, so nothing is ever loaded from the current directory):
//      <folder>/lib/libfbclient.so.2 (the embedded engine's client in an engine root),
//      then <folder>/libfbclient.so.2;
//   2. libfbclient.so.2 by plain name, through the system's library path.

#include <ibase.h>

#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

// The required entry points, in binding order.
#define VESK_ENGINE_ENTRY_POINTS(X) \
  X(isc_create_database)            \
  X(isc_attach_database)            \
  X(isc_detach_database)            \
  X(isc_drop_database)              \
  X(isc_database_info)              \
  X(isc_open_blob2)                 \
  X(isc_create_blob2)               \
  X(isc_close_blob)                 \
  X(isc_cancel_blob)                \
  X(isc_get_segment)                \
  X(isc_put_segment)                \
  X(isc_seek_blob)                  \
  X(isc_blob_info)                  \
  X(isc_array_lookup_bounds)        \
  X(isc_array_get_slice)            \
  X(isc_array_put_slice)            \
  X(isc_vax_integer)                \
  X(isc_sqlcode)                    \
  X(isc_sql_interprete)             \
  X(isc_interprete)                 \
  X(isc_que_events)                 \
  X(isc_cancel_events)              \
  X(isc_start_multiple)             \
  X(isc_commit_transaction)         \
  X(isc_commit_retaining)           \
  X(isc_rollback_transaction)       \
  X(isc_rollback_retaining)         \
  X(isc_dsql_execute_immediate)     \
  X(isc_dsql_allocate_statement)    \
  X(isc_dsql_describe)              \
  X(isc_dsql_describe_bind)         \
  X(isc_dsql_prepare)               \
  X(isc_dsql_execute)               \
  X(isc_dsql_execute2)              \
  X(isc_dsql_fetch)                 \
  X(isc_dsql_free_statement)        \
  X(isc_dsql_set_cursor_name)       \
  X(isc_dsql_sql_info)              \
  X(isc_service_attach)             \
  X(isc_service_detach)             \
  X(isc_service_start)              \
  X(isc_service_query)

// Bound after the required ones, also required.
#define VESK_ENGINE_EXTRA_ENTRY_POINTS(X) \
  X(fb_interpret)                         \
  X(fb_shutdown)

namespace sqlclient_internals {

class GDS {
 public:
  // Loads and binds the process-wide library unless done (LogicException on failure).
  static void Init();
  // The process-wide library; LogicException "GDS not initialized." before Init, and
  // "The engine has been shut down." once the process exit has shut the engine down
  // (objects released after that make no engine call; the first such call is told on
  // stderr).
  static const GDS& Call();
  // The folders the process-wide load searches first (SqlClient::ClientLibSearchPaths).
  static void SetSearchPaths(const std::string& paths);
  // The files the process-wide load tries for the given search paths, in order.
  static std::vector<std::string> Candidates(const std::string& searchPaths);

  GDS() = default;
  GDS(const GDS&) = delete;
  GDS& operator=(const GDS&) = delete;

  // Loads the first candidate that opens and binds every entry point, unless this object
  // is initialised already. Exactly one thread loads; the others wait and find it done.
  void Load(const std::vector<std::string>& candidates);
  bool Initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
  // The file the library was loaded from (empty before a load).
  const std::string& LoadedFrom() const noexcept { return loadedFrom_; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define VESK_DECLARE_ENTRY_POINT(name) decltype(&::name) name = nullptr;
  VESK_ENGINE_ENTRY_POINTS(VESK_DECLARE_ENTRY_POINT)
  VESK_ENGINE_EXTRA_ENTRY_POINTS(VESK_DECLARE_ENTRY_POINT)
#undef VESK_DECLARE_ENTRY_POINT
#pragma GCC diagnostic pop

 private:
  void Bind(void* library);

  std::atomic<bool> initialized_{false};
  std::shared_mutex initLock_;
  void* library_ = nullptr;
  std::string loadedFrom_;
};

}  // namespace sqlclient_internals
