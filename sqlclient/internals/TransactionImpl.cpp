/*
 * Drives one engine transaction from attachment through start to its end, and can be started again
 * afterwards. AttachDatabase and AddReservation fill databases_ and tpbs_, two lists matched by
 * position, which Start turns into the array the engine reads. A nonzero handle_ means started;
 * while it is set, databases and reservations can't be changed. Start, Commit and Rollback take
 * the object lock first and the state lock second, and new code that needs both must keep that
 * order. Engine failures surface as SQLExceptionImpl, misuse as LogicExceptionImpl.
 */
#include "sqlclient/internals/TransactionImpl.h"

#include <boost/make_shared.hpp>
#include <mutex>

#include "sqlclient/internals/BlobImpl.h"
#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/internals/ParameterBlocks.h"

namespace sqlclient_internals {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;
using SqlClient::AccessMode;
using SqlClient::IsolationLevel;
using SqlClient::LockResolution;
using SqlClient::TTR;

namespace {

// One entry of the engine's transaction existence block.
struct TransactionExistenceBlock {
  // Start passes an array of these to isc_start_multiple as untyped memory, so the order and types
  // of the fields are fixed by the engine's interface.
  FB_API_HANDLE* database;
  int tpbLength;
  const char* tpb;
};
// With 8-byte pointers the layout is 8 for database, 4 for tpbLength, 4 of padding and 8 for tpb,
// 24 in total. A build with another pointer size stops here.
static_assert(sizeof(TransactionExistenceBlock) == 24);

// Yields null both for a null pointer and for an IDatabase that isn't a DatabaseImpl, so callers
// have to check the result.
boost::shared_ptr<DatabaseImpl> implementation(const SqlClient::IDatabasePtr& database) {
  return boost::dynamic_pointer_cast<DatabaseImpl>(database);
}

}  // namespace

// Rolls back a transaction that is still running, then unhooks itself from its databases. Engine
// errors are swallowed, because an exception must not leave a destructor.
TransactionImpl::~TransactionImpl() {
  bool started = false;
  {
    // The shared lock ends with this block. Rollback takes the same mutex exclusively and would
    // block forever if it were still held here.
    ReadLock guard(stateLock_);
    started = handle_ != 0;
  }
  if (started) {
    try {
      Rollback();
    } catch (const ExceptionBase&) {
    }
    // Rollback leaves the handle set when it throws, so it is dropped here whatever the outcome.
    handle_ = 0;
  }
  // The blobs and statements that still name this transaction hold a reference that can
  // no longer resolve; they answer "No Transaction is attached." from now on.
  blobs_.Clear();
  statements_.Clear();
  for (const auto& database : databases_.Live()) {
    try {
      // During destruction no shared owner is left and weak_from_this() would already be expired,
      // so an empty reference is passed instead.
      database->DetachTransaction(boost::weak_ptr<TransactionImpl>());
    } catch (const ExceptionBase&) {
    }
  }
  databases_.Clear();
  tpbs_.clear();
}

void TransactionImpl::AttachDatabase(const SqlClient::IDatabasePtr& database, AccessMode access,
                                     IsolationLevel isolation, LockResolution lockResolution, int flags) {
  if (!database) throw LogicExceptionImpl("Transaction::AttachDatabase", "Can't attach an unbound Database.");
  AddDatabase(implementation(database), access, isolation, lockResolution, flags);
}

// Translates the four settings into a parameter block and links transaction and database both
// ways. The object must already be owned by a shared_ptr, since shared_from_this() throws
// otherwise; a constructor therefore can't call this.
void TransactionImpl::AddDatabase(const boost::shared_ptr<DatabaseImpl>& database, AccessMode access,
                                  IsolationLevel isolation, LockResolution lockResolution, int flags) {
  if (handle_ != 0)
    throw LogicExceptionImpl("Transaction::AttachDatabase", "Can't attach a Database if Transaction started.");
  if (!database) throw LogicExceptionImpl("Transaction::AttachDatabase", "Can't attach a null Database.");

  auto tpb = boost::make_shared<TPB>();
  tpb->Insert(access == AccessMode::Read ? isc_tpb_read : isc_tpb_write);
  // Read committed takes two items, the level and its record version rule; the other levels take
  // one. A value without a case of its own gets concurrency.
  switch (isolation) {
    case IsolationLevel::ReadCommittedRecordVersion:
      tpb->Insert(isc_tpb_read_committed);
      tpb->Insert(isc_tpb_rec_version);
      break;
    case IsolationLevel::ReadCommittedNoRecordVersion:
      tpb->Insert(isc_tpb_read_committed);
      tpb->Insert(isc_tpb_no_rec_version);
      break;
    case IsolationLevel::Consistency: tpb->Insert(isc_tpb_consistency); break;
    default: tpb->Insert(isc_tpb_concurrency); break;
  }
  tpb->Insert(lockResolution == LockResolution::NoWait ? isc_tpb_nowait : isc_tpb_wait);
  // The flags are independent bits, appended in this order after the lock resolution. The value 7,
  // for example, adds ignore_limbo, autocommit and no_auto_undo.
  if ((flags & SqlClient::TransactionFlag::IgnoreLimbo) != 0) tpb->Insert(isc_tpb_ignore_limbo);
  if ((flags & SqlClient::TransactionFlag::AutoCommit) != 0) tpb->Insert(isc_tpb_autocommit);
  if ((flags & SqlClient::TransactionFlag::NoAutoUndo) != 0) tpb->Insert(isc_tpb_no_auto_undo);

  databases_.Add(database);
  // The new block has to land at the same position as its database, because Start and
  // AddReservation look it up by that index.
  tpbs_.push_back(std::move(tpb));
  database->AttachTransaction(shared_from_this());
}

void TransactionImpl::DetachDatabase(const SqlClient::IDatabasePtr& database) {
  if (!database) throw LogicExceptionImpl("Transaction::DetachDatabase", "Can't detach an unbound Database.");
  WriteLock guard(objectLock_);
  RemoveDatabase(implementation(database), true);
}

void TransactionImpl::ForgetDatabase(const boost::weak_ptr<DatabaseImpl>& database) {
  WriteLock guard(objectLock_);
  RemoveDatabase(database, false);
}

// Shared by DetachDatabase and ForgetDatabase, which hold the object lock when they call it. With
// notify set the database must be live and is told to drop its link; without it the database
// itself asked, and calling back would be redundant.
void TransactionImpl::RemoveDatabase(const boost::weak_ptr<DatabaseImpl>& database, bool notify) {
  if (handle_ != 0)
    throw LogicExceptionImpl("Transaction::DetachDatabase", "Can't detach a Database if Transaction started.");
  const boost::shared_ptr<DatabaseImpl> live = database.lock();
  if (notify && !live) throw LogicExceptionImpl("Transaction::DetachDatabase", "Can't detach a null Database.");
  const int position = databases_.Find(database);
  // A database that isn't in the list leaves both lists as they are. Otherwise both lose the same
  // position: removing 1 of 3 moves the last database and its block to position 1 together.
  if (position >= 0) {
    databases_.EraseAt(position);
    tpbs_.erase(tpbs_.begin() + position);
  }
  if (notify) live->DetachTransaction(weak_from_this());
}

// Appends a table lock to the block of one attached database. The checks come before the first
// Insert, so a refused reservation leaves the block unchanged. An accepted one stays in the block
// and applies to later starts too.
void TransactionImpl::AddReservation(const SqlClient::IDatabasePtr& database, const std::string& table, TTR kind) {
  WriteLock guard(objectLock_);
  if (handle_ != 0)
    throw LogicExceptionImpl("Transaction::AddReservation", "Can't add table reservation if Transaction started.");
  if (!database)
    throw LogicExceptionImpl("Transaction::AddReservation", "Can't add table reservation on an unbound Database.");
  const int position = databases_.Find(boost::weak_ptr<DatabaseImpl>(implementation(database)));
  // The position alone isn't enough: a foreign IDatabase gives an empty reference, which can match
  // a dead entry in the list.
  if (position < 0 || !implementation(database))
    throw LogicExceptionImpl("Transaction::AddReservation",
                             "The database connection you specified is not attached to this transaction.");
  int lockKind = 0;
  int shareKind = 0;
  switch (kind) {
    case TTR::SharedWrite: lockKind = isc_tpb_lock_write, shareKind = isc_tpb_shared; break;
    case TTR::SharedRead: lockKind = isc_tpb_lock_read, shareKind = isc_tpb_shared; break;
    case TTR::ProtectedWrite: lockKind = isc_tpb_lock_write, shareKind = isc_tpb_protected; break;
    case TTR::ProtectedRead: lockKind = isc_tpb_lock_read, shareKind = isc_tpb_protected; break;
    default: throw LogicExceptionImpl("Transaction::AddReservation", "Illegal TTR value detected.");
  }
  if (table.size() > 255) throw LogicExceptionImpl("Transaction::AddReservation", "Table name longer than 255 bytes.");
  TPB& tpb = *tpbs_[static_cast<std::size_t>(position)];
  // The item order is lock kind, table name, share kind. ProtectedWrite on T, for example, adds
  // lock_write, the name with its length, then protected.
  tpb.Insert(lockKind);
  tpb.Insert(table);
  tpb.Insert(shareKind);
}

void TransactionImpl::Start() {
  // Declared before the locks: a database whose last owner lets go meanwhile is
  // destroyed only after they are released.
  std::vector<boost::shared_ptr<DatabaseImpl>> databases;
  WriteLock objectGuard(objectLock_);
  WriteLock stateGuard(stateLock_);
  // Starting a running transaction is a silent no-op, so the handle is never overwritten while in
  // use.
  if (handle_ != 0) return;
  if (databases_.Empty()) throw LogicExceptionImpl("Transaction::Start", "No Database is attached.");

  std::vector<TransactionExistenceBlock> blocks;
  blocks.reserve(databases_.Size());
  for (std::size_t i = 0; i < databases_.Size(); ++i) {
    // An expired entry and a database without a connection both leave address null and end in the
    // same exception, before the engine is called.
    auto database = databases_.Entries()[i].lock();
    FB_API_HANDLE* address = nullptr;
    if (database) {
      const LockedHandle handle = database->GetLockedHandle();
      if (handle.Value() != 0) address = handle.Address();
    }
    if (address == nullptr)
      throw LogicExceptionImpl("Transaction::Start", "All attached Database should have been connected.");
    blocks.push_back({address, tpbs_[i]->Size(), tpbs_[i]->Data()});
    // Keeps the database object alive until the engine call below has used the address.
    databases.push_back(std::move(database));
  }
  EngineStatus status;
  GDS::Call().isc_start_multiple(status.Vector(), &handle_, static_cast<short>(blocks.size()), blocks.data());
  if (status.Failed()) {
    // Zero marks the transaction as not started, so Started() answers false and Start can be tried
    // again.
    handle_ = 0;
    throw SQLExceptionImpl(status, "Transaction::Start");
  }
}

bool TransactionImpl::Started() {
  ReadLock guard(stateLock_);
  return handle_ != 0;
}

void TransactionImpl::Commit() {
  WriteLock objectGuard(objectLock_);
  WriteLock stateGuard(stateLock_);
  if (handle_ == 0) throw LogicExceptionImpl("Transaction::Commit", "Transaction is not started.");
  EngineStatus status;
  GDS::Call().isc_commit_transaction(status.Vector(), &handle_);
  // Throws before the handle is cleared: after a failed commit the transaction still counts as
  // started and can be rolled back.
  if (status.Failed()) throw SQLExceptionImpl(status, "Transaction::Commit");
  handle_ = 0;
}

void TransactionImpl::Rollback() {
  WriteLock objectGuard(objectLock_);
  WriteLock stateGuard(stateLock_);
  // Unlike Commit, rolling back a transaction that isn't started does nothing and raises no error.
  if (handle_ == 0) return;
  EngineStatus status;
  GDS::Call().isc_rollback_transaction(status.Vector(), &handle_);
  if (status.Failed()) throw SQLExceptionImpl(status, "Transaction::Rollback");
  handle_ = 0;
}

// Commits the work so far but keeps the handle, so Started() stays true and the next statement
// needs no new Start.
void TransactionImpl::CommitRetain() {
  WriteLock objectGuard(objectLock_);
  if (handle_ == 0) throw LogicExceptionImpl("Transaction::CommitRetain", "Transaction is not started.");
  EngineStatus status;
  GDS::Call().isc_commit_retaining(status.Vector(), &handle_);
  if (status.Failed()) throw SQLExceptionImpl(status, "Transaction::CommitRetain");
}

// The undoing counterpart of CommitRetain: work since the last retained commit or rollback is
// discarded and the handle stays usable.
void TransactionImpl::RollbackRetain() {
  WriteLock objectGuard(objectLock_);
  if (handle_ == 0) throw LogicExceptionImpl("Transaction::RollbackRetain", "Transaction is not started.");
  EngineStatus status;
  GDS::Call().isc_rollback_retaining(status.Vector(), &handle_);
  if (status.Failed()) throw SQLExceptionImpl(status, "Transaction::RollbackRetain");
}

void TransactionImpl::AttachStatement(const boost::shared_ptr<StatementImpl>& statement) {
  if (!statement) throw LogicExceptionImpl("Transaction::AttachStatement", "Can't attach a 0 Statement object.");
  WriteLock guard(objectLock_);
  statements_.Add(statement);
}

void TransactionImpl::DetachStatement(const boost::weak_ptr<StatementImpl>& statement) {
  WriteLock guard(objectLock_);
  statements_.Remove(statement);
}

void TransactionImpl::AttachBlob(const boost::shared_ptr<BlobImpl>& blob) {
  if (!blob) throw LogicExceptionImpl("Transaction::AttachBlob", "Can't attach a 0 BlobImpl object.");
  WriteLock guard(objectLock_);
  blobs_.Add(blob);
}

void TransactionImpl::DetachBlob(const boost::weak_ptr<BlobImpl>& blob) {
  WriteLock guard(objectLock_);
  blobs_.Remove(blob);
}

// The result refers to handle_ itself, not to a copy, and is tied to the state lock. Let go of it
// before calling Start, Commit or Rollback on the same thread, as these take that lock
// exclusively.
LockedHandle TransactionImpl::GetLockedHandle() { return LockedHandle(stateLock_, &handle_); }

std::string TransactionImpl::ParameterBlock(std::size_t position) {
  ReadLock guard(objectLock_);
  // A position past the end throws std::out_of_range. The copy is made by length, so zero bytes
  // inside the block survive.
  const TPB& tpb = *tpbs_.at(position);
  return std::string(tpb.Data(), static_cast<std::size_t>(tpb.Size()));
}

std::size_t TransactionImpl::DatabaseCount() {
  ReadLock guard(objectLock_);
  return databases_.Size();
}

std::size_t TransactionImpl::StatementCount() {
  ReadLock guard(objectLock_);
  return statements_.Size();
}

std::size_t TransactionImpl::BlobCount() {
  ReadLock guard(objectLock_);
  return blobs_.Size();
}

}  // namespace sqlclient_internals
