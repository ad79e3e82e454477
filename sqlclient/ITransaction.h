#pragma once
// One engine transaction over one or more attached databases.

#include <string>

#include "sqlclient/Pointers.h"

namespace SqlClient {

enum class AccessMode { Write = 0, Read = 1 };
enum class IsolationLevel {
  Concurrency = 0,
  ReadCommittedRecordVersion = 1,
  ReadCommittedNoRecordVersion = 2,
  Consistency = 3
};
enum class LockResolution { Wait = 0, NoWait = 1 };
// Bits of the flags argument.
namespace TransactionFlag {
enum : int { IgnoreLimbo = 1, AutoCommit = 2, NoAutoUndo = 4 };
}
// Table reservation kinds.
enum class TTR { SharedWrite = 0, SharedRead = 1, ProtectedWrite = 2, ProtectedRead = 3 };

class ITransaction {
 public:
  // Allowed only while not started.
  virtual void AttachDatabase(const IDatabasePtr& database, AccessMode access, IsolationLevel isolation,
                              LockResolution lockResolution, int flags) = 0;
  virtual void DetachDatabase(const IDatabasePtr& database) = 0;
  virtual void AddReservation(const IDatabasePtr& database, const std::string& table, TTR kind) = 0;

  // Start does nothing when started; Rollback does nothing when not started.
  virtual void Start() = 0;
  virtual bool Started() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // The retaining forms end the work but keep the transaction started on the same handle.
  virtual void CommitRetain() = 0;
  virtual void RollbackRetain() = 0;

  // Releasing a started transaction rolls it back.
  virtual ~ITransaction() = default;
};

}  // namespace SqlClient
