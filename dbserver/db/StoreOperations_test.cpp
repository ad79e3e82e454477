// The store procedures that delete, undelete, move and copy objects, change
// message flags, acknowledge uploads and serve the background services, on
// fresh databases from the store image. The SQL checks in dbserver/db/checks
// (of every procedure) assert inside the engine (EX_TEST names what differed)
// in the role whose behaviour they show; the calls below bind and read as the
// backend's statements do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "dbserver/db/testing/StoreDatabase.h"

namespace {

using namespace vesk::testing;
using ::testing::HasSubstr;

// One check script and the role it runs in. The pair also forms the test's name, so no pair may
// appear twice in the list.
struct CheckCase {
  const char* script;
  const char* role;
};

// The size check writes more than 2 GiB and does not depend on the role.
const CheckCase kChecks[] = {
    {"store-properties.sql", "CLIENT"},       {"store-properties.sql", "SYNCHRONIZATOR"},
    {"store-saving.sql", "CLIENT"},           {"store-saving.sql", "SYNCHRONIZATOR"},
    {"store-objects.sql", "CLIENT"},          {"store-objects.sql", "SYNCHRONIZATOR"},
    {"store-events.sql", "CLIENT"},           {"store-events.sql", "SYNCHRONIZATOR"},
    {"store-size.sql", "SYNCHRONIZATOR"},     {"store-deleting.sql", "CLIENT"},
    {"store-deleting.sql", "SYNCHRONIZATOR"}, {"store-moving.sql", "CLIENT"},
    {"store-moving.sql", "SYNCHRONIZATOR"},   {"store-flags.sql", "CLIENT"},
    {"store-flags.sql", "SYNCHRONIZATOR"},    {"store-cleanup.sql", "CLIENT"},
    {"store-cleanup.sql", "SYNCHRONIZATOR"},
};

// Runs the assertions, the helpers and the fixture, then the check, each as
// the checks expect: the helpers as the owner, the rest in the check's role.
void runCheck(const std::string& path, const char* role, const char* script) {
  // The two preludes run on temporary connections opened without a role. The fixture and the check
  // then share one connection in the role under test, so the order of these calls matters: the
  // check builds on all three scripts before it.
  runSqlScript(connectStore(path), storeChecksDir() / "prelude.sql");
  runSqlScript(connectStore(path), storeChecksDir() / "prelude-helpers.sql");
  auto store = connectStore(path, role);
  runSqlScript(store, storeChecksDir() / "fixture.sql");
  // A null script stops after the fixture, which is how StoreOperationCalls gets a filled store
  // without running a check.
  if (script != nullptr) runSqlScript(store, storeChecksDir() / script);
}

class StoreOperationCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StoreOperationCheck, Passes) {
  // A failed assertion in the SQL arrives as an exception, and its text becomes the test's failure
  // message.
  try {
    runCheck(storeDatabase("store.fdb"), GetParam().role, GetParam().script);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, StoreOperationCheck, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           // GoogleTest accepts letters, digits and underscores in these names, so
                           // "store-moving.sql" with CLIENT becomes "store_moving_sql_CLIENT". The
                           // cast in the loop is needed because isalnum is undefined for a
                           // negative char.
                           std::string name = std::string(info.param.script) + "_" + info.param.role;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The image carries every procedure of the store database, and only those.
TEST(StoreImage, CarriesEveryStoreProcedure) {
  std::vector<std::string> expected = {
      "ATTACH_MESSAGE_SUBOBJECT",
      "CHANGE_CONTENT_COUNT",
      "CHANGE_UNREAD_COUNT",
      "CHECK_ANY_RECIPIENT_EXISTS",
      "CHECK_NO_SUCH_OBJECT_EXISTS",
      "CHECK_OBJECT_EXISTS",
      "CHECK_OBJECT_KEY_EXISTS",
      "CLEANUP_FOLDERS",
      "CLEAR_FAILED_CONV_BOUNDARY",
      "COMPUTED_GET_ASSOC_COUNT",
      "COMPUTED_GET_ATTACH_SIZE",
      "COMPUTED_GET_CONTENT_CHANGED",
      "COMPUTED_GET_CONTENT_COUNT",
      "COMPUTED_GET_FOLDER_ACL",
      "COMPUTED_GET_MESSAGE_SIZE",
      "COMPUTED_GET_OBJECT_CHANGED",
      "COMPUTED_GET_ORPHAN_FLAGS",
      "COMPUTED_GET_PARENT_DISPLAY",
      "COMPUTED_GET_SOURCE_KEY",
      "COMPUTED_GET_STORE_ENTRY_ID",
      "COMPUTED_GET_STORE_SUPPORT_MASK",
      "COMPUTED_GET_SUBFOLDERS",
      "COMPUTED_GET_UNREAD_COUNT",
      "COPY_PROPERTIES",
      "COPY_PROPERTIES_TO_SHADOW",
      "COPY_RECIPIENTS",
      "COPY_SINGLE_VISIBLE_OBJECT",
      "COPY_TO_SHADOW_OBJECT",
      "COPY_VISIBLE_CHILDREN_TREE",
      "CREATE_BINARY_PROPERTY",
      "CREATE_FOLDER",
      "CREATE_GUID_PROPERTY",
      "CREATE_INITIAL_MESSAGE_PROPS",
      "CREATE_LONG_BINARY_PROPERTY",
      "CREATE_LONG_STRING_PROPERTY",
      "CREATE_NUMERIC_PROPERTY",
      "CREATE_REAL_PROPERTY",
      "CREATE_SHADOW_ATTACH",
      "CREATE_SHADOW_EMBEDDED_MESSAGE",
      "CREATE_SHADOW_MESSAGE",
      "CREATE_SHADOW_SUBOBJECT",
      "CREATE_SID_PROPERTY",
      "CREATE_STORE",
      "CREATE_STRING_PROPERTY",
      "CREATE_VISIBLE_OBJECT",
      "DELETE_FOLDER",
      "DELETE_MESSAGE",
      "DELETE_PROPERTY",
      "DELETE_SINGLE_MESSAGE",
      "DELETE_VISIBLE_OBJECT",
      "DELETE_VISIBLE_SUBTREE",
      "DETACH_MESSAGE_SUBOBJECTS",
      "DETACH_SUBOBJECTS_TREE",
      "DO_COPY_FOLDER",
      "DO_COPY_MESSAGE",
      "DO_MOVE_FOLDER",
      "DO_MOVE_MESSAGE",
      "DO_RECOMPUTE_FLD_TREE_INDICES",
      "EMPTY_FOLDER",
      "FIND_FOLDER_BY_NAME",
      "FIND_FOLDER_BY_NAME_CS",
      "FIND_ID_ACCORDING_SID",
      "FLAG_FORCED_SAVE",
      "FOLDERS_NEVER_SYNC",
      "FOLDER_IS_CHILD_OF_FOLDER",
      "GET_DATABASE_VERSION",
      "GET_FAILED_CONV_ORB_VERSION",
      "GET_FOLDER_SUBTREE",
      "GET_MESSAGE_STATUS",
      "GET_NEXT_HAS_MOVED",
      "GET_NEXT_OBJECT_VERSION",
      "GET_NEXT_PROPS_CHANGED",
      "GET_OBJECT_DATA_BY_ID",
      "GET_OBJECT_DATA_OF_STORE",
      "GET_OBJECT_ID",
      "GET_OBJECT_PROPERTY_BYTES",
      "GET_OBJECT_SIZE",
      "GET_OBJECT_TYPE_BY_ID",
      "GET_OBJECT_TYPE_BY_VERSION",
      "GET_OBJECT_VISIBLE_VERSION",
      "GET_PARENT_ID_BY_ID",
      "GET_PARENT_ID_BY_VERSION",
      "GET_RECIPIENT_NAMES",
      "GET_ROW_IDS",
      "GET_SAVED_CHILDREN_TREE",
      "GET_SEARCH_FOLDER_LIST",
      "GET_STORE_KEY",
      "HARD_DELETE_SUBOBJECTS_TREE",
      "HAS_ATTACH_STORAGE_PROP",
      "HIGHEST_ACTUAL_VERSION",
      "INNER_CREATE_NUMERIC_PROPERTY",
      "IS_DESCENDANT_OF",
      "LOAD_COPY_EVENT",
      "LOAD_CREATE_EVENT",
      "LOAD_DELETE_EVENT",
      "LOAD_EVENT_DATA",
      "LOAD_MODIFY_EVENT",
      "MARK_CHILDREN_CHANGED",
      "MARK_OBJECT_MOVED",
      "MARK_OBJECT_PROPERTY_CHANGED",
      "MESSAGE_IS_CHILD_OF_FOLDER",
      "MOVE_OR_COPY_FOLDER",
      "MOVE_OR_COPY_MESSAGE",
      "OBJECT_IS_TRANSACTIONAL",
      "PERFORM_CLEANUP_FOR",
      "PROCESS_CHANGED_FLAGS",
      "PROFILE_IS_SYNCHRONIZED",
      "PROPERTY_BY_VERSION_DESC_X",
      "PROPERTY_BY_VERSION_VIEW_PROC",
      "PROPERTY_BY_VERSION_VIEW_PROC_X",
      "RECOMPUTE_FOLDER_TREE_INDICES",
      "REMOVE_OTHER_MV_VALUES",
      "REM_MSG_BODY_DUE_AGING",
      "REM_MSG_SUBOBJECTS_DUE_AGING",
      "SAVE_EXISTING_MESSAGE",
      "SAVE_NEW_MESSAGE",
      "SAVE_SEARCH_CONTENT_COUNTS",
      "SCAN_FOR_FAILED_CONVERSIONS",
      "SCHEDULE_POSTPONED_CLEANUPS",
      "SET_MESSAGE_READ_FLAG",
      "SET_MESSAGE_STATUS",
      "SHOULD_BE_IPM",
      "UNDELETE_OBJECT",
      "UPDATE_CHANGE_KEY",
      "UPDATE_LOCAL_COMMIT_TIME",
      "UPDATE_MESSAGE_COUNTS",
      "UPDATE_MODIFICATION_TIME",
      "UPDATE_STATISTICS",
  };
  // The lists are compared position by position, so this one is put in byte order to match the
  // query's. There 'S' comes before '_', which places FOLDERS_NEVER_SYNC ahead of
  // FOLDER_IS_CHILD_OF_FOLDER.
  std::sort(expected.begin(), expected.end());
  // Change this count together with the list; it catches a name dropped or added by accident
  // before the database is asked.
  ASSERT_EQ(expected.size(), 128u);
  // No prelude or fixture runs on this database, because procedures that those scripts create,
  // such as new_message, would show up as extra names.
  SqlSession session(storeDatabase("store.fdb"), "");
  std::vector<std::string> carried;
  // Firebird pads the names in its system tables with blanks, hence the trim, and the system flag
  // may be null for a user's procedure, hence the coalesce.
  for (const auto& row : session.rows("select trim(rdb$procedure_name) from rdb$procedures "
                                      "where coalesce(rdb$system_flag, 0) = 0 order by 1"))
    carried.push_back(row.front());
  EXPECT_EQ(carried, expected);
}

using Guid = std::array<unsigned char, 16>;

// Fifteen zero bytes and the given last one, the pattern of the fixture's ids: guid(0xA1) is the
// Inbox.
Guid guid(unsigned char last) {
  Guid id{};
  id[15] = last;
  return id;
}

// The fixture's store: root folder ...02, Inbox ...A1, never-synchronized Local ...A4.
const Guid kRoot = guid(0x02);
const Guid kInbox = guid(0xA1);
const Guid kLocal = guid(0xA4);

// Gives each test a fresh database holding the fixture's store, with one connection in the role
// under test and one transaction. The statements share that transaction, so each sees what the
// earlier ones changed, and the tests never commit it.
class StoreOperationCalls : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string path = storeDatabase("store.fdb");
    // The scripts use connections of their own, so the tests see what those scripts committed, not
    // their open work.
    runCheck(path, GetParam(), nullptr);
    store = connectStore(path, GetParam());
    transaction = startTransaction(store);
  }
  bool isClient() const { return std::string(GetParam()) == "CLIENT"; }
  SqlClient::IStatementPtr prepared(const std::string& sql) {
    return SqlClient::StatementFactory(store, transaction, sql);
  }
  // Binds the id as its 16 raw bytes, not as text. Parameter indexes start at 1.
  static void bind(const SqlClient::IStatementPtr& statement, int index, const Guid& id) {
    statement->Set(index, id.data(), static_cast<std::int32_t>(id.size()));
  }
  // A result column that must hold a value (Get answers true for a null).
  template <typename T>
  static T value(const SqlClient::IStatementPtr& statement, const std::string& column) {
    // For a null the expectation fails, but the test goes on with this zero or empty value, so one
    // missing column does not hide the checks after it.
    T result{};
    EXPECT_FALSE(statement->Get(column, result)) << column << " is null";
    return result;
  }
  static Guid readGuid(const SqlClient::IStatementPtr& statement, const std::string& column) {
    Guid id{};
    // Passed in as the room in the buffer and compared afterwards, so that a shorter value is not
    // taken for a GUID padded with zeros.
    std::int32_t length = 16;
    EXPECT_FALSE(statement->Get(column, id.data(), length)) << column << " is null";
    EXPECT_EQ(length, 16) << column;
    return id;
  }
  // Creates a message through new_message, which is not one of the image's procedures but comes
  // from the scripts run in SetUp. Returns the version, which some procedures take in place of the
  // id.
  std::int64_t newMessage(const Guid& id, const Guid& folder, std::int64_t flags) {
    auto call = prepared("execute procedure new_message(?, ?, ?, ?)");
    bind(call, 1, id);
    bind(call, 2, folder);
    call->Set(3, std::string("me"));
    call->Set(4, flags);
    call->Execute();
    return value<std::int64_t>(call, "version");
  }
  // Creates a folder and returns its version. The result code is checked here, so a folder that
  // could not be made is reported at its creation and not only by a later step. Type 1 is used
  // below for ordinary folders and type 2 for the search folder.
  std::int64_t newFolder(const Guid& id, const Guid& parent, const std::string& name, std::int32_t type) {
    auto call = prepared("execute procedure create_folder(?,?,?,?,?)");
    bind(call, 1, id);
    bind(call, 2, parent);
    call->Set(3, name);
    call->Set(4, type);
    call->Set(5, false);
    call->Execute();
    EXPECT_EQ(value<std::int32_t>(call, "result_code"), 0);
    return value<std::int64_t>(call, "folder_version");
  }
  // Returns the text of the error that the statement raises, for statements with a single GUID
  // parameter.
  std::string failureOfSql(const std::string& sql, const Guid& id) {
    return failureOf([&] {
      auto call = prepared(sql);
      bind(call, 1, id);
      call->Execute();
      // A selectable procedure may raise its error only while its rows are fetched, so a select is
      // read to the end. An "execute procedure" statement has no rows to fetch.
      while (call->Type() == SqlClient::StatementType::Select && call->Fetch()) {
      }
    });
  }

