#pragma once
// Test support for property reads and writes: a store created in a store database of a
// profile's pools, one transaction on it, and the store's object version to read and
// write properties of.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "common/ErrorReporter.h"
#include "common/Guid.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/props/StoreProps.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "dbserver/props/testing/PropValues.h"
#include "sqlclient/IStatement.h"

namespace vesk::testing {

// The GUID whose last byte is `last`, all others zero.
inline Guid lastByteGuid(unsigned char last) {
  GUID id{};
  id.Data4[7] = last;
  return Guid(id);
}

inline const Guid kTestStoreId = lastByteGuid(1);

class StoreTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { open("SYNCHRONIZATOR"); }

  // A new transaction on a connection of the role; the first call creates the store.
  void open(const char* role) {
    transaction.reset();
    transaction = std::make_unique<DbTransaction>(profile.pool(true)->getDbConnection(role));
    if (version != 0) return;
    auto call = transaction->prepare("execute procedure create_store(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const Guid ids[] = {kTestStoreId,    lastByteGuid(2), lastByteGuid(3),
                        lastByteGuid(4), lastByteGuid(5), lastByteGuid(6)};
    call->Set(1, ids[0].bytes(), 16);
    call->Set(2, std::int32_t{1});
    for (int i = 1; i < 5; ++i) call->Set(i + 2, ids[i].bytes(), 16);
    call->Set(7, std::string("owner@example.com"));
    call->Set(8, ids[5].bytes(), 16);
    call->Set(9, std::int64_t{1});
    call->Execute();
    ASSERT_FALSE(call->Get("store_version", &version));
  }

  StoreProps writer() { return StoreProps(version, transaction.get(), profile.logger, &reporter); }
  HRESULT store(const SPropValue& value, int cacheMode = 2) { return writer().storeProp(&value, cacheMode); }

  CacheEnabledGuard cacheOn;
  ProcessStateGuard processState;
  ProfilePools profile;
  ErrorReporter reporter;
  MapiChain chain;
  std::unique_ptr<DbTransaction> transaction;
  std::int64_t version = 0;
};

inline SPropValue propOf(ULONG tag) {
  SPropValue value{};
  value.ulPropTag = tag;
  return value;
}

}  // namespace vesk::testing
