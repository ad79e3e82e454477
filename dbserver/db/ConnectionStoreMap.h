#pragma once
// The profile's stores in memory, as the stores table of the common database lists
// them: one record per store GUID, searchable by mailbox name and by provider GUID.
// Every operation runs under the map's own lock and copies records out. Appending a
// record registers its store number with the profile's StoreIdentifiers.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "common/Lock.h"

class StoreIdentifiers;

struct StoreRecord {
  Guid storeGuid;
  std::wstring mailboxName;  // STORE_OWNER
  Guid providerGuid;
  std::int32_t storeNumber = 0;  // STORE_BASE
  std::int32_t storeFlags = 0;   // STORE_FLAGS
};

class ConnectionStoreMap : public CLock {
 public:
  explicit ConnectionStoreMap(const boost::shared_ptr<StoreIdentifiers>& identifiers);
  ~ConnectionStoreMap() override;

  // True when the record went in: its GUID was new, or replace was set. Either way a
  // record with a set GUID registers its number; a refusal raises HResultException.
  bool appendStore(const StoreRecord& record, bool replace);
  bool hasStore(const Guid& store) const;
  // False with the null GUID when the store is unknown.
  bool getProviderId(const Guid& store, Guid& provider) const;
  // The first store of the provider (null GUID for none); true only when it is the only one.
  bool getOnlyStoreWithProviderId(const Guid& provider, Guid& store) const;
  // False when no store has the number; else the store and whether the map holds it.
  bool hasStoreNumber(ULONG number, Guid& store) const;
  bool getStoreFlags(const Guid& store, std::int32_t& flags) const;
  // The store's mailbox name.
  bool getStoreBase(const Guid& store, std::wstring& mailboxName) const;
  bool findStoreByBase(const std::wstring& mailboxName, Guid& store) const;
  // In store-GUID order: kind 0 every store, kind 1 stores with flags 0 or bit 1 set,
  // any other kind the stores whose flags share a bit with it.
  void getStores(std::int32_t kind, std::vector<StoreRecord>& out) const;
  bool removeStore(const Guid& store);
  // True when the store is known and its flags changed.
  bool setStoreFlags(const Guid& store, std::int32_t flags);

 private:
  struct Records;

  std::unique_ptr<Records> records_;  // guarded by the map's CLock
  const boost::shared_ptr<StoreIdentifiers> identifiers_;
};
