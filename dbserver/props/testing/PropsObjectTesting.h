#pragma once
// Test support for the folder and store property objects: an owner double in place of
// the COM object, a fixture that opens the fixture's folders and store as property
// objects on a client or a synchronizator connection, builders of value and tag arrays,
// and owners of the arrays the operations hand out.

#include <gtest/gtest.h>

#include <array>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "comsupport/IDbMapiProps.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/testing/DbMapiPropsDefaults.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/props/FolderPropsObject.h"
#include "dbserver/props/StorePropsObject.h"
#include "dbserver/props/testing/AccessorTesting.h"
#include "platform/com/Apartment.h"
#include "platform/mapi/MapiConstants.h"

inline bool operator==(const PropProblem& a, const PropProblem& b) {
  return a.index == b.index && a.tag == b.tag && a.scode == b.scode;
}
inline std::ostream& operator<<(std::ostream& out, const PropProblem& p) {
  return out << "{" << p.index << ", " << std::hex << p.tag << ", " << p.scode << std::dec << "}";
}

namespace vesk::testing {

// The COM object that owns a property object; its last release detaches it.
class PropsOwnerDouble : public ComObjectRoot, public DbMapiPropsDefaults {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<PropsOwnerDouble, IDbMapiProps>()}; }
  HRESULT getProps(SPropTagArray*, _SPropValueArray**) override { return MAPI_E_NO_SUPPORT; }
};

// Values to write, kept with the texts and bytes they point to.
class ValueArray {
 public:
  ValueArray& text(ULONG tag, const std::u16string& value) {
    texts_.push_back(std::make_unique<std::u16string>(value));
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.lpszW = texts_.back()->data();
    values_.push_back(prop);
    return *this;
  }
  ValueArray& number(ULONG tag, LONG value) {
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.l = value;
    values_.push_back(prop);
    return *this;
  }
  ValueArray& binary(ULONG tag, const std::string& bytes) {
    bytes_.push_back(std::make_unique<std::string>(bytes));
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.bin.cb = static_cast<ULONG>(bytes.size());
    prop.Value.bin.lpb = reinterpret_cast<BYTE*>(bytes_.back()->data());
    values_.push_back(prop);
    return *this;
  }
  ValueArray& raw(const SPropValue& value) {
    values_.push_back(value);
    return *this;
  }
  const _SPropValueArray* get() {
    array_ = {static_cast<ULONG>(values_.size()), values_.data()};
    return &array_;
  }

 private:
  std::vector<std::unique_ptr<std::u16string>> texts_;
  std::vector<std::unique_ptr<std::string>> bytes_;
  std::vector<SPropValue> values_;
  _SPropValueArray array_{};
};

// A tag array of the caller's tags.
class TagArray {
 public:
  TagArray(std::initializer_list<ULONG> tags) : words_(1 + tags.size()) {
    words_[0] = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), words_.begin() + 1);
  }
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(words_.data()); }

 private:
  std::vector<ULONG> words_;
};

inline MapiFreeBufferFn taskFree() { return MapiAlloc::taskMemoryFunctions().freeBuffer; }

inline std::vector<ULONG> tagsOf(const SPropTagArray* array) {
  if (array == nullptr) return {};
  return std::vector<ULONG>(array->aulPropTag, array->aulPropTag + array->cValues);
}

// The value of the tag in a handed-out array; null when absent.
inline const SPropValue* findValue(const _SPropValueArray* values, ULONG tag) {
  if (values == nullptr) return nullptr;
  for (ULONG i = 0; i < values->count; ++i)
    if (values->props[i].ulPropTag == tag) return &values->props[i];
  return nullptr;
}

class PropsObjectFixture : public AccessorFixture {
 protected:
  void SetUp() override {
    // The property objects' stream convertor is a COM object.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    AccessorFixture::SetUp();
    ASSERT_EQ(ComObject<PropsOwnerDouble>::create(owner_), S_OK);
  }
  void TearDown() override {
    AccessorFixture::TearDown();
    CoUninitialize();
  }

