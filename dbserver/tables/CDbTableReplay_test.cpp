// Notification replay on a real store: seeded random changes made through the real
// folder and message objects (and, for a search folder, the changes and notifications of
// its running search played by the test) reach a live table's advise sink; a client that
// applies the row notifications (TABLE_CHANGED as a reload) holds, after every change,
// the rows a fresh table of the same shape loads. One table of cases covers the sorted,
// categorised, aggregated and multi-value instance contents tables, associated contents,
// hierarchy and search-folder tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/ObjectTypes.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/tables/testing/ClientTableModel.h"
#include "dbserver/tables/testing/LiveTableTesting.h"
#include "platform/com/ComObject.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace tablesTesting;

// Drives one live table per case through 40 seeded random changes and, after each, compares both
// the client model and the live table itself with a newly opened table. SetUp opens what the
// source needs, a seed method fills the store before the table is loaded and advised, and the
// matching change method then makes one change per step and returns its description for the
// failure text. The lists here, away and found and the map parentOf mirror the store, so later
// steps pick objects that exist. They must be updated together with each change.
constexpr ULONG kInstanceKeywords = PROP_TAG(PT_MV_UNICODE | MV_INSTANCE, 0x6701);

// Where the table's rows come from, and so which changes the replay makes.
enum class Source { contents, associated, hierarchy, search };

// Filled by aggregate initialisation in the case list, so members left out at the end keep their
// defaults: the Sorted case names no categories and gets 0 and 0.
struct ReplayCase {
  const char* name;
  Source source;
  std::vector<ULONG> columns;  // the instance key first
  // Flat pairs: {kDelivery, TABLE_SORT_DESCEND} is one sort column, six entries are three.
  std::vector<ULONG> sort;     // tag and order pairs
  ULONG categories = 0;
  // How many category levels start expanded; 2 categories with 1 expanded is the
  // TwoLevelsFirstExpanded case.
  ULONG expanded = 0;
};

// Mixes leaf values with the two count columns that header rows fill, so a change that alters
// nothing but a category's counts has a column to show up in.
const std::vector<ULONG> kMessageColumns = {PR_INSTANCE_KEY,  PR_ROW_TYPE,      PR_DEPTH, kSubject,
                                            kImportance,      kDelivery,        kFlags,   kKeywords,
                                            PR_CONTENT_COUNT, PR_CONTENT_UNREAD};
// Reads the keywords through the instance tag that kByKeyword sorts on: a message with two
// keywords has two rows, and the instance key tells them apart.
const std::vector<ULONG> kInstanceColumns = {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH,          kSubject,
                                             kImportance,     kDelivery,   kInstanceKeywords, PR_CONTENT_COUNT};
const std::vector<ULONG> kFolderColumns = {PR_INSTANCE_KEY, kDisplayName, PR_DEPTH, PR_CONTENT_COUNT,
                                           PR_CONTENT_UNREAD};

// Widens char by char, which is right for ASCII only; a UTF-8 sequence would come out as separate
// characters.
std::u16string text(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }
// Cuts each wide character down to a char, so it serves for messages in the test output and not
// for comparing names.
std::string ascii(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }

class TableReplayTest : public LiveTableFixture, public ::testing::WithParamInterface<ReplayCase> {
 protected:
  // The search folder is made before the test body seeds anything, because enterResult and post
  // need searchId. For the other sources root and searchFolder stay null.
  void SetUp() override {
    LiveTableFixture::SetUp();
    ASSERT_EQ(soft->getNotificationEngine(engine.put()), S_OK);
    if (GetParam().source == Source::search) {
      ASSERT_EQ(soft->openFolder(rootId, storeId, 0x1, root.put()), S_OK);
      // The third argument is the open-if-exists flag and the fourth asks for a search folder;
      // makeSubfolder passes 0 there for an ordinary one.
      ASSERT_EQ(root->createFolder(nullptr, const_cast<wchar_t*>(L"Found"), 0, 1, searchFolder.put()), S_OK);
      GUID id{};
      ASSERT_EQ(searchFolder->getId(&id), S_OK);
      searchId = id;
    }
  }
  // The fixture's members outlive TearDown, so the references are dropped here, before the base
  // class takes down the connection they came from.
  void TearDown() override {
    searchFolder.reset();
    root.reset();
    engine.reset();
    LiveTableFixture::TearDown();
  }

