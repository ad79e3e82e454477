#pragma once
// Benchmark support: a connection group with its common database and one store database
// made from the carried images, in a test directory of its own, holding the store kStoreId
// with its root kRootId and the folder kFolderId ("Inbox"); and the folder's messages
// seeded by the store procedures in one transaction.

#include <cstdint>
#include <string>

#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "platform/com/Apartment.h"
#include "platform/testing/TestDirs.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

struct BenchStore {
  explicit BenchStore(const char* name) : directory(name) {
    group.group->createCommonDatabase(DatabaseOperations::kUseTemplate);
    group.group->createStoreDatabase(kStoreId, kRootId, 0, L"owner@example.com", DatabaseOperations::kUseTemplate,
                                     storeVersion, storeNumber, namespaceId);
    DbTransaction transaction = writeTransaction();
    transaction.execProc("create_folder", kFolderId, kRootId, std::string("Inbox"), std::int32_t{1}, false);
    transaction.commit();
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  // A write transaction of the synchronizator's role on the store.
  DbTransaction writeTransaction() { return DbTransaction(group.group->getDbConnection(kStoreId, false, true)); }

  // count new messages in the folder, each given to fill(transaction, version, number)
  // before it is saved, committed at once.
  template <class Fill>
  void seedMessages(int count, Fill&& fill) {
    DbTransaction transaction = writeTransaction();
    for (int i = 0; i < count; ++i) {
      const std::int64_t version = createMessage(transaction, Guid::create());
      fill(transaction, version, i);
      saveNewMessage(transaction, version);
    }
    transaction.commit();
  }

  // The directory is entered before the group is made and left after it is gone.
  struct Directory {
    explicit Directory(const char* name) {
      enterTestDir("bench", name);
      // The property objects' stream convertor is a COM object.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      useEngineRoot();
    }
    ~Directory() { leaveTestDir(false); }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
  } directory;
  TestGroup group;
  std::int64_t storeVersion = 0;
  ULONG storeNumber = 0;
  Guid namespaceId;
};

}  // namespace vesk::testing
