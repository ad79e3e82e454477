/*
 * Puts a probe in place of the AS_ implementations of the MAPI objects and pairs each replaced one
 * with a table row that calls the public entry point of the same name. A row's call starts in the
 * object's real public method, and if that forwards to its AS_ implementation, the call ends in
 * the probe. The class templates supply the replacements and the function templates the rows, so
 * an entry point needs both to be covered. The message versions build on the property versions by
 * inheritance and by extending the table.
 */
#pragma once
// The thread-hop probes of the entry points the MAPI objects share: those of every
// property object, and those of the two kinds of message. A test derives its probed
// class from MapiPropsHopProbe<CThing> (or MessageHopProbe<CThing>), overrides the AS_
// implementations of CThing's own entry points the same way, and checks the table
// mapiPropsEntryPoints<Probed>() (or messageEntryPoints) followed by rows for those.

#include <vector>

#include "comsupport/testing/ThreadHopProbe.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/tables/IDbTable.h"

namespace vesk::testing {

// Derives from the object under test, so the public entry points stay those of Object and only the
// virtual AS_ step behind them changes. Nothing here lists Object's entry points by itself: a
// newly added one goes unprobed until it gets an override here and a row below.
template <class Object>
class MapiPropsHopProbe : public Object {
 public:
  // Public because the test reads it from outside, while the overrides below write to it from
  // inside the object's calls.
  ThreadHopProbe probe;

 protected:
  // The overrides ignore their arguments and do not call Object's implementation, so no database
  // work is done and a null pointer is not dereferenced here. The override keyword turns a changed
  // signature in Object into a compile error; without it the real implementation would quietly run
  // in place of the probe.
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
  // Returns without writing the interface pointer, as do the other overrides with out parameters,
  // so a caller must not read a result after the call.
  HRESULT AS_openProperty(ULONG, const GUID*, ULONG, int, int, IUnknown**) override {
    return probe.ran("openProperty");
  }
  HRESULT AS_deleteProps(SPropTagArray*, SPropProblemArray**) override { return probe.ran("deleteProps"); }
  HRESULT AS_getChangedPropList(SPropTagArray**, SPropTagArray**) override { return probe.ran("getChangedPropList"); }
  HRESULT AS_clearChangedPropList(long, long, int) override { return probe.ran("clearChangedPropList"); }
  // Replacing this one also means that the row calling saveChanges stores nothing.
  HRESULT AS_saveChanges(ULONG) override { return probe.ran("saveChanges"); }
};

// The rows of the shared property entry points, to which a test appends its class's own.
template <class Probed>
std::vector<EntryPoint<Probed>> mapiPropsEntryPoints() {
  // The pointers are null and the numbers zero because the replaced implementations do not look at
  // them; against an object without the probe these calls would reach the real code with the same
  // empty arguments. Each name is spelled exactly as in the matching probe.ran call, so a rename
  // has to be made in both places.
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

// Adds the message entry points to the property ones, with the same single probe recording both.
// The using declaration is needed because the base class depends on the template parameter: the
// plain name probe would not be looked up there.
template <class Message>
class MessageHopProbe : public MapiPropsHopProbe<Message> {
 public:
  using MapiPropsHopProbe<Message>::probe;

 protected:
  HRESULT AS_getAttachmentTable(IDbTable**) override { return probe.ran("getAttachmentTable"); }
  HRESULT AS_getRecipientTable(IDbTable**) override { return probe.ran("getRecipientTable"); }
  HRESULT AS_openAttach(ULONG, ULONG, IDbAttach**) override { return probe.ran("openAttach"); }
  HRESULT AS_createAttach(GUID*, ULONG*, IDbAttach**) override { return probe.ran("createAttach"); }
  HRESULT AS_deleteAttach(ULONG) override { return probe.ran("deleteAttach"); }
  HRESULT AS_deleteAllAttachments() override { return probe.ran("deleteAllAttachments"); }
  HRESULT AS_addOrModifyRecipient(SRow*) override { return probe.ran("addOrModifyRecipient"); }
  HRESULT AS_modifyRecipients(ULONG, SRowSet*) override { return probe.ran("modifyRecipients"); }
  HRESULT AS_setSubmitFlags(ULONG, ULONG) override { return probe.ran("setSubmitFlags"); }
  HRESULT AS_setSyncProps(_SPropValueArray*, SPropProblemArray**) override { return probe.ran("setSyncProps"); }
  HRESULT AS_deleteSyncProps(SPropTagArray*, SPropProblemArray**) override { return probe.ran("deleteSyncProps"); }
  HRESULT AS_consolidateBodies() override { return probe.ran("consolidateBodies"); }
  // Keeps the message in place although its row calls deleteMe, so the rows after it still run on
  // the same object.
  HRESULT AS_deleteMe() override { return probe.ran("deleteMe"); }
  HRESULT AS_scheduleIndexing(int) override { return probe.ran("scheduleIndexing"); }
};

// Probed has to override both groups, normally by deriving from MessageHopProbe, since the shared
// rows are part of the result.
template <class Probed>
std::vector<EntryPoint<Probed>> messageEntryPoints() {
  // Takes the shared rows for the same Probed type, so both groups fit in one vector.
  auto table = mapiPropsEntryPoints<Probed>();
  // Appending keeps the shared rows in front: 16 of them, then these 14, which gives 30 before a
  // test adds its own.
  table.insert(table.end(), {
                                {"getAttachmentTable", [](Probed& m) { return m.getAttachmentTable(nullptr); }},
                                {"getRecipientTable", [](Probed& m) { return m.getRecipientTable(nullptr); }},
                                {"openAttach", [](Probed& m) { return m.openAttach(0, 0, nullptr); }},
                                {"createAttach", [](Probed& m) { return m.createAttach(nullptr, nullptr, nullptr); }},
                                {"deleteAttach", [](Probed& m) { return m.deleteAttach(0); }},
                                {"deleteAllAttachments", [](Probed& m) { return m.deleteAllAttachments(); }},
                                {"addOrModifyRecipient", [](Probed& m) { return m.addOrModifyRecipient(nullptr); }},
                                {"modifyRecipients", [](Probed& m) { return m.modifyRecipients(0, nullptr); }},
                                {"setSubmitFlags", [](Probed& m) { return m.setSubmitFlags(0, 0); }},
                                {"setSyncProps", [](Probed& m) { return m.setSyncProps(nullptr, nullptr); }},
                                {"deleteSyncProps", [](Probed& m) { return m.deleteSyncProps(nullptr, nullptr); }},
                                {"consolidateBodies", [](Probed& m) { return m.consolidateBodies(); }},
                                {"deleteMe", [](Probed& m) { return m.deleteMe(); }},
                                {"scheduleIndexing", [](Probed& m) { return m.scheduleIndexing(0); }},
                            });
  return table;
}

}  // namespace vesk::testing