  // A table of the case's shape over its source.
  ComPtr<IDbTable> makeTable() {
    // Serves both the live table and the fresh one of every step, so the two cannot differ in
    // columns, sort order or categories.
    const ReplayCase& c = GetParam();
    ComPtr<IDbTable> table;
    switch (c.source) {
      case Source::contents: EXPECT_EQ(inbox->getContentsTable(0, table.put()), S_OK); break;
      case Source::associated: EXPECT_EQ(inbox->getContentsTable(1, table.put()), S_OK); break;
      case Source::hierarchy: EXPECT_EQ(inbox->getHierarchyTable(0, table.put()), S_OK); break;
      case Source::search: EXPECT_EQ(searchFolder->getContentsTable(0, table.put()), S_OK); break;
    }
    if (table) shape(*table, c.columns, c.sort, c.categories, c.expanded);
    return table;
  }

  // Draws without replacement. The list must not be empty, as the size is the divisor: a draw of 7
  // over three ids takes index 1 and leaves two ids.
  Guid pick(std::vector<Guid>& ids) {
    const std::size_t at = random() % ids.size();
    const Guid id = ids[at];
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    return id;
  }
  // Leaves the list as it is; a caller that removes the object updates the list itself. The list
  // must not be empty, and the reference holds only until the list changes.
  const Guid& any(const std::vector<Guid>& ids) { return ids[random() % ids.size()]; }
  std::u16string name(const char* prefix, int step) { return text(prefix + std::to_string(step)); }

  // ---- Messages of the inbox (contents and associated contents)

  void seedMessages(int associated) {
    // Six messages spread evenly over the values 0, 1 and 2, two for each, with rising clock
    // values.
    for (int i = 0; i < 6; ++i) here.push_back(create(*inbox, name("s", i), i % 3, ++clock, associated));
    // One message starts outside the inbox, so a move in is possible before anything has moved
    // out.
    away.push_back(create(*other, u"elsewhere", 1, ++clock, associated));
  }
  std::string changeMessages(int step, int associated) {
    // One draw selects the change. Operation 6 with nothing in away matches no branch and falls
    // through to the deletion at the end, which otherwise answers to 8.
    const int op = static_cast<int>(random() % 9);
    // Creating when the list is empty keeps the branches below from calling any or pick on an
    // empty list.
    if (op == 0 || here.empty()) {
      here.push_back(create(*inbox, name("new", step), step % 3, ++clock, associated));
      return "create";
    }
    if (op == 1) {
      setValues(*open(any(here)), name("m", step), static_cast<LONG>(step % 3), ++clock);
      return "modify the sort value";
    }
    if (op == 2) {
      SPropValue value{};
      value.ulPropTag = kImportance;
      // The value drawn may equal the present one, so a modification that leaves the row in its
      // category can occur too.
      value.Value.l = static_cast<LONG>(random() % 3);
      setValue(*open(any(here)), value);
      return "modify the category value";
    }
    if (op == 3) {
      static const char16_t* const words[] = {u"red", u"green", u"blue"};
      std::vector<std::u16string> chosen;
      for (const char16_t* word : words) {
        // Each word has its own draw, so the list holds none to three words. Odd, even, odd gives
        // red and blue, which is two rows in an instance table; three even draws clear the
        // keywords.
        if (random() % 2 != 0) chosen.emplace_back(word);
      }
      setKeywords(*open(any(here)), chosen);
      return "modify the keywords";
    }
    if (op == 4) {
      GUID id = any(here);
      // kClearReadFlag makes the message unread and 0 makes it read, as the unread flag in
      // changeResults shows.
      EXPECT_EQ(inbox->setReadFlags(1, &id, (random() % 2) != 0 ? kClearReadFlag : 0, nullptr), S_OK);
      return "read state";
    }
    if (op == 5) {
      GUID id = pick(here);
      // The last argument turns the copy into a move. The message keeps its id, so the same id
      // goes from here to away and can be moved back later.
      EXPECT_EQ(inbox->copyMessages(1, &id, other.get(), 1), S_OK);
      away.push_back(Guid(id));
      return "move out";
    }
    if (op == 6 && !away.empty()) {
      GUID id = pick(away);
      EXPECT_EQ(other->copyMessages(1, &id, inbox.get(), 1), S_OK);
      here.push_back(Guid(id));
      return "move in";
    }
    if (op == 7) {
      GUID copy{};
      // Unlike a move, a copy gets an id of its own, which has to join the list or later steps
      // would never touch the new row.
      EXPECT_EQ(inbox->copyMessage(any(here), inbox.get(), &copy), S_OK);
      here.push_back(Guid(copy));
      return "copy";
    }
    // Within the rest of this method the name hides the fixture's connection of the same name, so
    // code added below cannot reach the connection as soft.
    const bool soft = (random() % 2) != 0;
    GUID id = pick(here);
    EXPECT_EQ(inbox->deleteMessages(1, &id, soft, 0), S_OK);
    return soft ? "soft delete" : "delete";
  }

