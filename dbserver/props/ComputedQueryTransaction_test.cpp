// The computed query and the computers' cache lookups through a database transaction on
// a store database of a profile's pool.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/HResultException.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/props/ComputedQueryConstructor.h"
#include "dbserver/props/PropertyDescriptorTables.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "dbserver/props/testing/PropValues.h"
#include "platform/hresults.h"
#include "sqlclient/IStatement.h"

namespace {

using namespace vesk::testing;

// Ids differ only in their last byte, so a mismatch shows at once which one was read.
Guid guidOf(unsigned char last) {
  GUID id{};
  id.Data4[7] = last;
  return Guid(id);
}

// Gives the HRESULT of the failure, or S_OK when the call returns normally. The text goes to what
// only on a failure, so a string used for several calls keeps the last failure's text.
HRESULT failureOf(const std::function<void()>& call, std::string* what = nullptr) {
  try {
    call();
  } catch (const HResultException& error) {
    if (what != nullptr) *what = error.what();
    return error.getHResult();
  }
  return S_OK;
}

// Each test gets a fresh store made through a pooled connection, and object describes that store
// as its own parent store. Type 0 and the store's version are what the computers under test look
// values up by.
class ComputedQueryTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    transaction = std::make_unique<DbTransaction>(profile.pool(true)->getDbConnection("SYNCHRONIZATOR"));
    auto call = transaction->prepare("execute procedure create_store(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const Guid ids[] = {guidOf(1), guidOf(2), guidOf(3), guidOf(4), guidOf(5), guidOf(6)};
    call->Set(1, ids[0].bytes(), 16);
    call->Set(2, std::int32_t{1});
    // Binds ids[1] to ids[4] as parameters 3 to 6, so guidOf(4) becomes parameter 5, the id that
    // the first test expects back as 0x3414.
    for (int i = 1; i < 5; ++i) call->Set(i + 2, ids[i].bytes(), 16);
    call->Set(7, std::string("owner@example.com"));
    call->Set(8, ids[5].bytes(), 16);
    call->Set(9, std::int64_t{1});
    call->Execute();
    // Get answers true for a null column, hence the expected false.
    EXPECT_FALSE(call->Get("store_version", &storeVersion));
    object.object = {guidOf(1), storeVersion, 1};
    object.objectType = 0;
    object.store = object.object;
  }

  std::string binary(const PropTransferFormat& value) {
    EXPECT_EQ(value.state, PropTransferFormat::STATE_VALUE);
    return std::string(reinterpret_cast<const char*>(value.value.bin.lpb), value.value.bin.cb);
  }

  CacheEnabledGuard cacheOn;
  ProcessStateGuard processState;
  ProfilePools profile;
  MapiChain chain;
  // Declared after the pools, so it is destroyed before them and its connection goes back while
  // they still exist.
  std::unique_ptr<DbTransaction> transaction;
  std::int64_t storeVersion = 0;
  ObjectReadInfo object;
};

TEST_F(ComputedQueryTransaction, TheQueryRunsOnTheTransactionAndItsFailuresNameVersionAndText) {
  const PropertySetTraits& traits = PropertySetTraits::forObjectType(0);
  const std::string query = ComputedQueryConstructor::createQuery({0x3414, 0xAF27, 0x0FFE}, traits);
  const SqlClient::IRowPtr row = ComputedQueryConstructor::executeQuery(query, *transaction, object.object);
  ASSERT_TRUE(row);
  std::vector<ComputedPropValue> values;
  PropMdbProviderComputer::instance.computeFromRow({}, row, chain.get(), 0x34140102, object, false, values);
  EXPECT_EQ(binary(values[0].value), guidOf(4).toBinary());

  std::string what;
  VersionedId missing = object.object;
  // A version that no row has, so the query itself is sound and only the row is missing.
  missing.version = 123456789;
  EXPECT_EQ(failureOf([&] { ComputedQueryConstructor::executeQuery(query, *transaction, missing); }, &what),
            MAPI_E_NOT_FOUND);
  EXPECT_NE(what.find("Computed query for object version=123456789 returned zero rows, query=" + query),
            std::string::npos)
      << what;
  // The cached statement serves the next run after a failure.
  EXPECT_TRUE(ComputedQueryConstructor::executeQuery(query, *transaction, object.object));

  // Every object row has a version of at least 0, and creating the store made several rows, so
  // binding 0 brings more than the one row allowed.
  const std::string many = "select o.id as object_id from object o where o.object_version >= ?";
  VersionedId first = object.object;
  first.version = 0;
  EXPECT_EQ(failureOf([&] { ComputedQueryConstructor::executeQuery(many, *transaction, first); }, &what), E_UNEXPECTED);
  EXPECT_NE(what.find("Computed query for object version=0 returned more than one row, query=" + many),
            std::string::npos)
      << what;
  // Its cursor was left open; the statement still runs again.
  EXPECT_EQ(failureOf([&] { ComputedQueryConstructor::executeQuery(many, *transaction, first); }), E_UNEXPECTED);
  // An empty text answers a null row before anything is prepared.
  EXPECT_EQ(ComputedQueryConstructor::executeQuery("", *transaction, object.object), nullptr);
}

// The two values lie in different storages under the same store version: 0x3414 in the second
// storage, 0xAF00 in the first. Each computer must therefore pick the right storage to find its
// value, and no query is run for either.
TEST_F(ComputedQueryTransaction, ValuesWithoutAQueryComeFromTheTransactionsStorages) {
  PropTransferFormat mdb;
  ASSERT_EQ(mdb.setBinary(chain.get(), 0x34140102, std::string("cached mdb"), false, 0, 0), S_OK);
  transaction->getSecondStorage()->setPropertyValues(storeVersion, {mdb}, true, true);
  PropTransferFormat sid;
  ASSERT_EQ(sid.setBinary(chain.get(), 0xAF000102, std::string("sid"), false, 0, 0), S_OK);
  transaction->getStorage()->setPropertyValues(storeVersion, {sid}, true, true);

  PropTransferFormat value;
  PropMdbProviderComputer::instance.computeWithoutQuery({}, *transaction, chain.get(), 0x34140102, object, false, value,
                                                        false);
  EXPECT_EQ(binary(value), "cached mdb");
  PropMessageSidComputer::instance.computeWithoutQuery({}, *transaction, chain.get(), 0xAF000102, object, false, value,
                                                       false);
  EXPECT_EQ(binary(value), "sid");
  // Known absent in the second storage: the query decides.
  PropProviderGuidComputer::instance.computeWithoutQuery({}, *transaction, chain.get(), 0xAF270102, object, false,
                                                         value, false);
  // The variable still held the SID before this call, so the computer itself must have reset it to
  // empty, the sign that a query is needed.
  EXPECT_EQ(value.state, PropTransferFormat::STATE_EMPTY);
}

}  // namespace