  // Declared before the transaction, so it is released after it: members are destroyed in reverse
  // order.
  SqlClient::IDatabasePtr store;
  SqlClient::ITransactionPtr transaction;
};

// Takes one message through status, read flag, copy, a refused move and deletion. The steps depend
// on their order, as each expects the state the previous one left.
TEST_P(StoreOperationCalls, MessageStatements) {
  const std::int64_t b1 = newMessage(guid(0xB1), kInbox, 0x100);

  auto status = prepared("execute procedure get_message_status(?, ?)");
  // The folder may be left null; the message is then found by its own id.
  status->SetNull(1);
  bind(status, 2, guid(0xB1));
  status->Execute();
  EXPECT_EQ(value<std::int32_t>(status, "result_code"), 0);
  EXPECT_EQ(value<std::int32_t>(status, "status"), 0);

  auto setStatus = prepared("select * from set_message_status(?, ?, ?, ?)");
  bind(setStatus, 1, kInbox);
  bind(setStatus, 2, guid(0xB1));
  // The status was 0, and of the bits passed here only the one present in both values ends up set:
  // 0x30 & 0x10 = 0x10.
  setStatus->Set(3, std::int32_t{0x30});
  setStatus->Set(4, std::int32_t{0x10});
  setStatus->Execute();
  ASSERT_TRUE(setStatus->Fetch());
  EXPECT_EQ(value<std::int32_t>(setStatus, "result_code"), 0);
  // Setting the status changes the message in place: the version is still the one it was created
  // with.
  EXPECT_EQ(value<std::int64_t>(setStatus, "message_version"), b1);
  EXPECT_EQ(value<std::int32_t>(setStatus, "old_status"), 0);
  EXPECT_EQ(value<std::int32_t>(setStatus, "new_status"), 0x10);
  EXPECT_FALSE(setStatus->IsNull("new_object_changed_val"));
  EXPECT_FALSE(setStatus->Fetch());

  // The version rows have no result code; the last row closes the answer.
  auto readFlag = prepared("select * from set_message_read_flag(?, ?, ?)");
  bind(readFlag, 1, kInbox);
  bind(readFlag, 2, guid(0xB1));
  readFlag->Set(3, std::int32_t{0});
  readFlag->Execute();
  ASSERT_TRUE(readFlag->Fetch());
  EXPECT_TRUE(readFlag->IsNull("result_code"));
  EXPECT_EQ(value<std::int64_t>(readFlag, "current_version"), b1);
  EXPECT_EQ(value<std::int32_t>(readFlag, "new_flags"), 1);
  // The message was unread until now, so the folder's unread count drops by one, while the counts
  // of messages and of associated messages stay as they were.
  EXPECT_EQ(value<std::int32_t>(readFlag, "unread_delta"), -1);
  EXPECT_EQ(value<std::int32_t>(readFlag, "content_delta"), 0);
  EXPECT_EQ(value<std::int32_t>(readFlag, "assoc_delta"), 0);
  ASSERT_TRUE(readFlag->Fetch());
  EXPECT_EQ(value<std::int32_t>(readFlag, "result_code"), 0);
  EXPECT_EQ(value<std::string>(readFlag, "report_type"), "r");
  EXPECT_TRUE(value<bool>(readFlag, "modified_flags"));
  EXPECT_FALSE(readFlag->Fetch());

  auto move = prepared("execute procedure move_or_copy_message(?, ?, ?, ?)");
  // False asks for a copy and true for a move. The source folder is null here, and the answer
  // still names the Inbox, so the procedure looks the parent up itself.
  move->Set(1, false);
  bind(move, 2, guid(0xB1));
  move->SetNull(3);
  bind(move, 4, kLocal);
  move->Execute();
  EXPECT_EQ(value<std::int32_t>(move, "result_code"), 0);
  const Guid copy = readGuid(move, "mc_dst_object_id");
  // A copy gets an id of its own, and the original stays in the Inbox under the old one, which the
  // next steps rely on.
  EXPECT_NE(copy, guid(0xB1));
  EXPECT_EQ(readGuid(move, "mc_src_parent_id"), kInbox);
  EXPECT_EQ(readGuid(move, "mc_dst_parent_id"), kLocal);
  EXPECT_FALSE(move->IsNull("src_folder_version"));
  EXPECT_FALSE(move->IsNull("dst_folder_version"));

  // Runs the same statement again with new values, now as a move out of Local. The message is
  // still in the Inbox and its copy in Local has another id, so the named source folder is wrong:
  // the answer is result code 1 with no destination id, not an exception.
  move->Set(1, true);
  bind(move, 2, guid(0xB1));
  bind(move, 3, kLocal);
  bind(move, 4, kInbox);
  move->Execute();
  EXPECT_EQ(value<std::int32_t>(move, "result_code"), 1);
  EXPECT_TRUE(move->IsNull("mc_dst_object_id"));

  auto remove = prepared("execute procedure delete_message(?, ?, ?, ?)");
  bind(remove, 1, kInbox);
  bind(remove, 2, guid(0xB1));
  remove->Set(3, false);
  remove->Set(4, std::int64_t{133000000000000000});
  remove->Execute();
  EXPECT_EQ(value<std::int64_t>(remove, "del_object_version"), b1);
  EXPECT_FALSE(value<bool>(remove, "del_was_softdeleted"));
  EXPECT_FALSE(remove->IsNull("parent_version"));
  // Parameters 2 and 3 keep their values from the first run, so this deletes the same message
  // again. It is already gone, and the procedure answers with nulls instead of raising an error.
  remove->SetNull(1);
  remove->SetNull(4);
  remove->Execute();
  EXPECT_TRUE(remove->IsNull("del_object_version"));
  EXPECT_TRUE(remove->IsNull("del_was_softdeleted"));

  auto single = prepared("execute procedure delete_single_message(?)");
  // Takes the message's version, not its id. There is no result to read, so the step passes if
  // nothing is thrown.
  single->Set(1, newMessage(guid(0xB2), kInbox, 0));
  single->Execute();
}