  // ---- Subfolders of the inbox (hierarchy)

  ComPtr<IDbFolder> openFolder(const Guid& id) {
    ComPtr<IDbFolder> folder;
    EXPECT_EQ(soft->openFolder(id, storeId, 0x1, folder.put()), S_OK);
    return folder;
  }
  // A new subfolder, or (openIfExists) the one of that name.
  Guid makeSubfolder(IDbFolder& parent, const std::u16string& title, int openIfExists = 0) {
    std::wstring wide(title.begin(), title.end());
    ComPtr<IDbFolder> made;
    GUID id{};
    const HRESULT hr = parent.createFolder(nullptr, wide.data(), openIfExists, 0, made.put());
    // An open of an existing folder must answer VESK_W_EXISTS. Plain S_OK would mean that a new
    // folder was made, and the copy step would then be tracking the wrong object.
    EXPECT_EQ(hr, openIfExists != 0 ? VESK_W_EXISTS : S_OK)
        << std::string(wide.begin(), wide.end()) << ": " << ascii(vesk::testing::lastErrorText(parent, hr));
    if (made) {
      EXPECT_EQ(made->getId(&id), S_OK);
    }
    return Guid(id);
  }
  void seedFolders() {
    for (int i = 0; i < 4; ++i) {
      here.push_back(makeSubfolder(*inbox, name("f", i)));
      names[here.back()] = name("f", i);
    }
    away.push_back(makeSubfolder(*other, u"away"));
    names[away.back()] = u"away";
  }
  std::string changeFolders(int step) {
    // Operation 7 deletes, and so do 3 and 6 when away or contained has nothing to offer.
    const int op = static_cast<int>(random() % 8);
    if (op == 0 || here.empty()) {
      here.push_back(makeSubfolder(*inbox, name("new", step)));
      names[here.back()] = name("new", step);
      return "create";
    }
    if (op == 1) {
      const Guid id = any(here);
      std::u16string title = name("renamed", step);
      SPropValue value{};
      value.ulPropTag = kDisplayName;
      // The property only points at title's buffer, so title has to live until setProps returns.
      value.Value.lpszW = title.data();
      _SPropValueArray array{1, &value};
      EXPECT_EQ(openFolder(id)->setProps(&array, nullptr), S_OK);
      names[id] = title;
      return "rename";
    }
    if (op == 2) {
      const Guid id = pick(here);
      // The entries in contained stay when their folder moves out, so a later read state change
      // may happen in a folder the table no longer shows, which must leave the rows right as well.
      EXPECT_EQ(inbox->copyFolder(id, other.get(), nullptr, 1, 1), S_OK);
      away.push_back(id);
      return "move out";
    }
    if (op == 3 && !away.empty()) {
      const Guid id = pick(away);
      EXPECT_EQ(other->copyFolder(id, inbox.get(), nullptr, 1, 1), S_OK);
      here.push_back(id);
      return "move in";
    }
    if (op == 4) {
      std::u16string title = name("copy", step);
      std::wstring wide(title.begin(), title.end());
      // The final 0 makes this a copy where the moves pass 1. The call hands back no id, so the
      // next line finds the new folder by its name, which the step number keeps unique.
      EXPECT_EQ(inbox->copyFolder(any(here), inbox.get(), wide.data(), 1, 0), S_OK);
      here.push_back(makeSubfolder(*inbox, title, 1));
      names[here.back()] = title;
      return "copy";
    }
    if (op == 5) {
      const Guid folder = any(here);
      // The message is not a row of this table, but it changes the content count its folder's row
      // shows.
      const Guid message = create(*openFolder(folder), name("in", step), 1, ++clock);
      contained.emplace_back(folder, message);
      return "create a message inside";
    }
    if (op == 6 && !contained.empty()) {
      auto& [folder, message] = contained[random() % contained.size()];
      GUID id = message;
      const ComPtr<IDbFolder> opened = openFolder(folder);
      const HRESULT hr = opened->setReadFlags(1, &id, (random() % 2) != 0 ? kClearReadFlag : 0, nullptr);
      EXPECT_EQ(hr, S_OK);
      return "read state of a message inside";
    }
    const Guid id = pick(here);
    EXPECT_EQ(inbox->deleteFolder(id, 1, 1), S_OK);
    // Entries of the deleted folder must go too, or operation 6 could try to open a folder that no
    // longer exists.
    std::erase_if(contained, [&](const auto& entry) { return entry.first == id; });
    return "delete";
  }

