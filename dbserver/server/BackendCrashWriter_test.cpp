// The writer that BackendCrashWritesTest kills: this test binary started again as a
// second process, which hosts the backend's connection group, objects and services as
// VeskBackend does (the indexing service feeding the test's search daemon), connects to
// the profile as the store provider would and runs the write commands it reads, one a
// line. After each command it prints "ok N" (N counts the commands from 0; a copy adds
// the new message's id) once the call has returned, so that a line printed is a change
// acknowledged. A failed command prints "failed N", what failed and its HRESULT, and ends
// the script; the process waits for its input's end either way.
//
// Commands (ids in braces; NAME, SUBJECT and KEY are one word):
//   message FOLDER ID SUBJECT KEY READ  a message saved with the subject, the body of
//                                       the key, read (1) or unread (0), one recipient
//                                       and one attachment
//   subject ID SUBJECT                  a saved message's subject changed
//   body ID KEY                         its body changed
//   recipients ID N                     its recipients replaced by N others
//   attachments ID N                    its attachments replaced by N others
//   read FOLDER ID 0|1                  its read flag set through its folder
//   move FROM ID TO | copy FROM ID TO | delete FROM ID
//   folder PARENT ID NAME               a folder made
//   movefolder FROM ID TO NAME | copyfolder FROM ID TO NAME | deletefolder FROM ID
//                                       a folder (with what it holds) moved or copied
//                                       under the new name, or deleted
//   scrap FOLDER ID                     a message made and let go unsaved
//   cleanup                             one full pass of the cleanup service
//   evict ID                            the message marked as uploaded, then one run of
//                                       the body eviction over its store

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bodies/RtfClient.h"
#include "common/Guid.h"
#include "common/HResultNames.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/IDbMsgStore.h"
#include "dbserver/props/BodyConversionAdapter.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/server/AppServerGroupFactory.h"
#include "dbserver/server/CAppServer.h"
#include "dbserver/server/DbBodyEvictionService.h"
#include "dbserver/server/DbCleanupService.h"
#include "dbserver/server/GlobalObject.h"
#include "dbserver/server/testing/BackendCrashTesting.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/services/ScriptedServices.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

constexpr ULONG kKeepOpenReadWrite = 0x2;
constexpr ULONG kSuppressReceipt = 0x1;
constexpr ULONG kClearReadFlag = 0x4;
constexpr LONG kAttachByValue = 1;

// A failed call of a command, with its HRESULT.
struct Failed {
  HRESULT hr;
  std::string what;
};

void check(HRESULT hr, const std::string& what) {
  if (hr != S_OK) throw Failed{hr, what};
}

void setProps(IDbMapiProps& object, PropValueBuilder& values, const std::string& what) {
  SPropProblemArray* problems = nullptr;
  check(object.setProps(values.array(), &problems), what);
  const MapiBufferHolder<SPropProblemArray> held(MapiAlloc::taskMemoryFunctions().freeBuffer, problems);
  if (problems != nullptr && problems->cProblem > 0) throw Failed{problems->aProblem[0].scode, what + " (problem)"};
}

class Writer {
 public:
  Writer(IAppConnection& connection, const Guid& store, boost::shared_ptr<ConnectionGroup> group)
      : connection_(connection), store_(store), group_(std::move(group)) {}

