#pragma once
// A profile with a store through the application server, whose connection group makes
// real running searches: three folders (Inbox with Inbox/Sub below it, Archive), a
// search folder opened through a client connection, messages written by the store
// procedures with a model of them, the results that the in-memory evaluator of the
// restriction translation selects over that model, and bounded waits for what the
// search thread does.

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/testing/MessageEvaluation.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "platform/testing/WaitBound.h"

namespace vesk::testing {

class RunningSearchFixture : public StoreConnectionFixture {
 protected:
  void SetUp() override {
    StoreConnectionFixture::SetUp();
    makeFolder(inbox, "Inbox");
    makeFolder(archive, "Archive");
    makeFolderBelow(sub, inbox, "Sub");
    ASSERT_EQ(soft->openFolder(rootId, storeId, 0x1, root.put()), S_OK);
    ASSERT_EQ(root->createFolder(nullptr, const_cast<wchar_t*>(L"Found"), 0, 1, search.put()), S_OK);
    GUID id{};
    ASSERT_EQ(search->getId(&id), S_OK);
    searchId = id;
  }
  void TearDown() override {
    search.reset();
    root.reset();
    StoreConnectionFixture::TearDown();
  }

  // The object's identity with its visible version.
  VersionedId versionOf(const Guid& id) {
    const auto transaction = storeTransaction();
    VersionedId out{id};
    transaction->dbProc_get_object_visible_version(id, out.version);
    transaction->commit();
    return out;
  }

  // The group's running search of the search folder.
  boost::shared_ptr<RunningSearch> runningSearch() {
    return boost::dynamic_pointer_cast<RunningSearch>(group->getRunningSearch({searchId}, {storeId}));
  }

  // What the test wrote of a message.
  struct Message {
    Guid folder;
    std::string subject;
    std::optional<std::string> body;
    bool unread = false;
    bool deleted = false;
    std::int64_t version = 0;
  };

  // A saved message with the subject (and the body), unread or read; thread-safe.
  Guid addMessage(const Guid& folder, const std::string& subject, bool unread = false) {
    return addMessage(folder, subject, std::nullopt, unread);
  }
  Guid addMessage(const Guid& folder, const std::string& subject, const std::optional<std::string>& body, bool unread) {
    const Guid id = Guid::create();
    const std::int64_t version =
        makeMessage(id, folder, std::string(), [&](DbTransaction& transaction, std::int64_t made) {
          sqlClientUtils::bindAndExecute(
              transaction.prepare("update object set x0037001f = ?, unread = ? where object_version = ?"), subject,
              unread, made);
          if (body) writeString(transaction, made, 0x1000, *body);
        });
    const std::lock_guard guard(modelMutex_);
    model_[id] = Message{folder, subject, body, unread, false, version};
    return id;
  }
  void setUnread(const Guid& message, bool unread) {
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare("update object set unread = ? where id = ? and object_type = 'me'"), unread, message);
    transaction->commit();
    const std::lock_guard guard(modelMutex_);
    if (const auto known = model_.find(message); known != model_.end()) known->second.unread = unread;
  }
  // A soft deletion, as a client's.
  void softDelete(const Guid& message) {
    StoreConnectionFixture::softDelete(message);
    const std::lock_guard guard(modelMutex_);
    if (const auto known = model_.find(message); known != model_.end()) known->second.deleted = true;
  }
  // The messages of the folder are gone with it.
  void forgetFolder(const Guid& folder) {
    const std::lock_guard guard(modelMutex_);
    for (auto& [id, message] : model_)
      if (message.folder == folder) message.deleted = true;
  }
  std::map<Guid, Message> model() {
    const std::lock_guard guard(modelMutex_);
    return model_;
  }

  // The messages the in-memory evaluator of the restriction translation selects in the
  // folders (with every folder below them when recursive); with `words`, the content
  // conditions on the indexed subject and body hold as the full-text index answers them
  // (each word of the text part of a word of the value).
  std::set<Guid> expected(const SRestriction& restriction, const std::vector<GUID>& folders, bool recursive,
                          bool words = false) {
    const std::set<Guid> scope = scopeOf(folders, recursive);
    std::vector<Guid> ids;
    std::vector<evaluation::Message> messages;
    std::map<Guid, int> folderNumbers;
    for (const auto& [id, message] : model()) {
      if (message.deleted || scope.count(message.folder) == 0) continue;
      const int folder = folderNumbers.emplace(message.folder, static_cast<int>(folderNumbers.size())).first->second;
      messages.push_back({folder, message.subject, message.body, message.unread});
      ids.push_back(id);
    }
    std::set<Guid> found;
    for (const std::size_t position : evaluation::selected(restriction, messages, words)) found.insert(ids[position]);
    return found;
  }
  // How many of the messages are unread.
  long unreadOf(const std::set<Guid>& ids) {
    const std::map<Guid, Message> messages = model();
    long unread = 0;
    for (const Guid& id : ids) unread += messages.at(id).unread ? 1 : 0;
    return unread;
  }