  // ---- The running search of a search folder, played by the test

  void enterResult(const Guid& message) {
    // The message must already be in parentOf, since operator[] would insert an empty parent for
    // an unknown one. The result is committed here so that it is visible by the time the caller
    // posts its notification.
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare(
            "insert into search_results (folder_id, parent_id, result_id, unread) values (?, ?, ?, 'F')"),
        searchId, parentOf[message], message);
    transaction->commit();
    found.push_back(message);
  }
  void eraseResult(const Guid& message) {
    // Removes the result but not the message: while the message stays in parentOf, notFound offers
    // it again as a candidate.
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare("delete from search_results where folder_id = ? and result_id = ?"), searchId, message);
    transaction->commit();
    std::erase(found, message);
  }
  void updateResult(const Guid& message, bool unread) {
    // Writes the parent found in parentOf, so after a move the map has to be changed before this
    // call.
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare(
            "update search_results set parent_id = ?, unread = ? where folder_id = ? and result_id = ?"),
        parentOf[message], std::string(unread ? "T" : "F"), searchId, message);
    transaction->commit();
  }
  // Posts what the running search sends under the key of the search folder's contents
  // tables: result notifications with the search folder as parent, or (no messages) the
  // search-complete notification that reloads the tables.
  void post(ULONG event, const std::vector<Guid>& messages) {
    const EntryId folder = EntryId::fromComponents(storeId, otFolder, searchId);
    std::vector<EntryId> entries;
    // All entry ids are built before the items take pointers to them, because a growing vector
    // could move them.
    for (const Guid& message : messages) entries.push_back(EntryId::fromComponents(storeId, otMessage, message));
    std::vector<NOTIFICATION> items(messages.empty() ? 1 : messages.size());
    const auto entry = [](const EntryId& id, LPENTRYID& pointer, ULONG& size) {
      // Nothing is copied: the item points into the EntryId, so folder and entries have to stay
      // alive until notify returns.
      pointer = reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
      size = static_cast<ULONG>(id.size());
    };
    if (messages.empty()) {
      items[0].ulEventType = fnevSearchComplete;
      entry(folder, items[0].info.obj.lpEntryID, items[0].info.obj.cbEntryID);
      items[0].info.obj.ulObjType = MAPI_FOLDER;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      items[i].ulEventType = event;
      entry(entries[i], items[i].info.obj.lpEntryID, items[i].info.obj.cbEntryID);
      items[i].info.obj.ulObjType = MAPI_MESSAGE;
      entry(folder, items[i].info.obj.lpParentID, items[i].info.obj.cbParentID);
    }
    _NOTIFICATION_ARRAY array{static_cast<ULONG>(items.size()), items.data()};
    // The key is made from the search folder's id, not from the real parents of the messages,
    // which may be in either of the two folders.
    EXPECT_EQ(engine->notify(notificationKeyT(otMessage, searchId).c_str(), &array), S_OK);
  }
  // The messages in parentOf that are not in found, which are those a search could still come to
  // match. It returns a copy, so picking from the result leaves the fixture's lists alone.
  std::vector<Guid> notFound() {
    std::vector<Guid> out;
    for (const auto& [message, parent] : parentOf) {
      if (std::find(found.begin(), found.end(), message) == found.end()) out.push_back(message);
    }
    return out;
  }
  void seedResults() {
    // Six messages in the inbox and two in the other folder make eight; five become results, so
    // three are left to match later.
    for (int i = 0; i < 6; ++i) parentOf[create(*inbox, name("s", i), i % 3, ++clock)] = folderGuid;
    for (int i = 0; i < 2; ++i) parentOf[create(*other, name("o", i), i % 3, ++clock)] = otherGuid;
    std::vector<Guid> candidates = notFound();
    for (int i = 0; i < 5; ++i) enterResult(pick(candidates));
  }
  // Only two folders are searched, so any parent other than the inbox is taken to be the other
  // folder.
  IDbFolder& parentFolder(const Guid& message) { return parentOf[message] == folderGuid ? *inbox : *other; }
  std::string changeResults(int step) {
    const int op = static_cast<int>(random() % 9);
    std::vector<Guid> candidates = notFound();
    // With no results yet, a candidate is entered whatever the draw; with no candidates either,
    // the next branch creates a message. The branches after these two can therefore call
    // any(found). Operation 0 without candidates, but with results, ends in the full search.
    if ((op == 0 || found.empty()) && !candidates.empty()) {
      const Guid message = any(candidates);
      enterResult(message);
      post(fnevObjectCreated, {message});
      return "a message comes to match";
    }
    if (op == 1 || found.empty()) {
      const Guid message = create(*inbox, name("new", step), step % 3, ++clock);
      parentOf[message] = folderGuid;
      enterResult(message);
      post(fnevObjectCreated, {message});
      return "a matching message is created";
    }
    if (op == 2) {
      const Guid message = any(found);
      eraseResult(message);
      post(fnevObjectDeleted, {message});
      return "a message stops matching";
    }
    if (op == 3) {
      const Guid message = any(found);
      setValues(*open(message), name("m", step), static_cast<LONG>(random() % 3), ++clock);
      post(fnevObjectModified, {message});
      return "a found message is modified";
    }
    if (op == 4) {
      GUID message = any(found);
      const bool unread = (random() % 2) != 0;
      EXPECT_EQ(parentFolder(message).setReadFlags(1, &message, unread ? kClearReadFlag : 0, nullptr), S_OK);
      // The read state is stored twice, in the message and in the result, and both are written
      // before the table hears of the change.
      updateResult(message, unread);
      post(fnevObjectModified, {message});
      return "read state of a found message";
    }
    if (op == 5) {
      GUID message = any(found);
      IDbFolder& from = parentFolder(message);
      IDbFolder& to = &from == inbox.get() ? *other : *inbox;
      EXPECT_EQ(from.copyMessages(1, &message, &to, 1), S_OK);
      // Switched before updateResult, which stores the parent it finds in the map.
      parentOf[message] = parentOf[message] == folderGuid ? otherGuid : folderGuid;
      updateResult(message, false);
      post(fnevObjectModified, {message});
      return "a found message moves to another searched folder";
    }
    if (op == 6) {
      GUID message = any(found);
      const bool softly = (random() % 2) != 0;
      EXPECT_EQ(parentFolder(message).deleteMessages(1, &message, softly, 0), S_OK);
      // A deleted message leaves parentOf as well, unlike one that merely stops matching, or
      // notFound would offer it as a later match.
      parentOf.erase(message);
      eraseResult(message);
      post(fnevObjectDeleted, {message});
      return softly ? "a found message is soft deleted" : "a found message is deleted";
    }
    if (op == 7 && candidates.size() >= 2) {
      // Results written as a batch are announced in one array.
      std::vector<Guid> batch;
      for (int i = 0; i < 2; ++i) {
        // Drawing from the local candidates without replacement makes the two results distinct.
        batch.push_back(pick(candidates));
        enterResult(batch.back());
      }
      post(fnevObjectCreated, batch);
      return "a batch of results";
    }
    // A full search rewrites the results and reloads the tables.
    for (int i = 0; i < 2 && !candidates.empty(); ++i) enterResult(pick(candidates));
    if (!found.empty()) eraseResult(any(found));
    // Without messages post ignores the event argument and sends a single item, which stands for
    // up to two results gained and one lost.
    post(fnevSearchComplete, {});
    return "a full search";
  }

  ComPtr<IDbNotificationEngine> engine;
  ComPtr<IDbFolder> root;
  ComPtr<IDbFolder> searchFolder;
  Guid searchId;
  // The fixed seed makes a failing step repeatable, and all contents cases go through the same
  // operations in different table shapes. An added or removed draw shifts every step after it.
  std::mt19937 random{62};
  // Incremented before each use, so created and modified messages get distinct, rising times.
  std::uint64_t clock = 1000;
  std::vector<Guid> here;  // objects the table shows
  std::vector<Guid> away;  // objects elsewhere that may come in
  std::map<Guid, std::u16string> names;
  std::vector<std::pair<Guid, Guid>> contained;  // folder and message inside it
  std::map<Guid, Guid> parentOf;                 // the folder of each message a search may find
  std::vector<Guid> found;                       // the search's results
};

