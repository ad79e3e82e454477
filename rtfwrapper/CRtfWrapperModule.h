#pragma once
// The executable module of the RTF conversion server: COM set-up, the registration
// switches and the server's run. While it serves, the server process's reference
// count (objects with clients, LockServer) keeps it running; when the count reaches
// zero the class object is suspended and the main thread's message loop told to quit
// at once, so an activation from then on starts a new server. The run itself holds one
// reference from its start until the first client's lock or the idle time-out, so a
// server that no client reaches (its starter gone, or started by hand) ends too.
// SIGTERM and SIGINT (quit) end the run the same way.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mapiloader/RtfServerMapi.h"
#include "platform/com/ComPtr.h"
#include "platform/com/GlobalInterfaceTable.h"
#include "platform/kernel/Handle.h"
#include "platform/wintypes.h"

class CRtfWrapperModule {
 public:
  // The switches, each after '-' or '/' in any case.
  enum class Command { Serve, RegServer, UnregServer, RegServerPerUser, UnregServerPerUser };

  // Becomes the process's module (see current) until it is destroyed.
  explicit CRtfWrapperModule(mapiLoader::RtfServerMapi& mapi);
  virtual ~CRtfWrapperModule();
  CRtfWrapperModule(const CRtfWrapperModule&) = delete;
  CRtfWrapperModule& operator=(const CRtfWrapperModule&) = delete;

  // The module of the process, null when none is made.
  static CRtfWrapperModule* current() noexcept;

  // Adds a server process reference; the count after it.
  virtual LONG lock() noexcept;
  // Releases one; at zero the class objects are suspended and the shutdown monitor
  // woken, which posts WM_QUIT to the main thread. The count after it.
  virtual LONG unlock() noexcept;
  virtual LONG lockCount() const noexcept;
  // The process's standard global interface table, created on first use and kept by the
  // module; `out` gets a reference of its own. E_POINTER for a null out pointer; the
  // creation's failure (COM not initialised on the thread, for one).
  virtual HRESULT globalInterfaceTable(IGlobalInterfaceTable** out) noexcept;

  // The command of a command line (the words after the program's name).
  static Command parseCommandLine(const std::vector<std::wstring>& words);

  // Initialises COM, then registers, removes or serves as the words say, and
  // uninitialises COM: the HRESULT of the work, which decides the program's exit code.
  HRESULT winMain(const std::vector<std::wstring>& words);

  // Ends the run from any thread (for SIGTERM and SIGINT): the class objects suspended
  // and the shutdown monitor woken.
  void quit() noexcept;

  // How long the run's own reference keeps a server that no client reaches.
  static constexpr DWORD kIdleTimeoutMs = 5000;

  // Serves the class until the quit: registers its class object for local activation
  // (suspended, then resumed), starts the shutdown monitor and runs the message loop;
  // afterwards revokes the class object and pauses. Needs COM on the calling thread.
  HRESULT runServer();

 private:
  class ShutdownMonitor;

  // Gives the run's own reference back, once; at zero as unlock does.
  void releaseStartHold() noexcept;

  mapiLoader::RtfServerMapi& mapi_;
  std::atomic<DWORD> mainThreadId_{0};
  std::atomic<LONG> lockCount_{0};
  // After the class objects are revoked, before COM goes.
  const DWORD pauseMs_ = 1000;
  const UniqueHandle shutdownEvent_;  // set by unlock and quit, watched by the run's monitor
  std::atomic<bool> startHeld_{false};
  std::atomic<bool> quitting_{false};
  std::mutex tableMutex_;
  ComPtr<IGlobalInterfaceTable> globalInterfaceTable_;  // guarded by tableMutex_
};

// The path of the running program.
std::wstring rtfWrapperModulePath();
