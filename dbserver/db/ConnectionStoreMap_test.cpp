#include "dbserver/db/ConnectionStoreMap.h"

#include <gtest/gtest.h>

#include "common/HResultException.h"
#include "dbserver/db/StoreIdentifiers.h"
#include "dbserver/db/testing/TestConfiguration.h"
#include "platform/hresults.h"

namespace {

using vesk::testing::TestConfiguration;

Guid guid(unsigned char last) {
  GUID value{};
  value.Data1 = 0x5000;
  value.Data4[7] = last;
  return Guid(value);
}

StoreRecord record(unsigned char id, const std::wstring& mailbox, unsigned char provider, std::int32_t number,
                   std::int32_t flags) {
  return StoreRecord{id != 0 ? guid(id) : Guid(), mailbox, guid(provider), number, flags};
}

class ConnectionStoreMapTest : public ::testing::Test {
 protected:
  ConnectionStoreMapTest() : config_(L"Map", L"", 0) {
    EXPECT_EQ(StoreIdentifiers::create(config_.get(), identifiers_, {}), S_OK);
    map_ = std::make_unique<ConnectionStoreMap>(identifiers_);
  }

  TestConfiguration config_;
  boost::shared_ptr<StoreIdentifiers> identifiers_;
  std::unique_ptr<ConnectionStoreMap> map_;
};

TEST_F(ConnectionStoreMapTest, AppendRegistersTheNumberEvenWhenTheRecordStays) {
  Guid found;
  EXPECT_TRUE(map_->appendStore(record(1, L"me", 0xA, 3, 0), false));
  EXPECT_TRUE(map_->hasStoreNumber(3, found));
  EXPECT_EQ(found, guid(1));
  // Another store takes number 3 in the identifiers: they start again, empty.
  EXPECT_EQ(identifiers_->assignStoreNumber(guid(7), 3), MAPI_E_COLLISION);
  EXPECT_FALSE(map_->hasStoreNumber(3, found));
  // A known store without the replace flag keeps its record but registers its number.
  EXPECT_FALSE(map_->appendStore(record(1, L"other", 0xB, 3, 0), false));
  std::wstring mailbox;
  EXPECT_TRUE(map_->getStoreBase(guid(1), mailbox));
  EXPECT_EQ(mailbox, L"me");
  EXPECT_TRUE(map_->hasStoreNumber(3, found));
  EXPECT_EQ(found, guid(1));
  // With the replace flag the record changes.
  EXPECT_TRUE(map_->appendStore(record(1, L"other", 0xB, 3, 0), true));
  EXPECT_TRUE(map_->getStoreBase(guid(1), mailbox));
  EXPECT_EQ(mailbox, L"other");
  // A number another store holds is refused with the collision, after the record went in.
  try {
    map_->appendStore(record(2, L"second", 0xB, 3, 0), false);
    ADD_FAILURE() << "no exception";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), MAPI_E_COLLISION);
  }
  EXPECT_TRUE(map_->hasStore(guid(2)));
  // A record without a store GUID registers nothing.
  EXPECT_TRUE(map_->appendStore(record(0, L"", 0xC, 9, 0), false));
  EXPECT_EQ(identifiers_->findStoreByNumber(9, found), S_FALSE);
}

TEST_F(ConnectionStoreMapTest, LookupsByStoreProviderAndMailbox) {
  map_->appendStore(record(2, L"second", 0xA, 2, 2), false);
  map_->appendStore(record(1, L"first", 0xA, 1, 0), false);
  map_->appendStore(record(3, L"third", 0xB, 3, 1), false);
  map_->appendStore(record(4, L"fourth", 0xC, 4, 6), false);

  Guid found;
  EXPECT_FALSE(map_->getOnlyStoreWithProviderId(guid(0xA), found));
  EXPECT_EQ(found, guid(2));  // the first of the provider's range (in insertion order)
  EXPECT_TRUE(map_->getOnlyStoreWithProviderId(guid(0xB), found));
  EXPECT_EQ(found, guid(3));
  EXPECT_FALSE(map_->getOnlyStoreWithProviderId(guid(0xD), found));
  EXPECT_EQ(found, Guid());

  EXPECT_TRUE(map_->getProviderId(guid(4), found));
  EXPECT_EQ(found, guid(0xC));
  EXPECT_FALSE(map_->getProviderId(guid(9), found));
  EXPECT_EQ(found, Guid());
  EXPECT_TRUE(map_->findStoreByBase(L"third", found));
  EXPECT_EQ(found, guid(3));
  EXPECT_FALSE(map_->findStoreByBase(L"nobody", found));
  EXPECT_EQ(found, Guid());
  std::int32_t flags = -1;
  EXPECT_FALSE(map_->getStoreFlags(guid(9), flags));
  EXPECT_EQ(flags, 0);
  std::wstring mailbox = L"x";
  EXPECT_FALSE(map_->getStoreBase(guid(9), mailbox));
  EXPECT_EQ(mailbox, L"");

  auto ids = [&](std::int32_t kind) {
    std::vector<StoreRecord> records{record(9, L"stale", 0, 0, 0)};
    map_->getStores(kind, records);
    std::vector<Guid> stores;
    for (const StoreRecord& r : records) stores.push_back(r.storeGuid);
    return stores;
  };
  EXPECT_EQ(ids(0), (std::vector<Guid>{guid(1), guid(2), guid(3), guid(4)}));
  EXPECT_EQ(ids(1), (std::vector<Guid>{guid(1), guid(3)}));  // flags 0 or bit 1; not flags 2
  EXPECT_EQ(ids(2), (std::vector<Guid>{guid(2), guid(4)}));
  EXPECT_EQ(ids(8), std::vector<Guid>{});

  EXPECT_FALSE(map_->setStoreFlags(guid(3), 1));  // unchanged
  EXPECT_TRUE(map_->setStoreFlags(guid(3), 8));
  EXPECT_TRUE(map_->getStoreFlags(guid(3), flags));
  EXPECT_EQ(flags, 8);
  EXPECT_FALSE(map_->setStoreFlags(guid(9), 8));

  // A number the identifiers do not hold is unknown, however many stores the map has.
  EXPECT_FALSE(map_->hasStoreNumber(77, found));
  EXPECT_TRUE(map_->removeStore(guid(3)));
  EXPECT_FALSE(map_->removeStore(guid(3)));
  // The number is still registered, but the map no longer holds the store.
  EXPECT_FALSE(map_->hasStoreNumber(3, found));
  EXPECT_EQ(found, guid(3));
}

}  // namespace
