/*
 * SetUp starts COM, runs the base fixture's set-up, then binds a FolderProps to a fresh owner, the
 * connection's identity and the base's store id, and loads the folder inside a read transaction.
 * Tests read through folder_ and write through store(), which opens and commits a transaction of
 * its own. TearDown detaches the owner and drops the folder before the base fixture is torn down,
 * and closes COM last.
 */
#pragma once
// A fixture with a folder of a real store open as a property object on the
// synchronizator's connection: the database accessor that search code reads through.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "comsupport/IDbMapiProps.h"
#include "comsupport/testing/DbMapiPropsDefaults.h"
#include "dbserver/props/SimplePropsObject.h"
#include "dbserver/props/testing/AccessorTesting.h"
#include "platform/com/Apartment.h"

namespace vesk::testing {

// A folder property object.
class FolderProps : public SimplePropsObject {
 public:
  explicit FolderProps(const CLock& lock)
      : SimplePropsObject(&PropertySetTraits::forObjectType(static_cast<std::uint32_t>(otFolder)), lock) {}
};

// The COM owner of the property object.
class OwnerDouble : public ComObjectRoot, public DbMapiPropsDefaults {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<OwnerDouble, IDbMapiProps>()}; }
  HRESULT getProps(SPropTagArray*, _SPropValueArray**) override { return MAPI_E_NO_SUPPORT; }
};

class SearchFolderFixture : public AccessorFixture {
 protected:
  void SetUp() override {
    // Only S_OK passes: a thread on which COM is already initialized answers S_FALSE, and the
    // set-up stops here.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    AccessorFixture::SetUp();
    ASSERT_EQ(ComObject<OwnerDouble>::create(owner_), S_OK);
    connection_ = connection(false);
    folder_ = boost::make_shared<FolderProps>(group->getGroupLock());
    folder_->init(owner_.get(), connection_->identity(), storeId, false, otFolder);
    const auto transaction = folder_->getTransaction(TransactionKind::read);
    folder_->setupObjectFromDatabase(folder_->loadObjectLoadInfo(folderId, *transaction));
    folder_->commitTransaction(*transaction);
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so folder_ may still be null.
    if (folder_) folder_->detachOwner();
    folder_.reset();
    AccessorFixture::TearDown();
    CoUninitialize();
  }

  void store(const SPropValue& value) {
    const auto transaction = folder_->getTransaction(TransactionKind::write);
    // A failed assertion leaves only this function, before the commit; the calling test goes on
    // unless it checks HasFatalFailure.
    ASSERT_EQ(folder_->storeServerOwnedProp(&value, *transaction), S_OK);
    folder_->commitTransaction(*transaction);
  }

  ComPtr<ComObject<OwnerDouble>> owner_;
  ComPtr<ComObject<AppConnectionDouble>> connection_;
  boost::shared_ptr<FolderProps> folder_;
};

}  // namespace vesk::testing