// Builds Inbox > F1 > F2 with a message in F2, and a search folder beside the Inbox under the
// root. The later steps move F1 to the root and then delete it, so the expected counts depend on
// the order.
TEST_P(StoreOperationCalls, FolderStatements) {
  newFolder(guid(0xF1), kInbox, "F1", 1);
  newFolder(guid(0xF2), guid(0xF1), "F2", 1);
  newMessage(guid(0xB1), guid(0xF2), 0);
  const std::int64_t search = newFolder(guid(0xE1), kRoot, "Search", 2);

  auto subtree = prepared("select out_level, out_id from get_folder_subtree(?)");
  bind(subtree, 1, kInbox);
  subtree->Execute();
  std::vector<std::pair<std::int32_t, Guid>> levels;
  while (subtree->Fetch()) levels.emplace_back(value<std::int32_t>(subtree, "out_level"), readGuid(subtree, "out_id"));
  // The walk starts with the given folder at level 0 and goes down one level per row. The message
  // in F2 is not listed, as the subtree holds folders alone.
  EXPECT_EQ(levels, (std::vector<std::pair<std::int32_t, Guid>>{{0, kInbox}, {1, guid(0xF1)}, {2, guid(0xF2)}}));

  auto searches = prepared("select folder_id, folder_version, store_id, store_version from get_search_folder_list");
  searches->Execute();
  ASSERT_TRUE(searches->Fetch());
  EXPECT_EQ(readGuid(searches, "folder_id"), guid(0xE1));
  EXPECT_EQ(value<std::int64_t>(searches, "folder_version"), search);
  EXPECT_EQ(readGuid(searches, "store_id"), guid(0x01));
  EXPECT_GT(value<std::int64_t>(searches, "store_version"), 0);
  // F1 and F2 were created with type 1 and do not appear; the search folder is the single row.
  EXPECT_FALSE(searches->Fetch());

  auto moveOrCopy = prepared("select * from move_or_copy_folder(?, ?, ?, ?, ?, ?)");
  // Tries to move the Inbox into F2, which lies two levels below it. The folder would end up
  // inside itself, so the answer is one row with error code 2 and the tree stays as it was.
  moveOrCopy->Set(1, true);
  moveOrCopy->Set(2, false);
  bind(moveOrCopy, 3, kInbox);
  bind(moveOrCopy, 4, kRoot);
  bind(moveOrCopy, 5, guid(0xF2));
  moveOrCopy->SetNull(6);
  moveOrCopy->Execute();
  ASSERT_TRUE(moveOrCopy->Fetch());
  EXPECT_EQ(value<std::int32_t>(moveOrCopy, "error_code"), 2);
  EXPECT_FALSE(moveOrCopy->Fetch());

  moveOrCopy->Set(1, true);
  moveOrCopy->Set(2, false);
  bind(moveOrCopy, 3, guid(0xF1));
  bind(moveOrCopy, 4, kInbox);
  bind(moveOrCopy, 5, kRoot);
  // The new name replaces the null of the first call, so this move also renames. The two escaped
  // bytes are one accented letter in UTF-8, which shows that names outside ASCII survive the
  // binding.
  moveOrCopy->Set(6, std::string("Renamed \xC3\xA9"));
  moveOrCopy->Execute();
  ASSERT_TRUE(moveOrCopy->Fetch());
  EXPECT_TRUE(moveOrCopy->IsNull("error_code"));
  EXPECT_EQ(readGuid(moveOrCopy, "mc_src_parent_id"), kInbox);
  EXPECT_EQ(readGuid(moveOrCopy, "mc_src_object_id"), guid(0xF1));
  EXPECT_EQ(readGuid(moveOrCopy, "mc_dst_parent_id"), kRoot);
  // A moved folder keeps its id, unlike the copied message in the test above.
  EXPECT_EQ(readGuid(moveOrCopy, "mc_dst_object_id"), guid(0xF1));
  EXPECT_FALSE(moveOrCopy->Fetch());
  auto find = prepared("execute procedure find_folder_by_name_cs(?,?)");
  bind(find, 1, kRoot);
  find->Set(2, std::string("Renamed \xC3\xA9"));
  find->Execute();
  // Finding F1 under the root by its new name confirms both the move and the renaming in the
  // stored data, not just in the answer.
  EXPECT_EQ(readGuid(find, "found_id"), guid(0xF1));

  auto deleteFolder =
      prepared("select error_code, del_was_softdeleted, del_object_version from delete_folder(?, ?, ?, ?)");
  bind(deleteFolder, 1, kRoot);
  bind(deleteFolder, 2, guid(0xF1));
  // F1 still contains F2 and its message. With this parameter false the deletion is refused with a
  // single error row; set to true below, it takes the contents along. The other parameters keep
  // their values between the two runs.
  deleteFolder->Set(3, false);
  deleteFolder->Set(4, true);
  deleteFolder->Execute();
  ASSERT_TRUE(deleteFolder->Fetch());
  EXPECT_EQ(value<std::int32_t>(deleteFolder, "error_code"), 1);
  EXPECT_FALSE(deleteFolder->Fetch());
  deleteFolder->Set(3, true);
  deleteFolder->Execute();
  int deleted = 0;
  while (deleteFolder->Fetch()) {
    EXPECT_TRUE(deleteFolder->IsNull("error_code"));
    EXPECT_FALSE(value<bool>(deleteFolder, "del_was_softdeleted"));
    EXPECT_FALSE(deleteFolder->IsNull("del_object_version"));
    ++deleted;
  }
  // One row for each deleted object: F1, F2 and the message in F2. That the count is still 3 also
  // shows that the refused call had deleted nothing.
  EXPECT_EQ(deleted, 3);

  // F1 has left the Inbox by now, so this message is the one object that emptying the folder
  // reports.
  newMessage(guid(0xB3), kInbox, 0);
  auto empty = prepared("select del_was_softdeleted, del_object_version from empty_folder(?, ?)");
  bind(empty, 1, kInbox);
  empty->Set(2, false);
  empty->Execute();
  ASSERT_TRUE(empty->Fetch());
  EXPECT_FALSE(value<bool>(empty, "del_was_softdeleted"));
  EXPECT_FALSE(empty->Fetch());
}