TEST_P(TableReplayTest, NotificationsKeepTheClientsRowsEqualToAFreshLoad) {
  const ReplayCase& c = GetParam();
  switch (c.source) {
    case Source::contents: seedMessages(0); break;
    case Source::associated: seedMessages(1); break;
    case Source::hierarchy: seedFolders(); break;
    case Source::search: seedResults(); break;
  }
  const ComPtr<IDbTable> table = makeTable();
  ComPtr<ComObject<ClientModel>> model;
  ASSERT_EQ(ComObject<ClientModel>::create(model), S_OK);
  // The model takes its starting rows before the advise and nothing changes in between, so the
  // first notification applies to the state the model holds.
  model->rows = readAll(*table);
  ULONGLONG connection = 0;
  ASSERT_EQ(table->advise(model.get(), 1, &connection), S_OK);

  for (int step = 0; step < 40; ++step) {
    std::string what;
    switch (c.source) {
      case Source::contents: what = changeMessages(step, 0); break;
      case Source::associated: what = changeMessages(step, 1); break;
      case Source::hierarchy: what = changeFolders(step); break;
      case Source::search: what = changeResults(step); break;
    }
    // The change methods use EXPECT, which does not stop the test; this ends it at the step that
    // failed, before tables are compared over a half-made change.
    if (HasFailure()) FAIL() << "step " << step << ": " << what;
    const std::vector<ModelRow> loaded = readAll(*makeTable());
    ASSERT_TRUE(sameRows(model->current(*table), loaded)) << "after step " << step << ": " << what;
    // Tells two failures apart: if only the check above fails, the notifications are at fault; if
    // this one does, the live table's own rows are.
    ASSERT_TRUE(sameRows(readAll(*table), loaded)) << "the table itself, after step " << step << ": " << what;
  }
  EXPECT_EQ(table->unadvise(connection), S_OK);
}

