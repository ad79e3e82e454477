/*
 * Tests the recipient operations against store connections of the fixture, with doubles for the
 * message and its rows. The message double runs the transactions and records their kinds, the
 * change marks and the notifications. The list builder makes the caller's input, and the fixture
 * reads the recipient table back through a new transaction. A test therefore compares three
 * things: the result code, the committed rows and what the message was told. Several tests clear
 * the recorded values between steps, so that later checks cover only the later call.
 */
#include "dbserver/props/RecipientOperations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbserver/props/testing/AccessorTesting.h"
#include "dbserver/props/testing/RecipientRowsDouble.h"
#include "platform/mapi/MapiConstants.h"

namespace vesk::testing {
namespace {

// A saved message as the recipient operations see it, writing on store connections of
// its role and recording what it is told.
class RecipientMessageDouble : public RecipientMessage {
 public:
  using Connect = std::function<boost::shared_ptr<DbConnection>(bool client)>;
  RecipientMessageDouble(Connect connect, std::int64_t version) : connect_(std::move(connect)), version_(version) {}

  bool recipientsReadOnly() const override { return readOnly; }
  bool recipientsClientCall() const override { return client; }
  bool recipientsUnsaved() const override { return unsaved; }
  std::int64_t recipientsVersion() const override { return version_; }
  // Stands in for the message's retry loop. The kind is recorded once per call, not per attempt,
  // so tests can compare kinds without counting retries.
  void runRecipientAttempts(TransactionKind kind, const Work& work) override {
    kinds.push_back(kind);
    for (unsigned attempt = 0;; ++attempt) {
      // Each attempt gets a new transaction on a connection of the current role; a failed attempt
      // leaves this scope without commit.
      DbTransaction transaction(connect_(client));
      try {
        work(transaction);
        transaction.commit();
        return;
      } catch (const std::exception& error) {
        // The attempt number is passed on, so shouldRetry decides when to stop; the failure then
        // reaches the operations unchanged.
        if (!DbUtilities::shouldRetry(logger_, &errors_, error, attempt, "test", __LINE__, "test")) throw;
      }
    }
  }
  // This and the next counter count calls, not commits: an attempt that fails later has still
  // counted.
  void ensureRecipientsWritable(DbTransaction&) override { ++writableChecks; }
  void recipientsChanged(DbTransaction&) override { ++changes; }
  void notifyRecipients(ULONG eventType, const std::vector<ULONG>& rowIds) override {
    notifications.emplace_back(eventType, rowIds);
  }
  const boost::shared_ptr<ILogger>& recipientsLogger() const override { return logger_; }
  ErrorReporter* recipientsErrors() override { return &errors_; }
  std::string recipientsObjectTypeName() const override { return "message"; }

  // Gives the text recorded for hr, or an empty string when there is none. The text is copied
  // before the error structure is freed.
  std::wstring lastError(HRESULT hr) {
    _DbError* error = nullptr;
    if (errors_.getLastError(hr, &error) != S_OK || error == nullptr) return {};
    std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
    freeDbError(error);
    return text;
  }
  Guid recipientsObjectGuid() const override { return Guid(); }

  bool readOnly = false;
  bool client = true;
  bool unsaved = false;
  std::vector<TransactionKind> kinds;
  int writableChecks = 0;
  int changes = 0;
  std::vector<std::pair<ULONG, std::vector<ULONG>>> notifications;

