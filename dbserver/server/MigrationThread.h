#pragma once
// CAppServer::MigrationThread: the one migration of the process, on a thread of its
// own that deletes itself when its body has returned. It marks the profile as migrating
// in the mail-client profile's section ("MigrationRunning"), runs the StoreMigrator
// library over the profile, cleans up after it (outcome 1: the mark goes; outcome 2, or
// an exception: the old databases become ".bck", the partial ".mig" files go and the
// mark goes; any other outcome keeps the mark for the next connection group to clean
// up), clears the process's migration flag and starts the mail client again.
//
// Every member is set by the constructor and read only by the body afterwards.

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILogger.h"
#include "common/ServerConfiguration.h"
#include "dbserver/server/CAppServer.h"
#include "platform/com/ComPtr.h"
#include "platform/threads/Thread.h"

class CAppServer::MigrationThread : public Thread {
 public:
  // Raises E_INVALIDARG for a null server or configuration and for a configuration
  // without profile name, server host or mail-client profile name, and the HRESULT of a
  // failure to get the server's log or to make the logger. `oldDatabaseFolder` is the
  // profile's folder (ending with "/") in which the old database was found.
  MigrationThread(CAppServer* server, const _ServerConfiguration* configuration, const wchar_t* clientProgram,
                  ULONG clientProcessId, const wchar_t* caption, std::wstring oldDatabaseFolder);
  ~MigrationThread() override;

  // "https://" with the secure flag, else "http://"; the host; ":" and the port unless
  // it is the scheme's default (443, 80).
  static std::wstring serverAddress(const std::wstring& host, ULONG port, bool secure);

  // Migration threads alive in the process.
  static int instances() noexcept;

 protected:
  void execute() override;

 private:
  // Marks the profile, runs the migrator: its outcome, 2 for any standard exception.
  int migrate();
  void handleOutcome(int outcome);
  // Outcome 2: the old databases kept as ".bck", the partial files removed.
  void keepOldDatabases();
  void deleteMark();
  void restartClient();
  void logLine(int severity, int line, const char* function, const std::wstring& text, HRESULT hr = S_OK);

  static std::atomic<int> instances_;

  ComPtr<IAppServer> server_;
  std::wstring profileName_;
  std::wstring clientProfileName_;
  std::wstring serverAddress_;
  std::wstring clientProgram_;
  bool restartWithProfile_ = false;
  ULONG clientProcessId_ = 0;
  std::wstring caption_;
  boost::shared_ptr<ILogger> logger_;
  std::wstring oldDatabaseFolder_;
};