  // Runs one command; the text after "ok N" on success.
  std::string run(const std::vector<std::string>& words) {
    const std::string& command = words.at(0);
    if (command == "message") {
      ComPtr<IDbMessage> message = create(words.at(1), words.at(2));
      PropValueBuilder values;
      values.addText(*propText::parseTag("subject"), words.at(3));
      values.addText(*propText::parseTag("class"), "IPM.Note");
      values.addLong(*propText::parseTag("flags"), words.at(5) == "1" ? 1 : 0);
      values.addText(*propText::parseTag("body"), vesk::testing::crash::bodyOf(words.at(4)));
      setProps(*message, values, "setProps");
      addRecipients(*message, 1, words.at(3));
      addAttachments(*message, 1, words.at(3));
      check(message->saveChanges(0), "saveChanges");
    } else if (command == "subject" || command == "body") {
      ComPtr<IDbMessage> message = open(words.at(1));
      PropValueBuilder values;
      values.addText(*propText::parseTag(command),
                     command == "body" ? vesk::testing::crash::bodyOf(words.at(2)) : words.at(2));
      setProps(*message, values, "setProps");
      check(message->saveChanges(0), "saveChanges");
    } else if (command == "recipients") {
      ComPtr<IDbMessage> message = open(words.at(1));
      check(message->modifyRecipients(0, nullptr), "modifyRecipients (remove all)");
      addRecipients(*message, std::stoi(words.at(2)), words.at(1));
      check(message->saveChanges(0), "saveChanges");
    } else if (command == "attachments") {
      ComPtr<IDbMessage> message = open(words.at(1));
      check(message->deleteAllAttachments(), "deleteAllAttachments");
      addAttachments(*message, std::stoi(words.at(2)), words.at(1));
      check(message->saveChanges(0), "saveChanges");
    } else if (command == "read") {
      GUID id = Guid(words.at(2));
      check(folder(words.at(1))->setReadFlags(1, &id, words.at(3) == "1" ? kSuppressReceipt : kClearReadFlag, nullptr),
            "setReadFlags");
    } else if (command == "move" || command == "copy") {
      GUID id = Guid(words.at(2));
      const ComPtr<IDbFolder> destination = folder(words.at(3));
      if (command == "move") {
        check(folder(words.at(1))->copyMessages(1, &id, destination.get(), 1), "copyMessages (move)");
      } else {
        GUID made{};
        check(folder(words.at(1))->copyMessage(id, destination.get(), &made), "copyMessage");
        return " " + Guid(made).toString();
      }
    } else if (command == "delete") {
      GUID id = Guid(words.at(2));
      check(folder(words.at(1))->deleteMessages(1, &id, 0, 0), "deleteMessages");
    } else if (command == "folder") {
      GUID id = Guid(words.at(2));
      std::wstring name = utf::utf8ToWide(words.at(3));
      ComPtr<IDbFolder> made;
      check(folder(words.at(1))->createFolder(&id, name.data(), 0, 0, made.put()), "createFolder");
    } else if (command == "movefolder" || command == "copyfolder") {
      std::wstring name = utf::utf8ToWide(words.at(4));
      check(folder(words.at(1))
                ->copyFolder(Guid(words.at(2)), folder(words.at(3)).get(), name.data(), 1,
                             command == "movefolder" ? 1 : 0),
            "copyFolder");
    } else if (command == "deletefolder") {
      check(folder(words.at(1))->deleteFolder(Guid(words.at(2)), 1, 1), "deleteFolder");
    } else if (command == "scrap") {
      ComPtr<IDbMessage> message = create(words.at(1), words.at(2));
      PropValueBuilder values;
      values.addText(*propText::parseTag("subject"), "never saved");
      setProps(*message, values, "setProps");
    } else if (command == "cleanup") {
      DbCleanupService(group_).runCleanupService(false, false);
    } else if (command == "evict") {
      const boost::shared_ptr<DbConnection> connection = group_->getDbConnection(store_, false, true);
      {
        DbTransaction transaction(connection);
        sqlClientUtils::bindAndExecute(
            transaction.prepare("update OBJECT set IS_NEW = 'F', HAS_MOVED = 0, PROPS_CHANGED = 0, "
                                "NESTED_CHANGED = 'F' where ID = ? and IS_VISIBLE = 'T'"),
            Guid(words.at(1)));
        transaction.commit();
      }
      DbBodyEvictionService(group_).runEvictionServiceForConnection(*group_, store_, connection, 0, 0, false);
    } else {
      throw Failed{E_INVALIDARG, "unknown command " + command};
    }
    return {};
  }

 private:
  ComPtr<IDbFolder> folder(const std::string& id) {
    ComPtr<IDbFolder> folder;
    check(connection_.openFolder(Guid(id), store_, MAPI_MODIFY, folder.put()), "openFolder " + id);
    return folder;
  }
  ComPtr<IDbMessage> create(const std::string& folderId, const std::string& id) {
    GUID made = Guid(id);
    ComPtr<IDbMessage> message;
    check(folder(folderId)->createMessage(&made, 0, 0, message.put()), "createMessage");
    return message;
  }
  ComPtr<IDbMessage> open(const std::string& id) {
    ComPtr<IDbMapiProps> object;
    check(connection_.openObject(Guid(id), store_, MAPI_MODIFY, object.put()), "openObject " + id);
    ComPtr<IDbMessage> message;
    check(object.queryInterface(IID_IDbMessage, message.putVoid()), "not a message");
    return message;
  }
  static void addRecipients(IDbMessage& message, int count, const std::string& tag) {
    for (int i = 0; i < count; ++i) {
      PropValueBuilder values;
      const std::string address = "r" + std::to_string(i) + "@example.com";
      values.addText(propText::kDisplayName, "Reader " + std::to_string(i) + " of " + tag);
      values.addText(propText::kEmailAddress, address);
      values.addText(propText::kAddressType, "SMTP");
      values.addLong(propText::kRecipientType, i == 0 ? MAPI_TO : MAPI_CC);
      SRowSet rows{};
      rows.cRows = 1;
      rows.aRow[0] = {0, values.count(), values.values()};
      check(message.modifyRecipients(MODRECIP_ADD, &rows), "modifyRecipients");
    }
  }
  static void addAttachments(IDbMessage& message, int count, const std::string& tag) {
    for (int i = 0; i < count; ++i) {
      ComPtr<IDbAttach> attach;
      ULONG number = 0;
      check(message.createAttach(nullptr, &number, attach.put()), "createAttach");
      PropValueBuilder values;
      values.addLong(propText::kAttachMethod, kAttachByValue);
      values.addText(propText::kAttachLongFilename, "file" + std::to_string(i) + ".txt");
      values.addBytes(propText::kAttachDataBin, "data " + std::to_string(i) + " of " + tag);
      setProps(*attach, values, "attachment setProps");
      check(attach->saveChanges(kKeepOpenReadWrite), "attachment saveChanges");
    }
  }