const std::vector<ULONG> kByImportance = {kImportance, TABLE_SORT_ASCEND, kDelivery, TABLE_SORT_DESCEND};
const std::vector<ULONG> kByImportanceAndFlags = {kImportance,       TABLE_SORT_ASCEND, kFlags,
                                                  TABLE_SORT_ASCEND, kDelivery,         TABLE_SORT_DESCEND};
// TABLE_SORT_CATEG_MAX orders the importance categories by the latest delivery time among their
// messages, so one change to a message can move a whole category.
const std::vector<ULONG> kAggregated = {kImportance,          TABLE_SORT_ASCEND, kDelivery,
                                        TABLE_SORT_CATEG_MAX, kSubject,          TABLE_SORT_ASCEND};
const std::vector<ULONG> kByKeyword = {kInstanceKeywords, TABLE_SORT_ASCEND, kDelivery, TABLE_SORT_DESCEND};

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Tables, TableReplayTest,
    ::testing::Values(
        ReplayCase{"Sorted", Source::contents, kMessageColumns, {kDelivery, TABLE_SORT_DESCEND}},
        ReplayCase{"CategorisedExpanded", Source::contents, kMessageColumns, kByImportance, 1, 1},
        ReplayCase{"CategorisedCollapsed", Source::contents, kMessageColumns, kByImportance, 1, 0},
        ReplayCase{"TwoLevelsExpanded", Source::contents, kMessageColumns, kByImportanceAndFlags, 2, 2},
        ReplayCase{"TwoLevelsFirstExpanded", Source::contents, kMessageColumns, kByImportanceAndFlags, 2, 1},
        ReplayCase{"AggregatedExpanded", Source::contents, kMessageColumns, kAggregated, 1, 1},
        ReplayCase{"AggregatedCollapsed", Source::contents, kMessageColumns, kAggregated, 1, 0},
        ReplayCase{"MultiValueInstances", Source::contents, kInstanceColumns, kByKeyword},
        ReplayCase{"MultiValueInstanceCategories", Source::contents, kInstanceColumns, kByKeyword, 1, 1},
        ReplayCase{"AssociatedContents", Source::associated, kMessageColumns, {kSubject, TABLE_SORT_ASCEND}},
        ReplayCase{"Hierarchy", Source::hierarchy, kFolderColumns, {kDisplayName, TABLE_SORT_ASCEND}},
        ReplayCase{"SearchFolderSorted", Source::search, kMessageColumns, {kDelivery, TABLE_SORT_DESCEND}},
        ReplayCase{"SearchFolderCategorised", Source::search, kMessageColumns, kByImportance, 1, 1}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

}  // namespace