 private:
  Connect connect_;
  std::int64_t version_;
  // Never set here, so the operations run with a null logger.
  boost::shared_ptr<ILogger> logger_;
  ErrorReporter errors_;
};

// Recipients to pass: a name, a type and optionally a row id each.
class RecipientList {
 public:
  RecipientList& add(const std::u16string& name, LONG type, std::optional<ULONG> rowId = std::nullopt) {
    // The property value keeps a raw pointer to the characters. Holding each string on the heap
    // keeps that pointer valid when names_ grows; a short string stored directly in the vector
    // could move with its characters.
    names_.push_back(std::make_unique<std::u16string>(name));
    std::vector<SPropValue> values(2);
    values[0].ulPropTag = kRecipientNameTag;
    values[0].Value.lpszW = names_.back()->data();
    values[1].ulPropTag = kRecipientTypeTag;
    values[1].Value.l = type;
    // Without an id the entry has only name and type, which the operations treat as naming no
    // existing row.
    if (rowId) {
      SPropValue id{};
      id.ulPropTag = kRowIdTag;
      id.Value.l = static_cast<LONG>(*rowId);
      values.push_back(id);
    }
    // Moving the vector hands over its buffer, so the values are not copied.
    entries_.push_back(std::move(values));
    return *this;
  }
  // An entry without values, which every operation skips.
  RecipientList& addEmpty() {
    // Stored as an empty vector, which get() turns into a null property pointer.
    entries_.emplace_back();
    return *this;
  }
  // Builds the variable-length list in storage_. The result stays valid until the next get() or
  // the end of this object, so a temporary RecipientList works only within the full expression of
  // the call.
  const ADRLIST* get() {
    // Reserves room for the header and all entries, zeroed; with no entries there is still a whole
    // ADRLIST with cEntries 0.
    storage_.assign(sizeof(ADRLIST) + entries_.size() * sizeof(ADRENTRY), 0);
    auto* list = reinterpret_cast<ADRLIST*>(storage_.data());
    list->cEntries = static_cast<ULONG>(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
      list->aEntries[i] = {0, static_cast<ULONG>(entries_[i].size()),
                           entries_[i].empty() ? nullptr : entries_[i].data()};
    return list;
  }
  // Points into entries_, so the RecipientList must outlive the row.
  SRow row(std::size_t index) { return {0, static_cast<ULONG>(entries_[index].size()), entries_[index].data()}; }

 private:
  std::vector<std::unique_ptr<std::u16string>> names_;
  std::vector<std::vector<SPropValue>> entries_;
  std::vector<unsigned char> storage_;
};

class RecipientOperationsTest : public AccessorFixture {
 protected:
  // The message is saved and committed first, because the operations and storedRows() work on
  // other transactions and need to find it.
  void SetUp() override {
    AccessorFixture::SetUp();
    DbTransaction transaction(storeConnection(false));
    version = saveMessage(transaction, byteGuid(0x60, 1), folderId);
    transaction.commit();
    message =
        std::make_unique<RecipientMessageDouble>([this](bool client) { return storeConnection(client); }, version);
    rows = std::make_shared<RecipientRowsDouble>();
    // Holds a reference to *message. As operations is declared after message, it is destroyed
    // first.
    operations = std::make_unique<RecipientOperations>(*message, rows);
  }

  // The rows of the message: row id -> name and type.
  std::map<ULONG, std::pair<std::string, std::int64_t>> storedRows() {
    DbTransaction reader(storeConnection(true));
    auto statement = sqlClientUtils::bindAndExecute(
        reader.prepare("select x30000003, x3001001f, x0c150003 from recipient where object_version = ?"), version);
    std::map<ULONG, std::pair<std::string, std::int64_t>> found;
    while (statement->Fetch()) {
      std::int64_t id = 0;
      std::int64_t type = 0;
      std::string name;
      statement->Get("x30000003", id);
      statement->Get("x3001001f", name);
      statement->Get("x0c150003", type);
      found[static_cast<ULONG>(id)] = {name, type};
    }
    return found;
  }

  std::vector<ULONG> storedIds() {
    std::vector<ULONG> ids;
    for (const auto& [id, row] : storedRows()) ids.push_back(id);
    return ids;
  }

