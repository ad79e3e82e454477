#pragma once
// A connection to the embedded engine's service manager: user administration, database
// properties, shutdown and restart, sweep and repair, and backups and restores whose end
// the caller awaits with Wait or by reading their output with WaitLine.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sqlclient/Pointers.h"

namespace SqlClient {

struct User {
  std::string username;
  std::string password;
  std::string firstname;
  std::string middlename;
  std::string lastname;
  std::uint32_t userid = 0;
  std::uint32_t groupid = 0;

  void Clear() { *this = User(); }
};

enum class ShutdownMode { Force = 0, DenyTransactions = 1, DenyAttachments = 2 };

// Bits of Repair's flags.
namespace RepairFlag {
enum : int {
  rpMendRecords = 0x1,
  rpValidatePages = 0x2,
  rpValidateFull = 0x4,
  rpCheckDb = 0x100,
  rpIgnoreChecksum = 0x200,
  rpKillShadows = 0x400
};
}

// Bits of Backup's and Restore's flags.
namespace BackupRestoreFlag {
enum : int {
  Verbose = 0x1,
  IgnoreChecksums = 0x100,
  IgnoreLimbo = 0x200,
  MetadataOnly = 0x400,
  NoGarbageCollect = 0x800,
  NonTransportable = 0x1000,
  ConvertExternalTables = 0x2000,
  Replace = 0x10000,
  DeactivateIndexes = 0x20000,
  NoShadow = 0x40000,
  NoValidity = 0x80000,
  OneAtATime = 0x100000,
  UseAllSpace = 0x200000
};
}

// How long a wait for the end of a service task may take before it gives up.
inline constexpr std::chrono::milliseconds kServiceWaitTimeout = std::chrono::hours(2);

class IService {
 public:
  virtual void Connect() = 0;
  virtual bool Connected() = 0;
  virtual void Disconnect() = 0;
  virtual void GetVersion(std::string& version) = 0;
  virtual void AddUser(const User& user) = 0;
  // The user's username is given; the other fields are filled in.
  virtual void GetUser(User& user) = 0;
  virtual void GetUsers(std::vector<User>& users) = 0;
  virtual void ModifyUser(const User& user) = 0;
  virtual void RemoveUser(const std::string& username) = 0;
  virtual void SetPageBuffers(const std::string& database, int count) = 0;
  virtual void SetSweepInterval(const std::string& database, int interval) = 0;
  virtual void SetSyncWrite(const std::string& database, bool sync) = 0;
  virtual void SetReadOnly(const std::string& database, bool readOnly) = 0;
  virtual void SetReserveSpace(const std::string& database, bool reserve) = 0;
  virtual void Shutdown(const std::string& database, ShutdownMode mode, int seconds) = 0;
  virtual void Restart(const std::string& database) = 0;
  virtual void Sweep(const std::string& database) = 0;
  virtual void Repair(const std::string& database, int flags) = 0;
  // Backup and Restore return once the task has started.
  virtual void Backup(const std::string& database, const std::string& backup, int flags) = 0;
  // A page size of 0 keeps the backup's own. Only a verbose restore can tell a backup
  // file cut short: its wait (Wait, or WaitLine at the end) then fails.
  virtual void Restore(const std::string& backup, const std::string& database, int pageSize, int flags) = 0;
  // The next output line of the running task, valid until the next call on the object;
  // null once the task has ended. Waits at most the time-out for a line.
  virtual const char* WaitLine(std::chrono::milliseconds timeout) = 0;
  const char* WaitLine() { return WaitLine(kServiceWaitTimeout); }
  // Waits for the end of the running task, at most the time-out.
  virtual void Wait(std::chrono::milliseconds timeout) = 0;
  void Wait() { Wait(kServiceWaitTimeout); }

  virtual ~IService() = default;
};

}  // namespace SqlClient