// Runs what the synchronizer and the background services call, in both roles. The same message
// serves throughout and is deleted near the end, so the steps that need it must stay before that.
TEST_P(StoreOperationCalls, SynchronizatorAndServiceStatements) {
  const std::int64_t b1 = newMessage(guid(0xB1), kInbox, 1);

  auto acknowledge = prepared("execute procedure process_changed_flags(?,?,?,?,?)");
  bind(acknowledge, 1, guid(0xB1));
  acknowledge->Set(2, b1);
  acknowledge->Set(3, std::string("me"));
  acknowledge->Set(4, std::int32_t{0});
  acknowledge->Set(5, std::int32_t{7});
  acknowledge->Execute();
  // The refusal comes back as a code in the result row, not as an exception, and is the same in
  // both roles.
  EXPECT_EQ(value<std::int32_t>(acknowledge, "error_code"), 1);

  auto sid = prepared("execute procedure create_sid_property(?, ?)");
  sid->Set(1, b1);
  // The 9 is the length of the text without its closing zero byte. The lookups below must pass the
  // same nine bytes to find the message.
  sid->Set(2, "server id", 9);
  sid->Execute();
  auto synchronized = prepared("execute procedure profile_is_synchronized(?)");
  synchronized->Set(1, std::int64_t{0});
  synchronized->Execute();
  EXPECT_TRUE(value<bool>(synchronized, "is_synchronized"));

  const std::string findSid = "execute procedure find_id_according_sid(?)";
  const std::string undelete = "select * from undelete_object(?)";
  // These two procedures are closed to CLIENT, which gets EX_DENY. For SYNCHRONIZATOR the lookup
  // finds the message, and undeleting an unknown id fails with EX_NO_PROPERTY, an error that shows
  // the call got past the role check.
  if (isClient()) {
    // Written out because failureOfSql binds a 16-byte GUID, and this parameter is the nine-byte
    // server id.
    EXPECT_THAT(failureOf([&] {
                  auto call = prepared(findSid);
                  call->Set(1, "server id", 9);
                  call->Execute();
                }),
                HasSubstr("EX_DENY"));
    EXPECT_THAT(failureOfSql(undelete, guid(0xB1)), HasSubstr("EX_DENY"));
  } else {
    auto find = prepared(findSid);
    find->Set(1, "server id", 9);
    find->Execute();
    EXPECT_EQ(readGuid(find, "found_id"), guid(0xB1));
    EXPECT_THAT(failureOfSql(undelete, guid(0xEE)), HasSubstr("EX_NO_PROPERTY"));
  }

  // The services, on the INFO row as the backend writes it.
  auto info = prepared("insert into info (failed_conv_orb_version, failed_conv_boundary) values (?, ?)");
  info->Set(1, std::string("1.0"));
  info->Set(2, std::int64_t{0});
  info->Execute();
  auto statistics = prepared("execute procedure update_statistics");
  statistics->Execute();
  EXPECT_FALSE(value<bool>(statistics, "is_updated"));
  auto clear = prepared("execute procedure clear_failed_conv_boundary(?)");
  clear->Set(1, std::string("2.0"));
  clear->Execute();
  auto orb = prepared("execute procedure get_failed_conv_orb_version");
  orb->Execute();
  // The row was inserted with "1.0", so reading "2.0" shows that clearing the boundary also
  // recorded the version it was given.
  EXPECT_EQ(value<std::string>(orb, "orb_version"), "2.0");
  // Nothing is read back from these three; the step checks that the role may run them and that
  // they finish without an error.
  for (const char* sql : {"execute procedure scan_for_failed_conversions", "execute procedure cleanup_folders",
                          "execute procedure schedule_postponed_cleanups"})
    prepared(sql)->Execute();

  auto aging = prepared("execute procedure rem_msg_subobjects_due_aging(?)");
  aging->Set(1, b1);
  aging->Execute();
  auto detach = prepared("execute procedure detach_message_subobjects(?)");
  detach->Set(1, b1);
  detach->Execute();
  auto eviction = prepared("select deleted_version, freed_size from rem_msg_body_due_aging(?)");
  eviction->Set(1, b1);
  eviction->Execute();
  // This message has nothing to evict, which the procedure shows by returning no row.
  EXPECT_FALSE(eviction->Fetch());

  auto single = prepared("execute procedure delete_single_message(?)");
  single->Set(1, b1);
  single->Execute();
  // Must follow the deletion above. That call was given the version and this one takes the id, and
  // the row still names b1 with a size above 0, so the deleted version had stayed in the database
  // until this cleanup.
  auto cleanup = prepared("select del_object_version, del_size from perform_cleanup_for(?)");
  bind(cleanup, 1, guid(0xB1));
  cleanup->Execute();
  ASSERT_TRUE(cleanup->Fetch());
  EXPECT_EQ(value<std::int64_t>(cleanup, "del_object_version"), b1);
  EXPECT_GT(value<std::int64_t>(cleanup, "del_size"), 0);
  EXPECT_FALSE(cleanup->Fetch());
}

// The role names are plain letters, so they can serve as test names unchanged.
INSTANTIATE_TEST_SUITE_P(Roles, StoreOperationCalls, ::testing::Values("CLIENT", "SYNCHRONIZATOR"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
