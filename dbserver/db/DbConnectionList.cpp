/*
 * Hands out entries that share one attachment, taking an idle one when it can and otherwise going
 * through openDatabase, which connects and checks the role the first time. Released entries go
 * back to the idle stack, and maintain() shrinks that stack over several calls. The public
 * operations on this state take lock_; openDatabase relies on acquire() already holding it.
 */
#include "dbserver/db/DbConnectionList.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "dbserver/db/DbUtilities.h"
#include "platform/hresults.h"
#include "platform/winerror.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"

#define POOL_HERE(function) (ErrorLocation{"DbConnectionPool", __LINE__, function})

namespace {

struct DbConnectionListCreator : DbConnectionList {
  DbConnectionListCreator(std::string path, std::string role) : DbConnectionList(std::move(path), std::move(role)) {}
};

}  // namespace

boost::shared_ptr<DbConnectionList> DbConnectionList::create(const std::string& path, const std::string& role) {
  return boost::make_shared<DbConnectionListCreator>(path, role);
}

DbConnectionList::DbConnectionList(std::string path, std::string role)
    : path_(std::move(path)), role_(std::move(role)) {}

// count_ changes only when an entry is made or closed, not when it moves between idle and in use.
// Two acquires on a new list give count 2 on one attachment; releasing both leaves count 2 with 2
// idle.
DbConnectionList::Entry DbConnectionList::acquire() {
  CLockGuard guard(lock_);
  if (!idle_.empty()) {
    Entry entry = std::move(idle_.back());
    idle_.pop_back();
    return entry;
  }
  Entry entry = openDatabase();
  // Raised after openDatabase returns, so a failed open is not counted.
  ++count_;
  return entry;
}

void DbConnectionList::release(Entry& entry) {
  CLockGuard guard(lock_);
  idle_.push_back(std::move(entry));
  // Drops whatever the caller's copy still refers to, so the entry belongs to the idle stack
  // alone.
  entry = Entry{};
}

DbConnectionList::Entry DbConnectionList::openDatabase() {
  if (!attachment_) {
    const DbUtilities::CacheLogin login = DbUtilities::cacheLogin();
    // The list keeps the attachment only once it is connected in its role, so that a
    // failure here is met again, not handed out, by the next acquire.
    SqlClient::IDatabasePtr attachment =
        SqlClient::DatabaseFactory("", path_, login.user, login.password, role_, "NONE", "");
    attachment->Connect();
    checkRole(attachment);
    attachment_ = std::move(attachment);
  }
  // The cache is left empty here; DbConnection's constructor supplies it.
  return Entry{attachment_, {}};
}

// A login can succeed without the requested role being in effect, so the engine itself is asked
// which role the session has.
void DbConnectionList::checkRole(const SqlClient::IDatabasePtr& attachment) const {
  if (!attachment || !attachment->Connected()) POOL_HERE("DbConnectionList::checkRole").raise(E_INVALIDARG);
  auto transaction = SqlClient::TransactionFactory(attachment, SqlClient::AccessMode::Read,
                                                   SqlClient::IsolationLevel::ReadCommittedRecordVersion,
                                                   SqlClient::LockResolution::NoWait, 0);
  transaction->Start();
  auto statement = SqlClient::StatementFactory(attachment, transaction);
  statement->Execute("select current_role from rdb$database");
  if (!statement->Fetch())
    POOL_HERE("DbConnectionList::checkRole").raise(VESK_E_UNKNOWN_ROLE, L"Cannot fetch current_role");
  std::string current;
  if (statement->Get(1, current))  // true for a null
    POOL_HERE("DbConnectionList::checkRole")
        .raise(VESK_E_UNKNOWN_ROLE, L"Cannot get current_role column from SELECT result");
  transaction->Commit();
  // The comparison is exact, including case: a session reporting NONE for the role CLIENT is
  // refused with both names in the message.
  if (current != role_) {
    POOL_HERE("DbConnectionList::checkRole")
        .raiseFormatted(VESK_E_UNKNOWN_ROLE, "Desired role \"%s\" does not match current_role \"%s\" in database!",
                        role_, current);
  }
}

void DbConnectionList::maintain() {
  CLockGuard guard(lock_);
  for (auto entry = idle_.begin(); entry != idle_.end();) {
    // An idle entry without a cache lost it in an earlier call and has not been used since, so it
    // is closed now. A cache found empty is dropped in one call and its entry erased in the next,
    // unless acquire() takes the entry in between.
    if (!entry->statementCache) {
      entry = idle_.erase(entry);
      --count_;
      continue;
    }
    if (entry->statementCache->empty()) {
      entry->statementCache.reset();
    } else {
      entry->statementCache->age();
    }
    ++entry;
  }
  // count_ includes entries in use, so with one idle entry closed and one still held by a
  // connection, the count is 1 and the attachment stays.
  if (count_ == 0) attachment_.reset();
}

int DbConnectionList::getCount() const {
  CLockGuard guard(lock_);
  return count_;
}

std::size_t DbConnectionList::getIdleCount() const {
  CLockGuard guard(lock_);
  return idle_.size();
}

bool DbConnectionList::hasAttachment() const {
  CLockGuard guard(lock_);
  return static_cast<bool>(attachment_);
}
