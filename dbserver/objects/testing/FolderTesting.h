#pragma once
// Test support for the folder objects: the table, strategy and query seams replaced by
// recording doubles (the query double prepares the plain contents query of the folder),
// a message maker for read reports, a search-folder stand-in, and helpers that read a
// folder's properties and set its stored rights.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <mutex>
#include <vector>

#include "common/DbError.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/objects/CDbGenericFolder.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "dbserver/query/QueryConstructor.h"
#include "dbserver/tables/CDbTable.h"
#include "platform/com/TaskMemory.h"

namespace vesk::testing {

// The strategy the generic maker was asked for.
class RecordedStrategy : public CDbTableStrategy {
 public:
  RecordedStrategy(const VersionedId& folder, const VersionedId& store, int kind)
      : folder(folder), store(store), kind(kind) {}
  VersionedId folder;
  VersionedId store;
  int kind;
};

// One CDbTable::create call.
struct CreatedTable {
  BasePropsObject* owner;
  CDbTableStrategyPtr strategy;
  int kind;
  std::vector<ULONG> columns;
};

class TableSeams {
 public:
  TableSeams()
      : previousStrategy_(CDbGenericTableStrategy::installMaker(
            [](IAppConnection*, const VersionedId& folder, const VersionedId& store, int kind) {
              return CDbTableStrategyPtr(boost::make_shared<RecordedStrategy>(folder, store, kind));
            })),
        previousQuery_(QueryConstructor::installBuilder(
            [](DbTransaction& transaction, int kind, const CDbTableStrategyPtr& strategy, IAppConnection*,
               const SPropTagArray* columns, const _SRestrictionEx* restriction) {
              EXPECT_EQ(kind, 2);
              EXPECT_EQ(columns, nullptr);
              EXPECT_EQ(restriction, nullptr);
              const auto* recorded = dynamic_cast<const RecordedStrategy*>(strategy.get());
              EXPECT_NE(recorded, nullptr);
              const SqlClient::IStatementPtr statement = transaction.prepare(
                  "select o.id from object_visible_view o join object_visible_view p on p.object_version = "
                  "o.parent_version "
                  "where p.id = ? and o.object_type = 'me' order by o.id");
              return sqlClientUtils::bindAndExecute(statement, recorded->folder.id);
            })) {}
  ~TableSeams() {
    CDbGenericTableStrategy::installMaker(std::move(previousStrategy_));
    QueryConstructor::installBuilder(std::move(previousQuery_));
  }
  TableSeams(const TableSeams&) = delete;
  TableSeams& operator=(const TableSeams&) = delete;

  std::vector<CreatedTable> tables() {
    const std::lock_guard guard(mutex_);
    return tables_;
  }

 private:
  CDbGenericTableStrategy::Maker previousStrategy_;
  QueryConstructor::Builder previousQuery_;
  std::mutex mutex_;
  std::vector<CreatedTable> tables_;  // guarded by mutex_
};

// A folder of the search type for the creation path; otherwise a generic folder.
class SearchFolderStandIn : public CDbGenericFolder {
 public:
  int getFolderType() const override { return folderType::search; }
};

// A message object answering IDbMessage with its IDbMapiProps face: the report sender
// only reads its id.
class ReportedMessage : public ComObjectRoot, public DbMapiPropsDefaults {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<ReportedMessage, IDbMapiProps>(),
                      comInterface<ReportedMessage, IDbMapiProps>(IID_IDbMessage)};
  }
  HRESULT getId(GUID* out) override {
    *out = id;
    return S_OK;
  }
  Guid id;
};

class RecordingReportSender : public IDbReportSender {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT sendReport(IDbMessage* message, BOOL notRead) override {
    GUID id{};
    EXPECT_EQ(reinterpret_cast<IDbMapiProps*>(message)->getId(&id), S_OK);
    reports.emplace_back(Guid(id), notRead != 0);
    return S_OK;
  }
  std::vector<std::pair<Guid, bool>> reports;
};

// The last error recorded by the object for hr, as text (empty when none).
inline std::wstring lastErrorText(IDbMapiProps& object, HRESULT hr) {
  _DbError* error = nullptr;
  EXPECT_EQ(object.getLastError(hr, &error), S_OK);
  if (error == nullptr) return {};
  std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
  freeDbError(error);
  return text;
}

// One 32-bit property of the object; -1 when it cannot be read.
inline long longProp(IDbMapiProps& object, ULONG tag) {
  struct {
    ULONG count;
    ULONG tag;
  } tags{1, tag};
  _SPropValueArray* values = nullptr;
  if (FAILED(object.getProps(reinterpret_cast<SPropTagArray*>(&tags), &values)) || values == nullptr) return -1;
  const MapiArrayHolder<_SPropValueArray> held(MapiAlloc::taskMemoryFunctions().freeBuffer, values);
  return values->props[0].ulPropTag == tag ? values->props[0].Value.l : -1;
}

inline std::wstring textProp(IDbMapiProps& object, ULONG tag) {
  struct {
    ULONG count;
    ULONG tag;
  } tags{1, tag};
  _SPropValueArray* values = nullptr;
  if (FAILED(object.getProps(reinterpret_cast<SPropTagArray*>(&tags), &values)) || values == nullptr) return {};
  const MapiArrayHolder<_SPropValueArray> held(MapiAlloc::taskMemoryFunctions().freeBuffer, values);
  if (values->props[0].ulPropTag != tag) return {};
  return utf::utf16ToWide(values->props[0].Value.lpszW);
}

}  // namespace vesk::testing
