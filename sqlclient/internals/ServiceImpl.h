#pragma once
// A connection to the embedded engine's service manager ("service_mgr", no host).
// Operations that start a task and wait for its end (user administration, properties,
// shutdown, sweep, repair) hold the object lock for the whole task; Backup and Restore
// return once the task has started, and the caller waits with Wait or WaitLine.
//
// Every wait has a time-out. The engine's output query blocks until the task writes a
// line or ends, so a task without output is awaited by asking whether it still runs
// (which the engine answers at once), at growing intervals, until the time-out; a
// verbose task's lines are read as they come.

#include <ibase.h>

#include <chrono>
#include <shared_mutex>
#include <string>

#include "sqlclient/IService.h"
#include "sqlclient/internals/ParameterBlocks.h"

namespace sqlclient_internals {

class ServiceImpl : public SqlClient::IService {
 public:
  void Connect() override;
  bool Connected() override;
  void Disconnect() override;
  void GetVersion(std::string& version) override;
  void AddUser(const SqlClient::User& user) override;
  void GetUser(SqlClient::User& user) override;
  void GetUsers(std::vector<SqlClient::User>& users) override;
  void ModifyUser(const SqlClient::User& user) override;
  void RemoveUser(const std::string& username) override;
  void SetPageBuffers(const std::string& database, int count) override;
  void SetSweepInterval(const std::string& database, int interval) override;
  void SetSyncWrite(const std::string& database, bool sync) override;
  void SetReadOnly(const std::string& database, bool readOnly) override;
  void SetReserveSpace(const std::string& database, bool reserve) override;
  void Shutdown(const std::string& database, SqlClient::ShutdownMode mode, int seconds) override;
  void Restart(const std::string& database) override;
  void Sweep(const std::string& database) override;
  void Repair(const std::string& database, int flags) override;
  void Backup(const std::string& database, const std::string& backup, int flags) override;
  void Restore(const std::string& backup, const std::string& database, int pageSize, int flags) override;
  const char* WaitLine(std::chrono::milliseconds timeout) override;
  void Wait(std::chrono::milliseconds timeout) override;
  ~ServiceImpl() override;

  // The action block of the last task started (for inspection).
  std::string LastActionBlock();

 protected:
  ServiceImpl(const std::string& serverName, const std::string& userName, const std::string& password);

 private:
  void CheckConnected(const char* context) const;
  void CheckDatabase(const char* context, const std::string& database) const;
  void StartTask(const char* context, const SPB& action, bool verbose);
  // The properties action on a database, for its items to follow.
  static SPB PropertiesAction(const std::string& database);
  // Starts a task without output and waits for its end.
  void RunToEnd(const char* context, const SPB& action);
  void WaitLoop(std::chrono::milliseconds timeout);
  // A local database that a restore makes is set to 0600 at every poll of the task
  // (the engine creates it group-readable, and a restore over a file may make it
  // anew), and once more when the task has ended.
  void KeepRestoredFilePrivate(bool ended);
  // One output line query (blocks until a line or the end); the line's text.
  std::string QueryLine();
  // The task has ended: its restored file is made private, and a verbose restore that
  // never wrote its closing line fails. The engine ends the restore of a backup file
  // cut short with a clean status, and says so only on the process's terminal.
  void EndTask(const char* context);
  bool QueryRunning();
  void QueryUsers(const char* context, std::vector<SqlClient::User>& users);

  FB_API_HANDLE handle_ = 0;
  const std::string serverName_;
  const std::string userName_;
  const std::string password_;
  std::string lastLine_;
  std::string lastAction_;
  bool verboseTask_ = false;
  bool verboseRestore_ = false;   // the running task is a restore with output
  bool restoreFinished_ = false;  // and has written its closing line
  std::string restoredFile_;      // guarded by lock_: the local database of a running restore
  std::shared_mutex lock_;
};

// The pause before the next question whether a task still runs.
std::chrono::milliseconds NextPollPause(std::chrono::milliseconds pause);

// The user records of an isc_info_svc_get_users answer, read from its fourth byte up to
// the end item and never past the buffer; records without a user name are left out.
std::vector<SqlClient::User> ParseUsers(const char* buffer, int size);

}  // namespace sqlclient_internals
