/*
 * Keeps store records in one container with three ordered indexes, so a record is held once and
 * found by store GUID, mailbox name or provider GUID. Lookups take the lock, search one index and
 * copy the result out, writing an empty value when nothing matches. Changes go through the unique
 * store index, and the container then moves the record in the other two. Store numbers are
 * resolved by the shared identifiers object, which can know a number whose store has no record
 * here.
 */
#include "dbserver/db/ConnectionStoreMap.h"

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "common/ErrorLocation.h"
#include "dbserver/db/StoreIdentifiers.h"
#include "platform/hresults.h"

namespace {

namespace bmi = boost::multi_index;

struct ByStore {};
struct ByMailbox {};
struct ByProvider {};

}  // namespace

struct ConnectionStoreMap::Records {
  bmi::multi_index_container<
      StoreRecord,
      bmi::indexed_by<
          bmi::ordered_unique<bmi::tag<ByStore>, bmi::member<StoreRecord, Guid, &StoreRecord::storeGuid>>,
          bmi::ordered_non_unique<bmi::tag<ByMailbox>,
                                  bmi::member<StoreRecord, std::wstring, &StoreRecord::mailboxName>>,
          bmi::ordered_non_unique<bmi::tag<ByProvider>, bmi::member<StoreRecord, Guid, &StoreRecord::providerGuid>>>>
      set;
};

ConnectionStoreMap::ConnectionStoreMap(const boost::shared_ptr<StoreIdentifiers>& identifiers)
    : records_(std::make_unique<Records>()), identifiers_(identifiers) {}

// Defined here because destroying the unique_ptr needs the complete Records type, which the header
// only declares.
ConnectionStoreMap::~ConnectionStoreMap() = default;

bool ConnectionStoreMap::appendStore(const StoreRecord& record, bool replace) {
  const CLockGuard guard(*this);
  auto& byStore = records_->set.get<ByStore>();
  bool added = false;
  if (const auto found = byStore.find(record.storeGuid); found == byStore.end()) {
    added = byStore.insert(record).second;
  } else if (replace) {
    // The replacement has the same store GUID, and the other two indexes allow duplicates, so no
    // uniqueness rule can reject it.
    added = byStore.replace(found, record);
  }
  // Runs whether or not the record went in. The record is stored first, so a refused number raises
  // an exception but leaves the record in the map.
  if (record.storeGuid && identifiers_) {
    const HRESULT hr = identifiers_->assignStoreNumber(record.storeGuid, static_cast<ULONG>(record.storeNumber));
    if (FAILED(hr)) VESK_HERE("ConnectionStoreMap::appendStore").raise(hr, L"ConnectionStoreMap::appendStore");
  }
  return added;
}

bool ConnectionStoreMap::hasStore(const Guid& store) const {
  const CLockGuard guard(*this);
  return records_->set.get<ByStore>().count(store) != 0;
}

bool ConnectionStoreMap::getProviderId(const Guid& store, Guid& provider) const {
  const CLockGuard guard(*this);
  const auto& byStore = records_->set.get<ByStore>();
  const auto found = byStore.find(store);
  provider = found != byStore.end() ? found->providerGuid : Guid();
  return found != byStore.end();
}

bool ConnectionStoreMap::getOnlyStoreWithProviderId(const Guid& provider, Guid& store) const {
  const CLockGuard guard(*this);
  const auto range = records_->set.get<ByProvider>().equal_range(provider);
  if (range.first == range.second) {
    store = Guid();
    return false;
  }
  store = range.first->storeGuid;
  // True for a range of exactly one record. With two records of the provider, next stops one short
  // of the end, so the result is false although store holds the first.
  return std::next(range.first) == range.second;
}

bool ConnectionStoreMap::hasStoreNumber(ULONG number, Guid& store) const {
  if (!identifiers_) return false;
  Guid found;
  // Compared with S_OK rather than tested with FAILED, because an unknown number is answered with
  // S_FALSE, which is a success code.
  if (identifiers_->findStoreByNumber(number, found) != S_OK) return false;
  // Set before the map is asked, so a false result can still come with the GUID of a store that
  // was removed from the map.
  store = found;
  return hasStore(found);
}

bool ConnectionStoreMap::getStoreFlags(const Guid& store, std::int32_t& flags) const {
  const CLockGuard guard(*this);
  const auto& byStore = records_->set.get<ByStore>();
  const auto found = byStore.find(store);
  flags = found != byStore.end() ? found->storeFlags : 0;
  return found != byStore.end();
}

bool ConnectionStoreMap::getStoreBase(const Guid& store, std::wstring& mailboxName) const {
  const CLockGuard guard(*this);
  const auto& byStore = records_->set.get<ByStore>();
  const auto found = byStore.find(store);
  mailboxName = found != byStore.end() ? found->mailboxName : std::wstring();
  return found != byStore.end();
}

bool ConnectionStoreMap::findStoreByBase(const std::wstring& mailboxName, Guid& store) const {
  const CLockGuard guard(*this);
  const auto& byMailbox = records_->set.get<ByMailbox>();
  const auto found = byMailbox.find(mailboxName);
  store = found != byMailbox.end() ? found->storeGuid : Guid();
  return found != byMailbox.end();
}

void ConnectionStoreMap::getStores(std::int32_t kind, std::vector<StoreRecord>& out) const {
  const CLockGuard guard(*this);
  out.clear();
  for (const StoreRecord& record : records_->set.get<ByStore>()) {
    // Flags 0 match kinds 0 and 1 but no other kind. Flags 6 match kind 2, since 6 & 2 is 2, but
    // not kind 1.
    const bool matches = kind == 0 || (kind == 1 ? record.storeFlags == 0 || (record.storeFlags & 1) != 0
                                                 : (record.storeFlags & kind) != 0);
    if (matches) out.push_back(record);
  }
}

bool ConnectionStoreMap::removeStore(const Guid& store) {
  const CLockGuard guard(*this);
  return records_->set.get<ByStore>().erase(store) != 0;
}

bool ConnectionStoreMap::setStoreFlags(const Guid& store, std::int32_t flags) {
  const CLockGuard guard(*this);
  auto& byStore = records_->set.get<ByStore>();
  const auto found = byStore.find(store);
  if (found == byStore.end() || found->storeFlags == flags) return false;
  // Elements of the container are read-only in place, so a changed copy is put back through
  // replace.
  StoreRecord changed = *found;
  changed.storeFlags = flags;
  return byStore.replace(found, changed);
}
