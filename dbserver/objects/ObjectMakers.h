#pragma once
// The makers of the COM objects that the connection opens from loaded rows, one per
// object kind, and the maker of a store's root folder. ObjectMakers::installAll puts in
// those of the store, folder and message classes; every program that makes objects
// calls it at start, and the test binaries before their first test. A kind without a
// maker cannot be opened: the opening path answers E_NOTIMPL.
//
// A maker creates the object (read-only as asked, with the row's store key and type
// code) and binds it to the row in the read transaction the row came from; failures
// raise. The table is process-wide and guarded by its own lock; a maker is copied out
// before it runs.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>

#include "common/Guid.h"
#include "dbserver/props/ObjectLoadInfo.h"
#include "platform/com/ComPtr.h"

class DbTransaction;
struct IAppConnection;
struct IDbFolder;
struct IDbMapiProps;

enum class ObjectKind { store, genericFolder, searchFolder, message };

struct ObjectMakeRequest {
  IAppConnection* connection;
  ObjectLoadInfo& row;
  bool readOnly;
  DbTransaction& transaction;
};

using ObjectMaker = std::function<ComPtr<IDbMapiProps>(const ObjectMakeRequest& request)>;
// The root folder of the store, bound to it.
using RootFolderMaker = std::function<ComPtr<IDbFolder>(IAppConnection* connection, const Guid& storeId,
                                                        std::uint32_t storeBase, bool readOnly)>;

namespace ObjectMakers {
// Registers the maker of every object kind and of the root folder, and the makers by
// which folders make their search subfolders and new messages and messages their
// attachments.
void installAll();
// The maker of the kind; empty when none is registered.
ObjectMaker get(ObjectKind kind);
// Registers a maker (empty: none) and answers the one it replaces.
ObjectMaker set(ObjectKind kind, ObjectMaker maker);
RootFolderMaker getRootFolder();
RootFolderMaker setRootFolder(RootFolderMaker maker);
}  // namespace ObjectMakers

// Registers makers for a scope and puts the previous ones back (tests, and classes that
// register for the life of an object).
class ScopedObjectMaker {
 public:
  ScopedObjectMaker(ObjectKind kind, ObjectMaker maker)
      : kind_(kind), previous_(ObjectMakers::set(kind, std::move(maker))) {}
  ~ScopedObjectMaker() { ObjectMakers::set(kind_, std::move(previous_)); }
  ScopedObjectMaker(const ScopedObjectMaker&) = delete;
  ScopedObjectMaker& operator=(const ScopedObjectMaker&) = delete;

 private:
  ObjectKind kind_;
  ObjectMaker previous_;
};

class ScopedRootFolderMaker {
 public:
  explicit ScopedRootFolderMaker(RootFolderMaker maker) : previous_(ObjectMakers::setRootFolder(std::move(maker))) {}
  ~ScopedRootFolderMaker() { ObjectMakers::setRootFolder(std::move(previous_)); }
  ScopedRootFolderMaker(const ScopedRootFolderMaker&) = delete;
  ScopedRootFolderMaker& operator=(const ScopedRootFolderMaker&) = delete;

 private:
  RootFolderMaker previous_;
};