  IAppConnection& connection_;
  const Guid store_;
  const boost::shared_ptr<ConnectionGroup> group_;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

TEST(BackendCrashWriter, RunsTheCommandsOfItsInput) {
  const char* home = std::getenv("VESK_CRASH_WRITER_HOME");
  if (home == nullptr) GTEST_SKIP() << "run by BackendCrashWritesTest as the process it kills";
  // The folders of the test that started this process, not this run's own.
  const std::filesystem::path folder(home);
  for (const auto& [variable, name] : {std::pair{"VESK_REGISTRY", "registry"},
                                       {"XDG_DATA_HOME", "data"},
                                       {"XDG_CONFIG_HOME", "config"},
                                       {"XDG_CACHE_HOME", "cache"},
                                       {"TMPDIR", "tmp"},
                                       {"VESK_SEARCHD_HOME", "manticore"}}) {
    ::setenv(variable, (folder / name).c_str(), 1);
  }
  ::setenv("FIREBIRD_LOCK", std::getenv("VESK_CRASH_WRITER_LOCK"), 1);
  const Guid storeId(std::getenv("VESK_CRASH_WRITER_STORE"));
  // The service manager reports the indexing service running as the test's search daemon.
  services::ServiceScript script;
  script.states = {{SERVICE_RUNNING}};
  script.processId = static_cast<DWORD>(std::stoul(std::getenv("VESK_CRASH_WRITER_DAEMON")));
  const services::ScriptedServicesScope indexingService(script);
  vesk::testing::useEngineRoot();
  const vesk::testing::ComApartment apartment;

  GlobalObject global;
  FTSIndexingServiceImpl::installAsCreator();
  installMessageSeams(std::make_shared<RecipientHolderRows>(),
                      std::make_shared<BodyConversionAdapter>(std::make_shared<RtfClient>()));
  GlobalObject::publish(&global);
  global.setConnectionGroupFactory(boost::make_shared<AppServerGroupFactory>());
  {
    ComPtr<IClassFactory> classObject;
    ASSERT_EQ(CAppServer::createClassObject(classObject), S_OK);
    ComPtr<IAppServer> server;
    ASSERT_EQ(classObject->CreateInstance(nullptr, IID_IAppServer, server.putVoid()), S_OK);
    vesk::testing::ConfigurationTexts texts;
    texts.password = L"pw-Crash71";
    ServerConfigurationGuard configuration = vesk::testing::makeConfiguration(texts);
    ComPtr<IAppConnection> connection;
    ASSERT_EQ(server->connect(configuration.record(), connectionSoft, 0, connection.put()), S_OK);
    ComPtr<IDbMsgStore> store;
    ASSERT_EQ(connection->openStore(storeId, MAPI_MODIFY, store.put()), S_OK);
    const boost::shared_ptr<ConnectionGroup> group = global.findConnectionGroup(L"Home", 1);
    ASSERT_TRUE(group);
    Writer writer(*connection, storeId, group);
    say("ready");
    std::string line;
    bool failed = false;
    for (int number = 0; std::getline(std::cin, line); ++number) {
      if (failed || line.empty()) continue;
      std::istringstream split(line);
      std::vector<std::string> words;
      for (std::string word; split >> word;) words.push_back(word);
      try {
        say("ok " + std::to_string(number) + writer.run(words));
      } catch (const Failed& failure) {
        say("failed " + std::to_string(number) + " " + failure.what + ": " + hresultToString(failure.hr));
        failed = true;
      } catch (const std::exception& error) {
        say("failed " + std::to_string(number) + " " + error.what());
        failed = true;
      }
    }
  }
  global.shutdown();
  installMessageSeams({}, {});
  GlobalObject::publish(nullptr);
}
