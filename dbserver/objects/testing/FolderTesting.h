#pragma once
// Test support for the folder objects: a message maker for read reports, a search-folder stand-in, and helpers that
// read a folder's properties and set its stored rights.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <mutex>
#include <vector>

#include "common/DbError.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/objects/CDbGenericFolder.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "dbserver/tables/CDbTable.h"
#include "platform/com/TaskMemory.h"

namespace vesk::testing {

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
