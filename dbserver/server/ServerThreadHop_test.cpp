// The thread-hop rule of the application server, the client connection and the
// synchronizator wrapper: every entry point runs its implementation once, on a program
// thread, and hands back its answer.

#include <gtest/gtest.h>

#include "comsupport/testing/ThreadHopProbe.h"
#include "dbserver/server/CAppConnection.h"
#include "dbserver/server/CAppServer.h"
#include "dbserver/server/CSynchronizatorWrapper.h"
#include "dbserver/server/testing/AppServerTesting.h"

namespace {

using vesk::testing::EntryPoint;
using vesk::testing::ThreadHopProbe;

// Stands in for the server behind the public methods: each override ignores its arguments and
// returns what the probe gives back, so a call that arrives here touches no configuration, store
// or log. What the class can observe is that a call arrived and under which name, not how its
// arguments were carried. The string in an override is the same as the name of its row in the
// test's table; keep the two identical when adding or renaming one.
class ProbedAppServer : public CAppServer {
 public:
  // Public because the test passes it to the check beside the object itself. It is a member, so it
  // lives as long as the object does and serves every row of the table, one call after another.
  ThreadHopProbe probe;

 protected:
  // The override keyword guards the whole scheme: if the base changes a parameter, the build
  // breaks here instead of leaving a look-alike method that is never called while the real
  // implementation runs.
  HRESULT AS_connect(_ServerConfiguration*, _ConnectionType, ULONG, IAppConnection**) override {
    return probe.ran("connect");
  }
  // Takes the same parameters as AS_connect, so the compiler would accept a public create that
  // forwarded to the wrong one. The distinct string is what tells the two apart.
  HRESULT AS_create(_ServerConfiguration*, _ConnectionType, ULONG, IAppConnection**) override {
    return probe.ran("create");
  }
  HRESULT AS_append(_ServerConfiguration*, _ConnectionType, IAppConnection**) override { return probe.ran("append"); }
  HRESULT AS_migrate(_ServerConfiguration*, const wchar_t*, ULONG, const wchar_t*) override {
    return probe.ran("migrate");
  }
  HRESULT AS_remove(const wchar_t*, ULONG, BOOL) override { return probe.ran("remove"); }
  // The int is the second argument here, after the configuration. The connection's method of the
  // same name takes no configuration, so the two rows differ in shape.
  HRESULT AS_getSynchronizator(_ServerConfiguration*, int, ISynchronizator**) override {
    return probe.ran("getSynchronizator");
  }
  // The HRESULT that comes in is plain input, and its row passes 0. The one that goes out is the
  // probe's answer and has nothing to do with it.
  HRESULT AS_getError(HRESULT, _DbError**) override { return probe.ran("getError"); }
  HRESULT AS_reinitializeConnectionPools() override { return probe.ran("reinitializeConnectionPools"); }
  HRESULT AS_setCleanupPeriod(ULONG) override { return probe.ran("setCleanupPeriod"); }
  HRESULT AS_resetNotificationSwitch() override { return probe.ran("resetNotificationSwitch"); }
  HRESULT AS_setClientProcessId(ULONG, ULONGLONG, BOOL) override { return probe.ran("setClientProcessId"); }
  HRESULT AS_getProcessId(ULONG*) override { return probe.ran("getProcessId"); }
  // The name getLog occurs in the three probed classes. That causes no mix-up, because each object
  // carries its own probe.
  HRESULT AS_getLog(ILog**) override { return probe.ran("getLog"); }
  HRESULT AS_profileIsSynchronized(const wchar_t*, ULONG, GUID*) override { return probe.ran("profileIsSynchronized"); }
  // The five compaction methods keep no state here, so their rows don't depend on one another:
  // compactNextStore answers the same whether or not beginCompaction came first.
  HRESULT AS_beginCompaction(_ServerConfiguration*, long*) override { return probe.ran("beginCompaction"); }
  HRESULT AS_compactNextStore(BSTR*) override { return probe.ran("compactNextStore"); }
  HRESULT AS_getCompactionProgress(long*, BSTR*) override { return probe.ran("getCompactionProgress"); }
  // Same signature as AS_endCompaction, reinitializeConnectionPools and resetNotificationSwitch:
  // no parameters at all. Again the string alone shows which of them was reached.
  HRESULT AS_cancelCompaction() override { return probe.ran("cancelCompaction"); }
  HRESULT AS_endCompaction() override { return probe.ran("endCompaction"); }
};

// Does for the client connection what ProbedAppServer does for the server: 40 overrides, each
// answering from the probe. An entry point added to the connection needs an override here, a row
// in the table and a higher count in the test. Without the override, its row would run the real
// implementation.
class ProbedAppConnection : public CAppConnection {
 public:
  ThreadHopProbe probe;

