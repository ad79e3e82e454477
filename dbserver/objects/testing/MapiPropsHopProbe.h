#pragma once
// The thread-hop probe of the property entry points every MAPI object shares. A test
// derives its probed class from MapiPropsHopProbe<CThing>, overrides the AS_
// implementations of CThing's own entry points the same way, and checks the table
// mapiPropsEntryPoints<Probed>() followed by rows for those entry points.

#include <vector>

#include "comsupport/testing/ThreadHopProbe.h"

namespace vesk::testing {

template <class Object>
class MapiPropsHopProbe : public Object {
 public:
  ThreadHopProbe probe;

 protected:
  HRESULT AS_getConnection(IAppConnection**) override { return probe.ran("getConnection"); }
  HRESULT AS_getLastError(HRESULT, _DbError**) override { return probe.ran("getLastError"); }
  HRESULT AS_getType(_ObjectType*) override { return probe.ran("getType"); }
  HRESULT AS_getId(GUID*) override { return probe.ran("getId"); }
  HRESULT AS_getParentId(GUID*) override { return probe.ran("getParentId"); }
  HRESULT AS_getStoreId(GUID*) override { return probe.ran("getStoreId"); }
  HRESULT AS_isReadOnly() override { return probe.ran("isReadOnly"); }
  HRESULT AS_getPropList(SPropTagArray**) override { return probe.ran("getPropList"); }
  HRESULT AS_getProps(SPropTagArray*, _SPropValueArray**) override { return probe.ran("getProps"); }
  HRESULT AS_setProps(_SPropValueArray*, SPropProblemArray**) override { return probe.ran("setProps"); }
  HRESULT AS_setStreamProp(ULONG, IStream*) override { return probe.ran("setStreamProp"); }
  HRESULT AS_openProperty(ULONG, const GUID*, ULONG, int, int, IUnknown**) override {
    return probe.ran("openProperty");
  }
  HRESULT AS_deleteProps(SPropTagArray*, SPropProblemArray**) override { return probe.ran("deleteProps"); }
  HRESULT AS_getChangedPropList(SPropTagArray**, SPropTagArray**) override { return probe.ran("getChangedPropList"); }
  HRESULT AS_clearChangedPropList(long, long, int) override { return probe.ran("clearChangedPropList"); }
  HRESULT AS_saveChanges(ULONG) override { return probe.ran("saveChanges"); }
};

// The rows of the shared property entry points, to which a test appends its class's own.
template <class Probed>
std::vector<EntryPoint<Probed>> mapiPropsEntryPoints() {
  return {
      {"getConnection", [](Probed& o) { return o.getConnection(nullptr); }},
      {"getLastError", [](Probed& o) { return o.getLastError(S_OK, nullptr); }},
      {"getType", [](Probed& o) { return o.getType(nullptr); }},
      {"getId", [](Probed& o) { return o.getId(nullptr); }},
      {"getParentId", [](Probed& o) { return o.getParentId(nullptr); }},
      {"getStoreId", [](Probed& o) { return o.getStoreId(nullptr); }},
      {"isReadOnly", [](Probed& o) { return o.isReadOnly(); }},
      {"getPropList", [](Probed& o) { return o.getPropList(nullptr); }},
      {"getProps", [](Probed& o) { return o.getProps(nullptr, nullptr); }},
      {"setProps", [](Probed& o) { return o.setProps(nullptr, nullptr); }},
      {"setStreamProp", [](Probed& o) { return o.setStreamProp(0, nullptr); }},
      {"openProperty", [](Probed& o) { return o.openProperty(0, IID_IUnknown, 0, 0, 0, nullptr); }},
      {"deleteProps", [](Probed& o) { return o.deleteProps(nullptr, nullptr); }},
      {"getChangedPropList", [](Probed& o) { return o.getChangedPropList(nullptr, nullptr); }},
      {"clearChangedPropList", [](Probed& o) { return o.clearChangedPropList(0, 0, 0); }},
      {"saveChanges", [](Probed& o) { return o.saveChanges(0); }},
  };
}

}  // namespace vesk::testing
