/*
 * Runs administrative tasks, from user accounts and database properties to repair, backup and
 * restore, through the server's service manager. An operation takes the lock, checks the
 * connection, builds a parameter block and hands it to StartTask. Changes to users and properties,
 * sweeps and repairs then wait for their end in the same call, while Backup and Restore return
 * once started and leave the waiting to Wait or WaitLine. The handle and the state of the current
 * task are shared under lock_. Since that mutex is not recursive, the internal helpers take no
 * lock and expect their caller to hold it.
 */
#include "sqlclient/internals/ServiceImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/internals/ParameterBlocks.h"
#include "sqlclient/internals/ResultBuffer.h"

namespace sqlclient_internals {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;
using Clock = std::chrono::steady_clock;
namespace Flag = SqlClient::BackupRestoreFlag;
namespace Repair = SqlClient::RepairFlag;

namespace {

constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(5);

// The line a verbose restore writes once it has read the whole backup.
constexpr std::string_view kRestoreFinishedLine = "finishing, closing, and going home";

}  // namespace

// Doubles the pause up to the cap: from 1 ms it goes 2, 4, 5 and then stays at 5.
std::chrono::milliseconds NextPollPause(std::chrono::milliseconds pause) { return std::min(pause * 2, kLongestPoll); }

// Turns the answer to a user query into records. The items carry no mark between users, so a user
// name both ends one record and begins the next. Data that stops in the middle of an item ends the
// parsing, and what was collected until then is still returned.
std::vector<SqlClient::User> ParseUsers(const char* buffer, int size) {
  std::vector<SqlClient::User> users;
  SqlClient::User current;
  // A record without a user name is dropped. Clearing keeps the next user from inheriting optional
  // fields that its own items don't mention.
  auto flush = [&] {
    if (!current.username.empty()) users.push_back(current);
    current.Clear();
  };
  // Skips the leading item byte and the 2-byte length behind it; the first user's items follow.
  int position = 3;
  while (position < size) {
    // Where char is signed, a code above 127 would be negative and match no constant, hence the
    // cast.
    const int item = static_cast<unsigned char>(buffer[position++]);
    if (item == isc_info_end) break;
    // The two ids are bare 4-byte numbers. Every other item has a 2-byte length in front of its
    // text, so treating an id like the rest would lose the position for all that follows.
    if (item == isc_spb_sec_userid || item == isc_spb_sec_groupid) {
      if (size - position < 4) break;
      const auto number = static_cast<std::uint32_t>(VaxInteger(buffer + position, 4));
      (item == isc_spb_sec_userid ? current.userid : current.groupid) = number;
      position += 4;
      continue;
    }
    if (size - position < 2) break;
    // The mask keeps the length from being negative. Bytes FF FF count as 65535, not -1, so the
    // test against the remaining bytes stops the loop; -1 would pass that test and turn into a
    // huge string size.
    const int length = VaxInteger(buffer + position, 2) & 0xFFFF;
    position += 2;
    if (size - position < length) break;
    const std::string text(buffer + position, static_cast<std::size_t>(length));
    position += length;
    switch (item) {
      case isc_spb_sec_username:
        flush();
        current.username = text;
        break;
      case isc_spb_sec_password: current.password = text; break;
      case isc_spb_sec_firstname: current.firstname = text; break;
      case isc_spb_sec_middlename: current.middlename = text; break;
      case isc_spb_sec_lastname: current.lastname = text; break;
      default: break;
    }
  }
  // The last user has no following name to complete the record.
  flush();
  return users;
}

ServiceImpl::ServiceImpl(const std::string& serverName, const std::string& userName, const std::string& password)
    : serverName_(serverName), userName_(userName), password_(password) {}

// Disconnect can throw, and an exception leaving a destructor would end the program, so failures
// are swallowed here.
ServiceImpl::~ServiceImpl() {
  try {
    bool connected = false;
    {
      // The read lock lives only in this inner block. Disconnect takes the write lock on the same
      // mutex, and holding both in one thread would deadlock.
      ReadLock guard(lock_);
      connected = handle_ != 0;
    }
    if (connected) Disconnect();
  } catch (...) {
  }
}

// Does nothing when already connected. The credentials are checked here and not in the
// constructor, so an object without them can exist but can't connect.
void ServiceImpl::Connect() {
  WriteLock guard(lock_);
  if (handle_ != 0) return;
  if (userName_.empty()) throw LogicExceptionImpl("Service::Connect", "Unspecified user name.");
  if (password_.empty()) throw LogicExceptionImpl("Service::Connect", "Unspecified user password.");
  SPB attach;
  // The two version bytes have to open the block, ahead of any other item.
  attach.Insert(isc_spb_version);
  attach.Insert(isc_spb_current_version);
  // The number after the item is the width of the length field. Attach blocks use one byte, which
  // limits a text to 255 bytes, while the action blocks further down use two.
  attach.InsertString(isc_spb_user_name, 1, userName_);
  attach.InsertString(isc_spb_password, 1, password_);
  // Without a server name the local service manager is addressed; a server called db1 gives
  // db1:service_mgr.
  const std::string service = serverName_.empty() ? "service_mgr" : serverName_ + ":service_mgr";
  EngineStatus status;
  GDS::Call().isc_service_attach(status.Vector(), 0, service.c_str(), &handle_,
                                 static_cast<unsigned short>(attach.Size()), attach.Data());
  if (status.Failed()) {
    // Keeps Connected() false after a failed attach, so Connect can be tried again.
    handle_ = 0;
    throw SQLExceptionImpl(status, "Service::Connect", "isc_service_attach failed");
  }
}

// Looks only at the handle and does not ask the server, so a connection lost on the way still
// counts as connected.
bool ServiceImpl::Connected() {
  ReadLock guard(lock_);
  return handle_ != 0;
}

void ServiceImpl::Disconnect() {
  WriteLock guard(lock_);
  if (handle_ == 0) return;
  EngineStatus status;
  GDS::Call().isc_service_detach(status.Vector(), &handle_);
  // The handle is dropped before the status is checked. Even a failed detach leaves the object
  // disconnected, and the destructor won't try again.
  handle_ = 0;
  if (status.Failed()) throw SQLExceptionImpl(status, "Service::Disconnect", "isc_service_detach failed");
}

void ServiceImpl::CheckConnected(const char* context) const {
  if (handle_ == 0) throw LogicExceptionImpl(context, "Service is not connected.");
}

// The connection is tested first, so a call with both problems reports the missing connection.
void ServiceImpl::CheckDatabase(const char* context, const std::string& database) const {
  CheckConnected(context);
  if (database.empty()) throw LogicExceptionImpl(context, "Main database file must be specified.");
}

// Starts the task and returns without waiting for it. The block is remembered before the call, so
// LastActionBlock shows it even when the start fails.
void ServiceImpl::StartTask(const char* context, const SPB& action, bool verbose) {
  lastAction_.assign(action.Data(), static_cast<std::size_t>(action.Size()));
  EngineStatus status;
  GDS::Call().isc_service_start(status.Vector(), &handle_, nullptr, static_cast<unsigned short>(action.Size()),
                                action.Data());
  // The restore state is cleared before the status is checked, so a failed start can't leave the
  // file or flags of an earlier restore behind. Restore sets its own values after this returns.
  restoredFile_.clear();
  verboseRestore_ = false;
  restoreFinished_ = false;
  if (status.Failed()) throw SQLExceptionImpl(status, context, "isc_service_start failed");
  verboseTask_ = verbose;
}

// Limits the restored database file to reading and writing by its owner. The waiting code calls
// this again and again because the file may appear only some time after the start; the result of
// chmod is ignored, so a file that isn't there yet is no error. Once the task has ended the path
// is forgotten, and later tasks leave the file alone.
void ServiceImpl::KeepRestoredFilePrivate(bool ended) {
  if (restoredFile_.empty()) return;
  ::chmod(restoredFile_.c_str(), 0600);
  if (ended) restoredFile_.clear();
}

std::string ServiceImpl::LastActionBlock() {
  ReadLock guard(lock_);
  return lastAction_;
}

// Fetches one line of the task's output. Callers take an empty result as the end of that output.
std::string ServiceImpl::QueryLine() {
  const char request[] = {isc_info_svc_line};
  RB result(1024);
  EngineStatus status;
  GDS::Call().isc_service_query(status.Vector(), &handle_, nullptr, 0, nullptr, sizeof request, request,
                                static_cast<unsigned short>(result.Size()), result.Buffer());
  if (status.Failed()) throw SQLExceptionImpl(status, "ServiceImpl::Wait", "isc_service_query failed");
  std::string line;
  result.GetString(isc_info_svc_line, line);
  // Watching for the closing line here means it is noticed whether Wait discards the lines or
  // WaitLine passes them on. EndTask relies on the result.
  if (verboseRestore_ && line.find(kRestoreFinishedLine) != std::string::npos) restoreFinished_ = true;
  return line;
}

// Gives the verdict on a finished task. A verbose restore that never wrote its closing line is
// reported as incomplete; a quiet restore has no such line and can't be judged this way.
void ServiceImpl::EndTask(const char* context) {
  KeepRestoredFilePrivate(true);
  // The exchange clears the flag while reading it, so an incomplete restore is reported once and a
  // later wait does not throw again.
  if (!std::exchange(verboseRestore_, false) || restoreFinished_) return;
  throw LogicExceptionImpl(context, "The restore ended before the end of its backup: the backup file is incomplete.");
}

// Asks once, without waiting for the task. An answer that begins with another item is an error,
// since the bytes behind it would not be the running state.
bool ServiceImpl::QueryRunning() {
  const char request[] = {isc_info_svc_running};
  RB result(16);
  EngineStatus status;
  GDS::Call().isc_service_query(status.Vector(), &handle_, nullptr, 0, nullptr, sizeof request, request,
                                static_cast<unsigned short>(result.Size()), result.Buffer());
  if (status.Failed()) throw SQLExceptionImpl(status, "ServiceImpl::Wait", "isc_service_query failed");
  // The answer is the item and a 4-byte number, without a length.
  if (static_cast<unsigned char>(result.Buffer()[0]) != isc_info_svc_running)
    throw LogicExceptionImpl("ServiceImpl::Wait", "Token not found.");
  return VaxInteger(result.Buffer() + 1, 4) != 0;
}

// The caller's write lock is held for the whole wait, so other calls on this object block until it
// ends. A timeout ends only the waiting: the task is not cancelled, and its state is kept for
// another Wait.
void ServiceImpl::WaitLoop(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto pause = kFirstPoll;
  for (;;) {
    std::this_thread::sleep_for(pause);
    KeepRestoredFilePrivate(false);
    if (verboseTask_) {
      // A verbose task is followed by its output, one discarded line per turn, until the empty
      // line. The pause stays at 1 ms here, since only the last branch lengthens it.
      if (QueryLine().empty()) return EndTask("ServiceImpl::Wait");
    } else if (!QueryRunning()) {
      // The task has stopped, but lines it left behind are still read and dropped before it counts
      // as ended.
      while (!QueryLine().empty()) {
      }
      return EndTask("ServiceImpl::Wait");
    } else {
      pause = NextPollPause(pause);
    }
    // Tested after the query, so a task that ends during the last turn still succeeds, and a
    // timeout of zero asks once.
    if (Clock::now() >= deadline)
      throw LogicExceptionImpl("ServiceImpl::Wait", "The service task did not end within %lld ms.",
                               static_cast<long long>(timeout.count()));
  }
}

void ServiceImpl::Wait(std::chrono::milliseconds timeout) {
  WriteLock guard(lock_);
  WaitLoop(timeout);
}

// Returns the next line of output, or null at the end. The pointer refers to lastLine_, so it
// holds only until the next WaitLine on this object or until the object is destroyed. The timeout
// is applied only to tasks started without verbose output.
const char* ServiceImpl::WaitLine(std::chrono::milliseconds timeout) {
  WriteLock guard(lock_);
  if (!verboseTask_) {
    // A task without output writes no line before its end.
    const auto deadline = Clock::now() + timeout;
    auto pause = kFirstPoll;
    // Asks before sleeping, unlike WaitLoop, so a task that has already ended costs no pause.
    while (QueryRunning()) {
      if (Clock::now() >= deadline)
        throw LogicExceptionImpl("ServiceImpl::Wait", "The service task did not end within %lld ms.",
                                 static_cast<long long>(timeout.count()));
      std::this_thread::sleep_for(pause);
      KeepRestoredFilePrivate(false);
      pause = NextPollPause(pause);
    }
  }
  lastLine_ = QueryLine();
  if (!lastLine_.empty()) {
    KeepRestoredFilePrivate(false);
    return lastLine_.c_str();
  }
  // This can throw in place of the null, which is how a caller reading a restore line by line
  // learns that the backup was incomplete.
  EndTask("ServiceImpl::WaitLine");
  return nullptr;
}

void ServiceImpl::GetVersion(std::string& version) {
  // A shared lock is enough, because the query starts no task and changes no member.
  ReadLock guard(lock_);
  CheckConnected("Service::GetVersion");
  const char request[] = {isc_info_svc_server_version};
  RB result(250);
  EngineStatus status;
  GDS::Call().isc_service_query(status.Vector(), &handle_, nullptr, 0, nullptr, sizeof request, request,
                                static_cast<unsigned short>(result.Size()), result.Buffer());
  if (status.Failed()) throw SQLExceptionImpl(status, "Service::GetVersion", "isc_service_query failed");
  result.GetString(isc_info_svc_server_version, version);
}

// Name and password are required. Empty name parts and ids of zero are left out of the block.
void ServiceImpl::AddUser(const SqlClient::User& user) {
  constexpr const char* context = "Service::AddUser";
  WriteLock guard(lock_);
  CheckConnected(context);
  if (user.username.empty()) throw LogicExceptionImpl(context, "Username required.");
  if (user.password.empty()) throw LogicExceptionImpl(context, "Password required.");
  SPB action;
  action.Insert(isc_action_svc_add_user);
  action.InsertString(isc_spb_sec_username, 2, user.username);
  action.InsertString(isc_spb_sec_password, 2, user.password);
  if (!user.firstname.empty()) action.InsertString(isc_spb_sec_firstname, 2, user.firstname);
  if (!user.middlename.empty()) action.InsertString(isc_spb_sec_middlename, 2, user.middlename);
  if (!user.lastname.empty()) action.InsertString(isc_spb_sec_lastname, 2, user.lastname);
  // The cast keeps all 32 bits, and ParseUsers reads them back as unsigned: 4000000000 travels as
  // -294967296 and returns as 4000000000.
  if (user.userid != 0) action.InsertQuad(isc_spb_sec_userid, static_cast<std::int32_t>(user.userid));
  if (user.groupid != 0) action.InsertQuad(isc_spb_sec_groupid, static_cast<std::int32_t>(user.groupid));
  RunToEnd(context, action);
}

// A field left empty, or an id of zero, is not sent and so keeps its value on the server. It
// follows that this call can't blank a name or set an id back to zero.
void ServiceImpl::ModifyUser(const SqlClient::User& user) {
  constexpr const char* context = "Service::ModifyUser";
  WriteLock guard(lock_);
  CheckConnected(context);
  if (user.username.empty()) throw LogicExceptionImpl(context, "Username required.");
  SPB action;
  action.Insert(isc_action_svc_modify_user);
  action.InsertString(isc_spb_sec_username, 2, user.username);
  if (!user.password.empty()) action.InsertString(isc_spb_sec_password, 2, user.password);
  if (!user.firstname.empty()) action.InsertString(isc_spb_sec_firstname, 2, user.firstname);
  if (!user.middlename.empty()) action.InsertString(isc_spb_sec_middlename, 2, user.middlename);
  if (!user.lastname.empty()) action.InsertString(isc_spb_sec_lastname, 2, user.lastname);
  if (user.userid != 0) action.InsertQuad(isc_spb_sec_userid, static_cast<std::int32_t>(user.userid));
  if (user.groupid != 0) action.InsertQuad(isc_spb_sec_groupid, static_cast<std::int32_t>(user.groupid));
  RunToEnd(context, action);
}

void ServiceImpl::RemoveUser(const std::string& username) {
  constexpr const char* context = "Service::RemoveUser";
  WriteLock guard(lock_);
  CheckConnected(context);
  if (username.empty()) throw LogicExceptionImpl(context, "Username required.");
  SPB action;
  action.Insert(isc_action_svc_delete_user);
  action.InsertString(isc_spb_sec_username, 2, username);
  RunToEnd(context, action);
}

// Reads the result of a display action, so one must have been started just before, under the same
// lock.
void ServiceImpl::QueryUsers(const char* context, std::vector<SqlClient::User>& users) {
  const char request[] = {isc_info_svc_get_users};
  RB result(8000);
  EngineStatus status;
  GDS::Call().isc_service_query(status.Vector(), &handle_, nullptr, 0, nullptr, sizeof request, request,
                                static_cast<unsigned short>(result.Size()), result.Buffer());
  if (status.Failed()) throw SQLExceptionImpl(status, context, "isc_service_query failed");
  // Emptied before the answer is checked, so an unexpected answer leaves no old entries behind.
  // When the query itself fails, the list stays as it was.
  users.clear();
  if (static_cast<unsigned char>(result.Buffer()[0]) != isc_info_svc_get_users)
    throw SQLExceptionImpl(status, context, "isc_service_query returned unexpected answer");
  users = ParseUsers(result.Buffer(), result.Size());
}

// The user name is the search key, and then the whole record is overwritten. If no user comes back
// the result is a blank record and not an exception, so callers must look at the name.
void ServiceImpl::GetUser(SqlClient::User& user) {
  constexpr const char* context = "Service::GetUser";
  WriteLock guard(lock_);
  CheckConnected(context);
  if (user.username.empty()) throw LogicExceptionImpl(context, "Username required.");
  SPB action;
  action.Insert(isc_action_svc_display_user);
  action.InsertString(isc_spb_sec_username, 2, user.username);
  // There is no RunToEnd here: its waiting loop would read the output as text lines, while
  // QueryUsers needs it as user items.
  StartTask(context, action, false);
  std::vector<SqlClient::User> users;
  QueryUsers(context, users);
  user = users.empty() ? SqlClient::User() : users.front();
}

void ServiceImpl::GetUsers(std::vector<SqlClient::User>& users) {
  constexpr const char* context = "Service::GetUsers";
  WriteLock guard(lock_);
  CheckConnected(context);
  SPB action;
  // The same action as in GetUser, but without a name it lists all users.
  action.Insert(isc_action_svc_display_user);
  StartTask(context, action, false);
  QueryUsers(context, users);
}

// The common start of the property changes. The action code must come first; the caller then
// appends its single property.
SPB ServiceImpl::PropertiesAction(const std::string& database) {
  SPB action;
  action.Insert(isc_action_svc_properties);
  action.InsertString(isc_spb_dbname, 2, database);
  return action;
}

// Start and wait happen under one hold of the lock, so no other task of this object can slip in
// between. Errors while waiting carry the context of Wait, not the one given here.
void ServiceImpl::RunToEnd(const char* context, const SPB& action) {
  StartTask(context, action, false);
  WaitLoop(SqlClient::kServiceWaitTimeout);
}

void ServiceImpl::SetPageBuffers(const std::string& database, int count) {
  WriteLock guard(lock_);
  CheckDatabase("Service::SetPageBuffers", database);
  SPB action = PropertiesAction(database);
  action.InsertQuad(isc_spb_prp_page_buffers, count);
  RunToEnd("Service::SetPageBuffers", action);
}

void ServiceImpl::SetSweepInterval(const std::string& database, int interval) {
  WriteLock guard(lock_);
  CheckDatabase("Service::SetSweepInterval", database);
  SPB action = PropertiesAction(database);
  // An interval of 0 turns automatic sweeping off.
  action.InsertQuad(isc_spb_prp_sweep_interval, interval);
  RunToEnd("Service::SetSweepInterval", action);
}

void ServiceImpl::SetSyncWrite(const std::string& database, bool sync) {
  WriteLock guard(lock_);
  CheckDatabase("Service::SetSyncWrite", database);
  SPB action = PropertiesAction(database);
  // Properties that choose between modes are sent as a single byte, whereas counts and intervals
  // are sent as 4-byte numbers.
  action.InsertByte(isc_spb_prp_write_mode, sync ? isc_spb_prp_wm_sync : isc_spb_prp_wm_async);
  RunToEnd("Service::SetSyncWrite", action);
}

void ServiceImpl::SetReadOnly(const std::string& database, bool readOnly) {
  WriteLock guard(lock_);
  CheckDatabase("Service::SetReadOnly", database);
  SPB action = PropertiesAction(database);
  action.InsertByte(isc_spb_prp_access_mode, readOnly ? isc_spb_prp_am_readonly : isc_spb_prp_am_readwrite);
  RunToEnd("Service::SetReadOnly", action);
}

void ServiceImpl::SetReserveSpace(const std::string& database, bool reserve) {
  WriteLock guard(lock_);
  CheckDatabase("Service::SetReserveSpace", database);
  SPB action = PropertiesAction(database);
  // Reserving leaves room on each page for later record versions; the other mode fills pages
  // completely, which suits data that rarely changes.
  action.InsertByte(isc_spb_prp_reserve_space, reserve ? isc_spb_prp_res : isc_spb_prp_res_use_full);
  RunToEnd("Service::SetReserveSpace", action);
}

void ServiceImpl::Shutdown(const std::string& database, SqlClient::ShutdownMode mode, int seconds) {
  WriteLock guard(lock_);
  CheckDatabase("Service::Shutdown", database);
  SPB action = PropertiesAction(database);
  // The item names the mode and its value is the number of seconds to wait. Force disconnects
  // whoever is left after that time, while the two deny modes keep out new transactions or new
  // attachments in the meantime.
  switch (mode) {
    case SqlClient::ShutdownMode::Force: action.InsertQuad(isc_spb_prp_shutdown_db, seconds); break;
    case SqlClient::ShutdownMode::DenyTransactions:
      action.InsertQuad(isc_spb_prp_deny_new_transactions, seconds);
      break;
    case SqlClient::ShutdownMode::DenyAttachments: action.InsertQuad(isc_spb_prp_deny_new_attachments, seconds); break;
    default: break;
  }
  RunToEnd("Service::Shutdown", action);
}

void ServiceImpl::Restart(const std::string& database) {
  WriteLock guard(lock_);
  CheckDatabase("Service::Restart", database);
  SPB action = PropertiesAction(database);
  // Going online is a bit in the options item, not a property with a value of its own.
  action.InsertQuad(isc_spb_options, isc_spb_prp_db_online);
  RunToEnd("Service::Restart", action);
}

void ServiceImpl::Sweep(const std::string& database) {
  WriteLock guard(lock_);
  CheckDatabase("Service::Sweep", database);
  SPB action;
  // A sweep belongs to the repair action, so the block is built here and not by PropertiesAction.
  action.Insert(isc_action_svc_repair);
  action.InsertString(isc_spb_dbname, 2, database);
  action.InsertQuad(isc_spb_options, isc_spb_rpr_sweep_db);
  RunToEnd("Service::Sweep", action);
}

void ServiceImpl::Repair(const std::string& database, int flags) {
  constexpr const char* context = "Service::Repair";
  WriteLock guard(lock_);
  CheckDatabase(context, database);
  int options = 0;
  // Exactly one main mode is sent, and the first match wins: rpValidatePages together with
  // rpMendRecords validates and mends nothing. In front of the double colon, Repair means the
  // namespace alias, because that lookup ignores the method of the same name.
  if ((flags & Repair::rpValidateFull) != 0)
    options = isc_spb_rpr_validate_db | isc_spb_rpr_full;
  else if ((flags & Repair::rpValidatePages) != 0)
    options = isc_spb_rpr_validate_db;
  else if ((flags & Repair::rpMendRecords) != 0)
    options = isc_spb_rpr_mend_db;
  else
    throw LogicExceptionImpl(context, "One of rpMendRecords, rpValidatePages, rpValidateFull is required.");
  // These only refine the mode chosen above; given alone, they have already been refused.
  if ((flags & Repair::rpCheckDb) != 0) options |= isc_spb_rpr_check_db;
  if ((flags & Repair::rpIgnoreChecksum) != 0) options |= isc_spb_rpr_ignore_checksum;
  if ((flags & Repair::rpKillShadows) != 0) options |= isc_spb_rpr_kill_shadows;
  SPB action;
  action.Insert(isc_action_svc_repair);
  action.InsertString(isc_spb_dbname, 2, database);
  action.InsertQuad(isc_spb_options, options);
  RunToEnd(context, action);
}

// Returns as soon as the server has accepted the task, so success here doesn't mean the backup is
// complete. The caller finds that out through Wait or WaitLine.
void ServiceImpl::Backup(const std::string& database, const std::string& backup, int flags) {
  constexpr const char* context = "Service::Backup";
  WriteLock guard(lock_);
  CheckDatabase(context, database);
  if (backup.empty()) throw LogicExceptionImpl(context, "Backup file must be specified.");
  SPB action;
  action.Insert(isc_action_svc_backup);
  action.InsertString(isc_spb_dbname, 2, database);
  action.InsertString(isc_spb_bkp_file, 2, backup);
  // Verbosity is needed twice: as an item that makes the server write lines, and in StartTask so
  // that the waiting code knows to read them.
  const bool verbose = (flags & Flag::Verbose) != 0;
  if (verbose) action.Insert(isc_spb_verbose);
  int options = 0;
  if ((flags & Flag::IgnoreChecksums) != 0) options |= isc_spb_bkp_ignore_checksums;
  if ((flags & Flag::IgnoreLimbo) != 0) options |= isc_spb_bkp_ignore_limbo;
  if ((flags & Flag::MetadataOnly) != 0) options |= isc_spb_bkp_metadata_only;
  if ((flags & Flag::NoGarbageCollect) != 0) options |= isc_spb_bkp_no_garbage_collect;
  if ((flags & Flag::NonTransportable) != 0) options |= isc_spb_bkp_non_transportable;
  if ((flags & Flag::ConvertExternalTables) != 0) options |= isc_spb_bkp_convert;
  if (options != 0) action.InsertQuad(isc_spb_options, options);
  StartTask(context, action, verbose);
}

void ServiceImpl::Restore(const std::string& backup, const std::string& database, int pageSize, int flags) {
  constexpr const char* context = "Service::Restore";
  WriteLock guard(lock_);
  CheckConnected(context);
  if (backup.empty()) throw LogicExceptionImpl(context, "Backup file must be specified.");
  if (database.empty()) throw LogicExceptionImpl(context, "Main database file must be specified.");
  SPB action;
  action.Insert(isc_action_svc_restore);
  action.InsertString(isc_spb_bkp_file, 2, backup);
  action.InsertString(isc_spb_dbname, 2, database);
  const bool verbose = (flags & Flag::Verbose) != 0;
  if (verbose) action.Insert(isc_spb_verbose);
  // Zero sends no page size, and the one recorded in the backup applies.
  if (pageSize != 0) action.InsertQuad(isc_spb_res_page_size, pageSize);
  // Create refuses a database that already exists, while replace overwrites it. One of the two is
  // present in every call, so unlike in Backup the options are sent unconditionally.
  int options = (flags & Flag::Replace) != 0 ? isc_spb_res_replace : isc_spb_res_create;
  if ((flags & Flag::DeactivateIndexes) != 0) options |= isc_spb_res_deactivate_idx;
  if ((flags & Flag::NoShadow) != 0) options |= isc_spb_res_no_shadow;
  if ((flags & Flag::NoValidity) != 0) options |= isc_spb_res_no_validity;
  if ((flags & Flag::OneAtATime) != 0) options |= isc_spb_res_one_at_a_time;
  if ((flags & Flag::UseAllSpace) != 0) options |= isc_spb_res_use_all_space;
  action.InsertQuad(isc_spb_options, options);
  StartTask(context, action, verbose);
  // Set only after StartTask, which clears these members. The write lock is still held, so no
  // waiting call can see the task without them.
  verboseRestore_ = verbose;
  // Only the local service writes to this machine's file system. With a server name the path
  // belongs to another host, and changing the mode of a local file with that path would be wrong.
  if (serverName_.empty()) restoredFile_ = database;
}

}  // namespace sqlclient_internals