 protected:
  HRESULT AS_getConfiguration(_ServerConfiguration**) override { return probe.ran("getConfiguration"); }
  HRESULT AS_setConfiguration(_ServerConfiguration*, int) override { return probe.ran("setConfiguration"); }
  HRESULT AS_putCookie(const wchar_t*, int, int) override { return probe.ran("putCookie"); }
  HRESULT AS_getCookie(const wchar_t*, int*) override { return probe.ran("getCookie"); }
  // Both ids are pointers here, unlike in the store methods that follow, so the row passes null
  // for them and not GUID{}.
  HRESULT AS_createStore(GUID*, GUID*, _StoreTypes, const wchar_t*, ULONG, IDbMsgStore**) override {
    return probe.ran("createStore");
  }
  // Ids that are input come by value in this method and in the open methods below, so their rows
  // pass a zeroed GUID. Where a GUID pointer is asked for, the rows pass null.
  HRESULT AS_deleteStore(GUID) override { return probe.ran("deleteStore"); }
  HRESULT AS_openStore(GUID, ULONG, IDbMsgStore**) override { return probe.ran("openStore"); }
  HRESULT AS_openFolder(GUID, GUID, ULONG, IDbFolder**) override { return probe.ran("openFolder"); }
  HRESULT AS_openObject(GUID, GUID, ULONG, IDbMapiProps**) override { return probe.ran("openObject"); }
  HRESULT AS_getStores(ULONG, ULONG*, GUID**) override { return probe.ran("getStores"); }
  HRESULT AS_getNamedPropsManager(IDbNamedPropsManager**) override { return probe.ran("getNamedPropsManager"); }
  HRESULT AS_getLastError(long, _DbError**) override { return probe.ran("getLastError"); }
  HRESULT AS_getDatabaseManager(IDatabaseManager**) override { return probe.ran("getDatabaseManager"); }
  HRESULT AS_getNotificationEngine(IDbNotificationEngine**) override { return probe.ran("getNotificationEngine"); }
  HRESULT AS_getLog(ILog**) override { return probe.ran("getLog"); }
  // There is no out parameter, so the HRESULT is the one channel for the answer. The hop therefore
  // has to hand back the exact code and not merely success or failure. The same holds for
  // AS_isFirstCall.
  HRESULT AS_isSoftConnection() override { return probe.ran("isSoftConnection"); }
  // The interface is qualified with SyncEngine here but not in ProbedAppServer. An override must
  // repeat the base's exact parameter types, so leave the qualifier in step with the base
  // declaration.
  HRESULT AS_getSynchronizator(int, SyncEngine::ISynchronizator**) override { return probe.ran("getSynchronizator"); }
  HRESULT AS_getSyncUI(IUnknown**) override { return probe.ran("getSyncUI"); }
  HRESULT AS_getIdOfMailbox(const wchar_t*, GUID*) override { return probe.ran("getIdOfMailbox"); }
  HRESULT AS_getNameOfMailbox(GUID, BSTR*) override { return probe.ran("getNameOfMailbox"); }
  // Shares the signature (GUID, GUID*) with AS_getOnlyStoreWithProviderId and
  // AS_getCalendarFolderId. A public method wired to the wrong one of the three would still
  // compile, and would show up here as a wrong name.
  HRESULT AS_getProviderIdOfStore(GUID, GUID*) override { return probe.ran("getProviderIdOfStore"); }
  HRESULT AS_getOnlyStoreWithProviderId(GUID, GUID*) override { return probe.ran("getOnlyStoreWithProviderId"); }
  HRESULT AS_limitStores(_StoreLimitType, GUID, _SPropValueArray*) override { return probe.ran("limitStores"); }
  HRESULT AS_registerMessageSending(ULONG*) override { return probe.ran("registerMessageSending"); }
  HRESULT AS_unregisterMessageSending(ULONG) override { return probe.ran("unregisterMessageSending"); }
  HRESULT AS_isActualMessageSending(ULONG, ULONG*) override { return probe.ran("isActualMessageSending"); }
  HRESULT AS_getProfileType(_ProfileType*) override { return probe.ran("getProfileType"); }
  // Three of the four pointers are typed differently from one another or serve as separate
  // outputs, yet none is written here. A caller that read them after this call would find them
  // unchanged.
  HRESULT AS_objectIdFromSourceKey(ULONG, BYTE*, GUID*, GUID*, _ObjectType*) override {
    return probe.ran("objectIdFromSourceKey");
  }
  HRESULT AS_savePostponedRequest(GUID, SBinary*, SBinary*, ULONG) override {
    return probe.ran("savePostponedRequest");
  }
  // The result is an SBinaryArray that the override never allocates, so the test has nothing to
  // free afterwards. This goes for the other methods with a double pointer as well.
  HRESULT AS_findPostponedRequests(GUID, SBinary*, SBinaryArray**) override {
    return probe.ran("findPostponedRequests");
  }
  HRESULT AS_fallenPostponedMessages(GUID, ULONG, SBinaryArray**) override {
    return probe.ran("fallenPostponedMessages");
  }
  HRESULT AS_removePostponedMessage(GUID, SBinary*) override { return probe.ran("removePostponedMessage"); }
  HRESULT AS_findGlobalObjectId(GUID, SBinary*, ULONG*) override { return probe.ran("findGlobalObjectId"); }
  HRESULT AS_getCalendarFolderId(GUID, GUID*) override { return probe.ran("getCalendarFolderId"); }
  HRESULT AS_addPerformanceCount(long) override { return probe.ran("addPerformanceCount"); }
  // Pairs with AS_resetFirstCall, which has the same single GUID parameter. No memory of earlier
  // calls is kept here, so the answer doesn't change after a reset.
  HRESULT AS_isFirstCall(GUID) override { return probe.ran("isFirstCall"); }
  HRESULT AS_resetFirstCall(GUID) override { return probe.ran("resetFirstCall"); }
  HRESULT AS_getVisibleObjectProperty(GUID, GUID, _ObjectType, SPropTagArray*, _SPropValueArray**) override {
    return probe.ran("getVisibleObjectProperty");
  }
  HRESULT AS_setStoreFlag(GUID, _DbStoreFlags) override { return probe.ran("setStoreFlag"); }
  HRESULT AS_rebuildIndex() override { return probe.ran("rebuildIndex"); }
};

// The probed form of the wrapper, with 29 overrides. Many of its methods share a signature, so the
// names given to the probe matter more here than in the other two classes. It has no override for
// stop, which the test's name sets apart from the rest.
class ProbedWrapper : public CSynchronizatorWrapper {
 public:
  ThreadHopProbe probe;