  std::int64_t version = 0;
  std::unique_ptr<RecipientMessageDouble> message;
  std::shared_ptr<RecipientRowsDouble> rows;
  std::unique_ptr<RecipientOperations> operations;
};

using Notification = std::pair<ULONG, std::vector<ULONG>>;

TEST_F(RecipientOperationsTest, NewRowIdsAreDistinctAndAskedInAReadTransaction) {
  // The 99 must be gone afterwards: the size of 3 shows that ids is cleared and not appended to.
  std::vector<ULONG> ids{99};
  operations->getNewRowIds(ids, 3);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(message->kinds, std::vector<TransactionKind>{TransactionKind::read});
}

TEST_F(RecipientOperationsTest, ReplaceWritesNewRowsAndAnnouncesTheTableThenTheRows) {
  ASSERT_EQ(operations->modifyRecipients(0, RecipientList().add(u"a", 1).add(u"b", 2).add(u"c", 3).get()), S_OK);
  const std::vector<ULONG> old = storedIds();
  ASSERT_EQ(old.size(), 3u);
  message->notifications.clear();

  RecipientList replacement;
  // Covers two rules at once: the old id given for x must not be reused, and the empty entry in
  // the middle must not become a row.
  replacement.add(u"x", 1, old[0]).addEmpty().add(u"y", 2);
  ASSERT_EQ(operations->modifyRecipients(0, replacement.get()), S_OK);

  const auto now = storedRows();
  ASSERT_EQ(now.size(), 2u);
  std::vector<ULONG> ids;
  for (const auto& [id, row] : now) {
    EXPECT_EQ(std::find(old.begin(), old.end(), id), old.end()) << "a given or old row id was used: " << id;
    ids.push_back(id);
  }
  // x comes first in the map, so the earlier entry got the lower id.
  EXPECT_EQ(now.begin()->second.first, "x");
  ASSERT_EQ(message->notifications.size(), 2u);
  // The table event has to precede the created rows, which are listed in id order.
  EXPECT_EQ(message->notifications[0], (Notification{fnevTableModified, {}}));
  EXPECT_EQ(message->notifications[1].first, fnevObjectCreated);
  EXPECT_EQ(message->notifications[1].second, ids);
  // One mark for each of the two calls; this counter was not reset with the notifications.
  EXPECT_EQ(message->changes, 2);
  EXPECT_EQ(message->kinds.back(), TransactionKind::clientWrite);
}

TEST_F(RecipientOperationsTest, AddKeepsTheRowsAndIgnoresGivenIds) {
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_ADD, RecipientList().add(u"a", 1).get()), S_OK);
  // The given id 7 must be ignored, since adding always takes an id from the database.
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_ADD, RecipientList().add(u"b", 1, 7).get()), S_OK);
  const std::vector<ULONG> ids = storedIds();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), 7u), ids.end());
  for (const auto& notification : message->notifications) EXPECT_EQ(notification.first, fnevObjectCreated);
}

TEST_F(RecipientOperationsTest, ModifyChangesTheRowsItNamesAndWithoutIdsDoesNothing) {
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_ADD, RecipientList().add(u"a", 1).add(u"b", 2).get()), S_OK);
  const std::vector<ULONG> ids = storedIds();
  message->notifications.clear();
  message->changes = 0;

  // No id is given, so no row is saved, marked or announced, although the call succeeds.
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_MODIFY, RecipientList().add(u"z", 3).get()), S_OK);
  EXPECT_TRUE(message->notifications.empty());
  EXPECT_EQ(message->changes, 0);
  EXPECT_EQ(storedRows().at(ids[0]).first, "a");

  // Names only the second row; the first must keep its name.
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_MODIFY, RecipientList().add(u"z", 3, ids[1]).get()), S_OK);
  EXPECT_EQ(storedRows().at(ids[1]), (std::pair<std::string, std::int64_t>{"z", 3}));
  EXPECT_EQ(storedRows().at(ids[0]).first, "a");
  ASSERT_EQ(message->notifications.size(), 1u);
  EXPECT_EQ(message->notifications[0], (Notification{fnevObjectModified, {ids[1]}}));
  EXPECT_EQ(message->changes, 1);
}

TEST_F(RecipientOperationsTest, RemovalOfNamedRowsAndOfAll) {
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_ADD, RecipientList().add(u"a", 1).add(u"b", 2).get()), S_OK);
  const std::vector<ULONG> ids = storedIds();
  message->notifications.clear();

  // Entries without a row id name no row: nothing happens.
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_REMOVE, RecipientList().add(u"a", 1).get()), S_OK);
  EXPECT_TRUE(message->notifications.empty());

  // Removal goes by the row id alone; name and type play no part.
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_REMOVE, RecipientList().add(u"", 0, ids[0]).get()), S_OK);
  EXPECT_EQ(storedIds(), std::vector<ULONG>{ids[1]});
  ASSERT_EQ(message->notifications.size(), 1u);
  EXPECT_EQ(message->notifications[0], (Notification{fnevObjectDeleted, {ids[0]}}));

  // One row is left, so the read check finds it and the deletion goes ahead, announced as a table
  // change without ids.
  ASSERT_EQ(operations->modifyRecipients(0, nullptr), S_OK);
  EXPECT_TRUE(storedIds().empty());
  EXPECT_EQ(message->notifications.back(), (Notification{fnevTableModified, {}}));

  // A saved message without recipients: asked in a read transaction, nothing written.
  message->notifications.clear();
  // Cleared so that the comparison below sees only the kinds of the next call.
  message->kinds.clear();
  ASSERT_EQ(operations->modifyRecipients(0, nullptr), S_OK);
  EXPECT_TRUE(message->notifications.empty());
  EXPECT_EQ(message->kinds, std::vector<TransactionKind>{TransactionKind::read});
}