  // The rows of search_results of the search folder: result_id to unread.
  std::map<Guid, bool> resultRows() { return resultRowsOf(searchId); }
  std::set<Guid> resultIdsOf(const Guid& folder) {
    std::set<Guid> ids;
    for (const auto& [id, unread] : resultRowsOf(folder)) ids.insert(id);
    return ids;
  }
  std::map<Guid, bool> resultRowsOf(const Guid& folder) {
    const auto transaction = storeTransaction();
    const SqlClient::IStatementPtr rows = sqlClientUtils::bindAndExecute(
        transaction->prepare("select result_id, unread from search_results where folder_id = ?"), folder);
    std::map<Guid, bool> found;
    while (rows->Fetch()) {
      Guid id;
      bool unread = false;
      sqlClientUtils::getNotNull(rows, "result_id", id, E_FAIL);
      sqlClientUtils::getNotNull(rows, "unread", unread, E_FAIL);
      found[id] = unread;
    }
    transaction->commit();
    return found;
  }
  std::set<Guid> resultIds() {
    std::set<Guid> ids;
    for (const auto& [id, unread] : resultRows()) ids.insert(id);
    return ids;
  }

  // Sets the criteria through the search folder object.
  HRESULT setCriteria(SRestriction& restriction, std::vector<GUID> folders, ULONG flags) {
    return search->setSearchCriteria(&restriction, static_cast<ULONG>(folders.size()), folders.data(), flags);
  }

  // A store notification of the object as a sink receives it, posted under the key.
  void postEvent(const std::string& key, ULONG eventType, const Guid& object, bool folder = false) {
    ComPtr<IDbNotificationEngine> engine;
    ASSERT_EQ(group->getNotificationEngine(engine.put()), S_OK);
    const EntryId entry = EntryId::fromComponents(storeId, folder ? otFolder : otMessage, object);
    NOTIFICATION notification{};
    notification.ulEventType = eventType;
    notification.info.obj.ulObjType = folder ? MAPI_FOLDER : MAPI_MESSAGE;
    notification.info.obj.cbEntryID = entry.size();
    notification.info.obj.lpEntryID = reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(entry.data()));
    _NOTIFICATION_ARRAY array{1, &notification};
    ASSERT_EQ(engine->notify(key.c_str(), &array), S_OK);
  }
  void postMessageEvent(const std::string& key, ULONG eventType, const Guid& message) {
    postEvent(key, eventType, message);
  }
  // A new folder below the parent.
  void makeFolderBelow(const Guid& id, const Guid& parent, const std::string& name) {
    const auto transaction = storeTransaction();
    transaction->execProc("create_folder", id, parent, name, std::int32_t{1}, false);
    transaction->commit();
  }

  // Polls until the condition holds; false once the wait bound has passed.
  static bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Guid inbox = testGuid(0x60);
  Guid archive = testGuid(0x61);
  Guid sub = testGuid(0x62);
  Guid deeper = testGuid(0x63);  // below sub, made by the tests that need it
  Guid searchId;
  ComPtr<IDbFolder> root;
  ComPtr<IDbFolder> search;

 private:
  // The message folders, each with every folder below it when recursive.
  std::set<Guid> scopeOf(const std::vector<GUID>& folders, bool recursive) const {
    const std::map<Guid, Guid> parents = {{inbox, rootId}, {archive, rootId}, {sub, inbox}, {deeper, sub}};
    std::set<Guid> scope;
    for (const auto& [folder, parent] : parents) {
      for (const GUID& given : folders) {
        for (Guid at = folder;;) {
          if (at == Guid(given)) scope.insert(folder);
          const auto up = parents.find(at);
          if (!recursive || up == parents.end()) break;
          at = up->second;
        }
      }
    }
    return scope;
  }

  std::mutex modelMutex_;
  std::map<Guid, Message> model_;  // guarded by modelMutex_
};

// Restriction builders over caller-kept values.
struct Restrictions {
  SRestriction subjectIs(const char16_t* text) {
    SPropValue& value = values.emplace_back();
    value.ulPropTag = 0x0037001F;
    value.Value.lpszW = const_cast<char16_t*>(text);
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty.relop = RELOP_EQ;
    r.res.resProperty.ulPropTag = 0x0037001F;
    r.res.resProperty.lpProp = &value;
    return r;
  }
  SRestriction subjectContains(const char16_t* text) {
    SPropValue& value = values.emplace_back();
    value.ulPropTag = 0x0037001F;
    value.Value.lpszW = const_cast<char16_t*>(text);
    SRestriction r{};
    r.rt = RES_CONTENT;
    r.res.resContent.ulFuzzyLevel = FL_SUBSTRING | FL_IGNORECASE;
    r.res.resContent.ulPropTag = 0x0037001F;
    r.res.resContent.lpProp = &value;
    return r;
  }
  std::deque<SPropValue> values;
};

}  // namespace vesk::testing