  // The folder as a property object on a connection of the role; null (with the
  // HRESULT in opened) when it may not be opened.
  boost::shared_ptr<FolderPropsObject> openFolder(bool soft, const Guid& id, HRESULT* opened = nullptr) {
    auto object = boost::make_shared<FolderPropsObject>(group->getGroupLock());
    connections_.push_back(connection(soft));
    object->init(owner_.get(), connections_.back()->identity(), storeId, false, otFolder);
    const auto transaction = object->getTransaction(TransactionKind::read);
    const ObjectLoadInfo row = object->loadObjectLoadInfo(id, *transaction);
    object->commitTransaction(*transaction);
    const Raised raised = raisedBy([&] { object->setupFolderFromDatabase(row); });
    if (opened != nullptr) *opened = raised.hr;
    lastRaised = raised;
    return raised.hr == S_OK ? object : nullptr;
  }

  boost::shared_ptr<StorePropsObject> openStore(bool soft) {
    auto object = boost::make_shared<StorePropsObject>(group->getGroupLock());
    connections_.push_back(connection(soft));
    object->init(owner_.get(), connections_.back()->identity(), storeId, false, otStore);
    const auto transaction = object->getTransaction(TransactionKind::read);
    object->setupObjectFromDatabase(object->loadStoreLoadInfo(storeId, *transaction));
    object->commitTransaction(*transaction);
    return object;
  }

  // A new folder below the parent.
  void createFolder(const Guid& id, const Guid& parent, const std::wstring& name) {
    DbTransaction transaction(storeConnection(false));
    std::int64_t version = 0;
    ASSERT_EQ(transaction.dbProc_create_folder(id, parent, name, 1, false, version), 0);
    transaction.commit();
  }

  // The number of stored values of the property of the version, read on a connection of
  // its own.
  std::int64_t storedCount(std::int64_t version, ULONG tag) {
    DbTransaction reader(storeConnection(true));
    auto statement =
        reader.prepare("select count(*) from PROPERTY_BY_VERSION_BARE_VIEW where OBJECT_VERSION = ? and PROP_ID = ?");
    sqlClientUtils::setParam(statement, 1, version);
    sqlClientUtils::setParam(statement, 2, static_cast<std::int32_t>(PROP_ID(tag)));
    statement->Execute();
    std::int64_t count = -1;
    if (!statement->Fetch() || statement->Get(1, count)) return -1;
    return count;
  }

  // One value of the object read through getProps; PT_ERROR values come back as they are.
  SPropValue readOne(BasePropsObject& object, ULONG tag, std::u16string* text = nullptr, std::string* bytes = nullptr) {
    MapiArrayHolder<_SPropValueArray> values(taskFree());
    const TagArray tags{tag};
    EXPECT_TRUE(SUCCEEDED(object.getProps(tags.get(), values.out())));
    if (!values || values->count != 1) return SPropValue{};
    const SPropValue value = values->props[0];
    if (text != nullptr && PROP_TYPE(value.ulPropTag) == PT_UNICODE) *text = value.Value.lpszW;
    if (bytes != nullptr && PROP_TYPE(value.ulPropTag) == PT_BINARY)
      bytes->assign(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
    return value;
  }

  // The problems handed out, which are freed; the pointer is cleared for the next call.
  static std::vector<PropProblem> problemsOf(SPropProblemArray*& problems) {
    std::vector<PropProblem> list;
    if (problems == nullptr) return list;
    for (ULONG i = 0; i < problems->cProblem; ++i)
      list.push_back({problems->aProblem[i].ulIndex, problems->aProblem[i].ulPropTag, problems->aProblem[i].scode});
    taskFree()(problems);
    problems = nullptr;
    return list;
  }

  ComPtr<ComObject<PropsOwnerDouble>> owner_;
  std::vector<ComPtr<ComObject<AppConnectionDouble>>> connections_;
  Raised lastRaised;
};

}  // namespace vesk::testing