TEST_F(RecipientOperationsTest, RefusalsAndIgnoredFlags) {
  EXPECT_EQ(operations->modifyRecipients(MODRECIP_ADD, nullptr), E_POINTER);
  EXPECT_EQ(operations->addOrModifyRecipient(nullptr), E_POINTER);
  // The combined flags match no case, so the call returns S_OK without writing; the empty list in
  // the next line also ends early.
  EXPECT_EQ(operations->modifyRecipients(MODRECIP_ADD | MODRECIP_MODIFY, RecipientList().add(u"a", 1).get()), S_OK);
  EXPECT_EQ(operations->modifyRecipients(MODRECIP_ADD, RecipientList().get()), S_OK);
  EXPECT_TRUE(storedIds().empty());
  EXPECT_TRUE(message->notifications.empty());

  message->readOnly = true;
  RecipientList one;
  one.add(u"a", 1, 5);
  // Each flag gets a real list here, so the pointer check passes and the read-only check answers.
  for (const ULONG flags : {0u, MODRECIP_ADD, MODRECIP_MODIFY, MODRECIP_REMOVE})
    EXPECT_EQ(operations->modifyRecipients(flags, one.get()), E_ACCESSDENIED) << flags;
  const SRow row = one.row(0);
  EXPECT_EQ(operations->addOrModifyRecipient(&row), E_ACCESSDENIED);
  EXPECT_NE(message->lastError(E_ACCESSDENIED).find(L"Cannot create recipient in read-only message"),
            std::wstring::npos);
}

TEST_F(RecipientOperationsTest, SingleRowAddsThenModifies) {
  RecipientList list;
  list.add(u"a", 1);
  // Without a row id the single-row call creates a row; further down, the id read back from the
  // table turns the same call into a modification.
  SRow row = list.row(0);
  ASSERT_EQ(operations->addOrModifyRecipient(&row), S_OK);
  const std::vector<ULONG> ids = storedIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(message->notifications.back(), (Notification{fnevObjectCreated, ids}));

  RecipientList changed;
  changed.add(u"b", 2, ids[0]);
  row = changed.row(0);
  ASSERT_EQ(operations->addOrModifyRecipient(&row), S_OK);
  EXPECT_EQ(storedRows().at(ids[0]).first, "b");
  EXPECT_EQ(message->notifications.back(), (Notification{fnevObjectModified, ids}));
  // One change mark per successful call, one for creating and one for modifying.
  EXPECT_EQ(message->changes, 2);
}

TEST_F(RecipientOperationsTest, ARepeatedAttemptAnnouncesEachRowOnce) {
  // Makes the second save fail, so the first attempt breaks off after one row has been written.
  rows->failingSave = 2;
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_ADD, RecipientList().add(u"a", 1).add(u"b", 2).get()), S_OK);
  // Two saves in the failed attempt and two in the repeated one make 4, yet only two rows remain
  // and each is announced once.
  EXPECT_EQ(rows->saves, 4);
  const std::vector<ULONG> ids = storedIds();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(message->notifications.size(), 1u);
  EXPECT_EQ(message->notifications[0], (Notification{fnevObjectCreated, ids}));

  // Resetting the count makes the second save fail again, this time while modifying, so the same 4
  // saves are expected.
  rows->saves = 0;
  message->notifications.clear();
  RecipientList both;
  both.add(u"c", 1, ids[0]).add(u"d", 1, ids[1]);
  ASSERT_EQ(operations->modifyRecipients(MODRECIP_MODIFY, both.get()), S_OK);
  EXPECT_EQ(rows->saves, 4);
  ASSERT_EQ(message->notifications.size(), 1u);
  EXPECT_EQ(message->notifications[0], (Notification{fnevObjectModified, ids}));
}

}  // namespace
}  // namespace vesk::testing