 protected:
  // The six action methods take no parameters and return an HRESULT, so any two of them could be
  // swapped in the wrapper without a compile error. A call to actionA that reached AS_actionB
  // would report "actionB".
  HRESULT AS_actionA() override { return probe.ran("actionA"); }
  HRESULT AS_actionB() override { return probe.ran("actionB"); }
  HRESULT AS_setConfiguration(_ServerConfiguration*, int) override { return probe.ran("setConfiguration"); }
  HRESULT AS_actionC() override { return probe.ran("actionC"); }
  HRESULT AS_actionD() override { return probe.ran("actionD"); }
  HRESULT AS_getConnectionInfo(_ConnectionInfo**) override { return probe.ran("getConnectionInfo"); }
  // Differs from AS_queueObjectRequest by the trailing int alone. They report separate names, so a
  // public method that dropped the int and forwarded to the shorter one would be noticed.
  HRESULT AS_queueObjectRequestEx(GUID, GUID, _SynchronizatorCallFlags, _QueueRequestPriority, int) override {
    return probe.ran("queueObjectRequestEx");
  }
  HRESULT AS_queueObjectRequest(GUID, GUID, _SynchronizatorCallFlags, _QueueRequestPriority) override {
    return probe.ran("queueObjectRequest");
  }
  // The invoke reason sits between the call flags and the priority. These are separate types, so
  // an argument out of order is caught by the compiler as long as the parameters are scoped or
  // unscoped enums of their own.
  HRESULT AS_queueObjectInvoke(GUID, GUID, _SynchronizatorCallFlags, _InvokeReason, _QueueRequestPriority) override {
    return probe.ran("queueObjectInvoke");
  }
  HRESULT AS_queueIdRequest(GUID, _SynchronizatorCallFlags, _QueueRequestPriority) override {
    return probe.ran("queueIdRequest");
  }
  // Identical in signature to AS_queueRequestB; the string is all that distinguishes them.
  HRESULT AS_queueRequestA(_SynchronizatorCallFlags, _QueueRequestPriority) override {
    return probe.ran("queueRequestA");
  }
  HRESULT AS_queueRequestB(_SynchronizatorCallFlags, _QueueRequestPriority) override {
    return probe.ran("queueRequestB");
  }
  HRESULT AS_submitStream(IStream*, wchar_t*, wchar_t*, ULONG) override { return probe.ran("submitStream"); }
  HRESULT AS_queueNumberedRequest(ULONG, _QueueRequestPriority) override { return probe.ran("queueNumberedRequest"); }
  // The getter takes a double pointer and the setter a single one. Null converts to both, so the
  // rows look alike and differ in the method they name.
  HRESULT AS_getSharingList(_SynchronizatorCallFlags, _SharingList**) override { return probe.ran("getSharingList"); }
  HRESULT AS_setSharingList(_SynchronizatorCallFlags, _SharingList*) override { return probe.ran("setSharingList"); }
  HRESULT AS_getServerInfo(_SynchronizatorCallFlags, const wchar_t*, ULONG, ULONG, _ServerInfo**) override {
    return probe.ran("getServerInfo");
  }
  HRESULT AS_setFlagValues(_SynchronizatorCallFlags, int, int, int) override { return probe.ran("setFlagValues"); }
  HRESULT AS_applyFlags(_SynchronizatorCallFlags) override { return probe.ran("applyFlags"); }
  HRESULT AS_getLastError(long, _DbError**) override { return probe.ran("getLastError"); }
  HRESULT AS_getLog(ILog**) override { return probe.ran("getLog"); }
  HRESULT AS_attachObject(IUnknown*, GUID) override { return probe.ran("attachObject"); }
  HRESULT AS_actionE() override { return probe.ran("actionE"); }
  HRESULT AS_queryIdsForText(const wchar_t*, ULONG, GUID*, _HResultArray**) override {
    return probe.ran("queryIdsForText");
  }
  HRESULT AS_setFlagNumber(_SynchronizatorCallFlags, ULONG, int) override { return probe.ran("setFlagNumber"); }
  HRESULT AS_passText(const wchar_t*) override { return probe.ran("passText"); }
  HRESULT AS_actionF() override { return probe.ran("actionF"); }
  // Of its seven parameters only the ULONG is not a pointer. The row passes null, null, 0 and then
  // four nulls.
  HRESULT AS_exchangeStrings(const wchar_t*, const char*, ULONG, const char**, ULONG*, char***, ULONG**) override {
    return probe.ran("exchangeStrings");
  }
  // Eight parameters, with the ULONG in second place and not third as in AS_exchangeStrings. The
  // row passes null, 0 and then six nulls.
  HRESULT AS_exchangeStringsEx(const wchar_t*, ULONG, const char**, ULONG*, ULONG*, ULONG**, char***,
                               ULONG**) override {
    return probe.ran("exchangeStringsEx");
  }
};

// Adds nothing to the base fixture; it gives these tests a suite name of their own. GoogleTest
// builds a fresh fixture for each TEST_F, so the three tests share no fixture object.
class ServerThreadHopTest : public vesk::testing::AppServerFixture {};

// Calls the public methods through CAppServer&, as a client of the class would. Virtual dispatch
// then leads from there to the protected overrides of ProbedAppServer, which the test could not
// call directly.
TEST_F(ServerThreadHopTest, EveryEntryPointOfTheApplicationServerHops) {
  ComPtr<ComObject<ProbedAppServer>> object;
  // ASSERT_EQ leaves the test at once on a failure, so the object is not dereferenced below when
  // it could not be created.
  ASSERT_EQ(ComObject<ProbedAppServer>::create(object), S_OK);
  // One row per override: the name, then a lambda that makes the call. The empty braces give zero
  // for numbers and enums, and the pointers are null. An entry point must therefore pass its
  // arguments on unread, since following a null pointer before the override is reached would break
  // the test.
  const std::vector<EntryPoint<CAppServer>> table = {
      {"connect", [](CAppServer& o) { return o.connect(nullptr, _ConnectionType{}, ULONG{}, nullptr); }},
      {"create", [](CAppServer& o) { return o.create(nullptr, _ConnectionType{}, ULONG{}, nullptr); }},
      {"append", [](CAppServer& o) { return o.append(nullptr, _ConnectionType{}, nullptr); }},
      {"migrate", [](CAppServer& o) { return o.migrate(nullptr, nullptr, ULONG{}, nullptr); }},
      {"remove", [](CAppServer& o) { return o.remove(nullptr, ULONG{}, BOOL{}); }},
      {"getSynchronizator", [](CAppServer& o) { return o.getSynchronizator(nullptr, int{}, nullptr); }},
      {"getError", [](CAppServer& o) { return o.getError(HRESULT{}, nullptr); }},
      {"reinitializeConnectionPools", [](CAppServer& o) { return o.reinitializeConnectionPools(); }},
      {"setCleanupPeriod", [](CAppServer& o) { return o.setCleanupPeriod(ULONG{}); }},
      {"resetNotificationSwitch", [](CAppServer& o) { return o.resetNotificationSwitch(); }},
      {"setClientProcessId", [](CAppServer& o) { return o.setClientProcessId(ULONG{}, ULONGLONG{}, BOOL{}); }},
      {"getProcessId", [](CAppServer& o) { return o.getProcessId(nullptr); }},
      {"getLog", [](CAppServer& o) { return o.getLog(nullptr); }},
      {"profileIsSynchronized", [](CAppServer& o) { return o.profileIsSynchronized(nullptr, ULONG{}, nullptr); }},
      {"beginCompaction", [](CAppServer& o) { return o.beginCompaction(nullptr, nullptr); }},
      {"compactNextStore", [](CAppServer& o) { return o.compactNextStore(nullptr); }},
      {"getCompactionProgress", [](CAppServer& o) { return o.getCompactionProgress(nullptr, nullptr); }},
      {"cancelCompaction", [](CAppServer& o) { return o.cancelCompaction(); }},
      {"endCompaction", [](CAppServer& o) { return o.endCompaction(); }},
  };
  // Equal to the number of overrides in ProbedAppServer. Losing a row gives 18 and stops the test
  // before any entry point is called, so a shorter table can't pass unnoticed. Change the number
  // together with the rows.
  ASSERT_EQ(table.size(), 19u);
  // The class is named explicitly because the object's own type is ComObject<ProbedAppServer>,
  // while the rows are typed for CAppServer.
  vesk::testing::expectEveryEntryPointHops<CAppServer>(*object, object->probe, table);
}

// Follows the same steps as the application server's test: create the object, build the table,
// check its size, run it.
TEST_F(ServerThreadHopTest, EveryEntryPointOfTheClientConnectionHops) {
  ComPtr<ComObject<ProbedAppConnection>> object;
  ASSERT_EQ(ComObject<ProbedAppConnection>::create(object), S_OK);
  // The openObject row is the exception: it casts to IAppConnection& first, so the name is looked
  // up in that interface and not in CAppConnection. The call is still virtual and is expected to
  // end in AS_openObject. Keep the cast when editing the row.
  const std::vector<EntryPoint<CAppConnection>> table = {
      {"getConfiguration", [](CAppConnection& o) { return o.getConfiguration(nullptr); }},
      {"setConfiguration", [](CAppConnection& o) { return o.setConfiguration(nullptr, int{}); }},
      {"putCookie", [](CAppConnection& o) { return o.putCookie(nullptr, int{}, int{}); }},
      {"getCookie", [](CAppConnection& o) { return o.getCookie(nullptr, nullptr); }},
      {"createStore",
       [](CAppConnection& o) { return o.createStore(nullptr, nullptr, _StoreTypes{}, nullptr, ULONG{}, nullptr); }},
      {"deleteStore", [](CAppConnection& o) { return o.deleteStore(GUID{}); }},
      {"openStore", [](CAppConnection& o) { return o.openStore(GUID{}, ULONG{}, nullptr); }},
      {"openFolder", [](CAppConnection& o) { return o.openFolder(GUID{}, GUID{}, ULONG{}, nullptr); }},
      {"openObject",
       [](CAppConnection& o) { return static_cast<IAppConnection&>(o).openObject(GUID{}, GUID{}, ULONG{}, nullptr); }},
      {"getStores", [](CAppConnection& o) { return o.getStores(ULONG{}, nullptr, nullptr); }},
      {"getNamedPropsManager", [](CAppConnection& o) { return o.getNamedPropsManager(nullptr); }},
      {"getLastError", [](CAppConnection& o) { return o.getLastError(long{}, nullptr); }},
      {"getDatabaseManager", [](CAppConnection& o) { return o.getDatabaseManager(nullptr); }},
      {"getNotificationEngine", [](CAppConnection& o) { return o.getNotificationEngine(nullptr); }},
      {"getLog", [](CAppConnection& o) { return o.getLog(nullptr); }},
      {"isSoftConnection", [](CAppConnection& o) { return o.isSoftConnection(); }},
      {"getSynchronizator", [](CAppConnection& o) { return o.getSynchronizator(int{}, nullptr); }},
      {"getSyncUI", [](CAppConnection& o) { return o.getSyncUI(nullptr); }},
      {"getIdOfMailbox", [](CAppConnection& o) { return o.getIdOfMailbox(nullptr, nullptr); }},
      {"getNameOfMailbox", [](CAppConnection& o) { return o.getNameOfMailbox(GUID{}, nullptr); }},
      {"getProviderIdOfStore", [](CAppConnection& o) { return o.getProviderIdOfStore(GUID{}, nullptr); }},
      {"getOnlyStoreWithProviderId", [](CAppConnection& o) { return o.getOnlyStoreWithProviderId(GUID{}, nullptr); }},
      {"limitStores", [](CAppConnection& o) { return o.limitStores(_StoreLimitType{}, GUID{}, nullptr); }},
      {"registerMessageSending", [](CAppConnection& o) { return o.registerMessageSending(nullptr); }},
      {"unregisterMessageSending", [](CAppConnection& o) { return o.unregisterMessageSending(ULONG{}); }},
      {"isActualMessageSending", [](CAppConnection& o) { return o.isActualMessageSending(ULONG{}, nullptr); }},
      {"getProfileType", [](CAppConnection& o) { return o.getProfileType(nullptr); }},
      {"objectIdFromSourceKey",
       [](CAppConnection& o) { return o.objectIdFromSourceKey(ULONG{}, nullptr, nullptr, nullptr, nullptr); }},
      {"savePostponedRequest",
       [](CAppConnection& o) { return o.savePostponedRequest(GUID{}, nullptr, nullptr, ULONG{}); }},
      {"findPostponedRequests", [](CAppConnection& o) { return o.findPostponedRequests(GUID{}, nullptr, nullptr); }},
      {"fallenPostponedMessages",
       [](CAppConnection& o) { return o.fallenPostponedMessages(GUID{}, ULONG{}, nullptr); }},
      {"removePostponedMessage", [](CAppConnection& o) { return o.removePostponedMessage(GUID{}, nullptr); }},
      {"findGlobalObjectId", [](CAppConnection& o) { return o.findGlobalObjectId(GUID{}, nullptr, nullptr); }},
      {"getCalendarFolderId", [](CAppConnection& o) { return o.getCalendarFolderId(GUID{}, nullptr); }},
      {"addPerformanceCount", [](CAppConnection& o) { return o.addPerformanceCount(long{}); }},
      {"isFirstCall", [](CAppConnection& o) { return o.isFirstCall(GUID{}); }},
      {"resetFirstCall", [](CAppConnection& o) { return o.resetFirstCall(GUID{}); }},
      {"getVisibleObjectProperty",
       [](CAppConnection& o) { return o.getVisibleObjectProperty(GUID{}, GUID{}, _ObjectType{}, nullptr, nullptr); }},
      {"setStoreFlag", [](CAppConnection& o) { return o.setStoreFlag(GUID{}, _DbStoreFlags{}); }},
      {"rebuildIndex", [](CAppConnection& o) { return o.rebuildIndex(); }},
  };
  // Matches the 40 overrides of ProbedAppConnection. The check counts rows and doesn't compare
  // names, so replacing one row by a copy of another would still give 40.
  ASSERT_EQ(table.size(), 40u);
  vesk::testing::expectEveryEntryPointHops<CAppConnection>(*object, object->probe, table);
}

// The same check for the wrapper, with stop left out as the name says: the table has no row for
// it. Don't add one just to complete the list.
TEST_F(ServerThreadHopTest, EveryEntryPointOfTheSynchronizatorWrapperButStopHops) {
  ComPtr<ComObject<ProbedWrapper>> object;
  ASSERT_EQ(ComObject<ProbedWrapper>::create(object), S_OK);
  // The rows stand in the order of the overrides in ProbedWrapper, which makes it easy to compare
  // the two lists by eye when one of them changes.
  const std::vector<EntryPoint<CSynchronizatorWrapper>> table = {
      {"actionA", [](CSynchronizatorWrapper& o) { return o.actionA(); }},
      {"actionB", [](CSynchronizatorWrapper& o) { return o.actionB(); }},
      {"setConfiguration", [](CSynchronizatorWrapper& o) { return o.setConfiguration(nullptr, int{}); }},
      {"actionC", [](CSynchronizatorWrapper& o) { return o.actionC(); }},
      {"actionD", [](CSynchronizatorWrapper& o) { return o.actionD(); }},
      {"getConnectionInfo", [](CSynchronizatorWrapper& o) { return o.getConnectionInfo(nullptr); }},
      {"queueObjectRequestEx",
       [](CSynchronizatorWrapper& o) {
         return o.queueObjectRequestEx(GUID{}, GUID{}, _SynchronizatorCallFlags{}, _QueueRequestPriority{}, int{});
       }},
      {"queueObjectRequest",
       [](CSynchronizatorWrapper& o) {
         return o.queueObjectRequest(GUID{}, GUID{}, _SynchronizatorCallFlags{}, _QueueRequestPriority{});
       }},
      {"queueObjectInvoke",
       [](CSynchronizatorWrapper& o) {
         return o.queueObjectInvoke(GUID{}, GUID{}, _SynchronizatorCallFlags{}, _InvokeReason{},
                                    _QueueRequestPriority{});
       }},
      {"queueIdRequest",
       [](CSynchronizatorWrapper& o) {
         return o.queueIdRequest(GUID{}, _SynchronizatorCallFlags{}, _QueueRequestPriority{});
       }},
      {"queueRequestA",
       [](CSynchronizatorWrapper& o) { return o.queueRequestA(_SynchronizatorCallFlags{}, _QueueRequestPriority{}); }},
      {"queueRequestB",
       [](CSynchronizatorWrapper& o) { return o.queueRequestB(_SynchronizatorCallFlags{}, _QueueRequestPriority{}); }},
      {"submitStream", [](CSynchronizatorWrapper& o) { return o.submitStream(nullptr, nullptr, nullptr, ULONG{}); }},
      {"queueNumberedRequest",
       [](CSynchronizatorWrapper& o) { return o.queueNumberedRequest(ULONG{}, _QueueRequestPriority{}); }},
      {"getSharingList",
       [](CSynchronizatorWrapper& o) { return o.getSharingList(_SynchronizatorCallFlags{}, nullptr); }},
      {"setSharingList",
       [](CSynchronizatorWrapper& o) { return o.setSharingList(_SynchronizatorCallFlags{}, nullptr); }},
      {"getServerInfo",
       [](CSynchronizatorWrapper& o) {
         return o.getServerInfo(_SynchronizatorCallFlags{}, nullptr, ULONG{}, ULONG{}, nullptr);
       }},
      {"setFlagValues",
       [](CSynchronizatorWrapper& o) { return o.setFlagValues(_SynchronizatorCallFlags{}, int{}, int{}, int{}); }},
      {"applyFlags", [](CSynchronizatorWrapper& o) { return o.applyFlags(_SynchronizatorCallFlags{}); }},
      {"getLastError", [](CSynchronizatorWrapper& o) { return o.getLastError(long{}, nullptr); }},
      {"getLog", [](CSynchronizatorWrapper& o) { return o.getLog(nullptr); }},
      {"attachObject", [](CSynchronizatorWrapper& o) { return o.attachObject(nullptr, GUID{}); }},
      {"actionE", [](CSynchronizatorWrapper& o) { return o.actionE(); }},
      {"queryIdsForText",
       [](CSynchronizatorWrapper& o) { return o.queryIdsForText(nullptr, ULONG{}, nullptr, nullptr); }},
      {"setFlagNumber",
       [](CSynchronizatorWrapper& o) { return o.setFlagNumber(_SynchronizatorCallFlags{}, ULONG{}, int{}); }},
      {"passText", [](CSynchronizatorWrapper& o) { return o.passText(nullptr); }},
      {"actionF", [](CSynchronizatorWrapper& o) { return o.actionF(); }},
      {"exchangeStrings",
       [](CSynchronizatorWrapper& o) {
         return o.exchangeStrings(nullptr, nullptr, ULONG{}, nullptr, nullptr, nullptr, nullptr);
       }},
      {"exchangeStringsEx",
       [](CSynchronizatorWrapper& o) {
         return o.exchangeStringsEx(nullptr, ULONG{}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  // Matches the 29 overrides of ProbedWrapper; stop is not counted.
  ASSERT_EQ(table.size(), 29u);
  vesk::testing::expectEveryEntryPointHops<CSynchronizatorWrapper>(*object, object->probe, table);
}

}  // namespace
