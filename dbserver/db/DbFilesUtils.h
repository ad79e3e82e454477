#pragma once
// A profile's databases opened directly, beside the connection pools: the list of its
// stores, whether every change of its stores was synchronized, and the removal of all
// its database files and folders. Each query attaches the file in the synchronizator
// role with a read-only, waiting transaction, runs one statement and lets go again.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "platform/wintypes.h"

struct StoreFileEntry {
  Guid guid;  // the namespace GUID when listed with namespaces, else the store GUID
  std::int64_t highestVersion = 0;
};

namespace DbFilesUtils {

// The stores of the common database; never raises: what could not be read is left out
// (the entries read before a failure stay). With namespaces every store (or only the
// given one) by namespace GUID; without, the stores not marked for deletion by store
// GUID (the given store plays no part then).
void listStores(const std::wstring& profile, ULONG service, bool withNamespaces, const Guid* store,
                std::vector<StoreFileEntry>& entries);

// Whether the store has no client change newer than the entry's highest version; a
// store whose file is missing counts as synchronized. Other failures are raised.
bool isStoreSynchronized(const std::wstring& profile, ULONG service, const StoreFileEntry& entry);
// True for an empty list; stops at the first unsynchronized store.
bool areAllStoresSynchronized(const std::wstring& profile, ULONG service, const std::vector<StoreFileEntry>& entries);
// The store's highest object version; 0 when its file is missing.
std::int64_t getHighestActualVersion(const std::wstring& profile, ULONG service, const StoreFileEntry& entry);
// Every store by namespace GUID with its highest version: the snapshot a later removal
// checks against.
void collectStoreVersions(const std::wstring& profile, ULONG service, std::vector<StoreFileEntry>& entries);

// Deletes the store files, the common file, the files left in the data folder and the
// folders that are then empty. Raises E_INVALIDARG for an empty profile name. With the
// check, E_ABORT when a store has changes newer than its snapshot version, and the
// error of a store list that could not be read (other than for a missing common
// database), both before anything is deleted. A store file that cannot be deleted
// (other than for its absence) is raised at once and nothing after it is deleted. At
// the end a missing common file raises S_FALSE, and one that could not be deleted its
// error.
void removeProfileFiles(const std::wstring& profile, ULONG service, const boost::shared_ptr<ILogger>& logger,
                        bool checkSynchronized, const std::vector<StoreFileEntry>& snapshot);

}  // namespace DbFilesUtils
