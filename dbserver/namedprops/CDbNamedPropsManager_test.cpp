// The named-property manager aggregated in a test connection: one mapping and one last
// error per profile, the thread hop, the connection, and the tags of the definitions.

#include "dbserver/namedprops/CDbNamedPropsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "common/DbError.h"
#include "common/HResultException.h"
#include "comsupport/IUnknownImpl.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/NameIdArrays.h"
#include "dbserver/db/PresetNamedProps.h"
#include "dbserver/namedprops/DbNamedPropTags.h"
#include "dbserver/namedprops/NamedPropDefinitions.h"
#include "dbserver/namedprops/testing/NamedPropsTesting.h"
#include "platform/hresults.h"
#include "platform/kernel/ThreadId.h"
#include "platform/testing/Watchdog.h"
#include "platform/threads/Thread.h"

namespace {

using namespace vesk::testing;
using TagHolder = MapiBufferHolder<SPropTagArray>;

const GUID kSet = {0x00000011, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

VESK_DEFINE_IID(IID_ITestConnection, 0x5C0F7A10, 0x1B2E, 0x4C3D, 0x8E, 0x4F, 0x50, 0x61, 0x72, 0x83, 0x94, 0xA5);

// The connection's face in these tests; it hands out its manager as the client
// connection does.
struct ITestConnection : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_ITestConnection; }
  virtual HRESULT getNamedPropsManager(IDbNamedPropsManager** out) = 0;

 protected:
  // Protected and not virtual, so nobody can delete a connection through this interface; its
  // lifetime is governed by Release alone.
  ~ITestConnection() = default;
};

// A client connection of a profile: the outer object of its manager.
class TestConnection final : public IUnknownImpl<ITestConnection, iui_::Aggreg<IDbNamedPropsManager>>,
                             public NamedPropsManagerConnection {
 public:
  using CacheSource = std::function<boost::shared_ptr<NamedPropsManagerCache>()>;

  // attach takes over the reference the new object starts with instead of adding one. With setUp
  // false the manager is aggregated but never told its connection, which is the state the failure
  // test needs.
  static ComPtr<TestConnection> create(CacheSource cache, bool setUp = true) {
    return ComPtr<TestConnection>::attach(new TestConnection(std::move(cache), setUp));
  }

  HRESULT getNamedPropsManager(IDbNamedPropsManager** out) override {
    return QueryInterface(IID_IDbNamedPropsManager, reinterpret_cast<void**>(out));
  }
  // Called from inside the manager's hop, so the two recorded values describe the thread the
  // forwarded call runs on. They are stored before cache_() is called, so they are set even when
  // the source raises.
  boost::shared_ptr<NamedPropsManagerCache> getNamedPropsCache() override {
    cacheThread = GetCurrentThreadId();
    onSystemThread = threadLocalStorageHelper().isMyThread();
    return cache_();
  }
  // The pointer handed out is really an ITestConnection under another type. A caller must cast it
  // back before using it, as the getConnection test does.
  HRESULT queryAppConnection(IAppConnection** out) override {
    // This connection stands for the client connection's IAppConnection.
    return QueryInterface(IID_ITestConnection, reinterpret_cast<void**>(out));
  }

  // The returned pointer counts on the connection, the outer object, so holding the manager alone
  // keeps the connection alive. That is why connect()->manager() can be written on a temporary.
  ComPtr<IDbNamedPropsManager> manager() {
    ComPtr<IDbNamedPropsManager> manager;
    EXPECT_EQ(getNamedPropsManager(manager.put()), S_OK);
    return manager;
  }
  // Not counted: the pointer is valid only as long as the connection is.
  CDbNamedPropsManager* implementation() const noexcept { return implementation_; }

  std::atomic<DWORD> cacheThread{0};
  std::atomic<bool> onSystemThread{false};

 private:
  TestConnection(CacheSource cache, bool setUp) : cache_(std::move(cache)) {
    static constexpr ErrorLocation where{"TestConnection", __LINE__, "TestConnection::TestConnection"};
    const ComPtr<IUnknown> controlling = controllingUnknown(where);
    // The order matters: the inner object has to exist before it can be entered in the aggregate,
    // and the class identity is asked of inner_ itself, whose QueryInterface answers for the
    // manager rather than for the outer object.
    EXPECT_EQ(CDbNamedPropsManager::create(controlling.get(), inner_), S_OK);
    enterAggregate(IID_IDbNamedPropsManager, inner_.get());
    EXPECT_EQ(inner_->QueryInterface(IID_CDbNamedPropsManager, reinterpret_cast<void**>(&implementation_)), S_OK);
    // The class identity counts on this object, as every face of the manager does.
    implementation_->Release();
    if (setUp) {
      EXPECT_EQ(implementation_->setAppConnection(this), S_OK);
    }
  }

  CacheSource cache_;
  ComPtr<IUnknown> inner_;
  CDbNamedPropsManager* implementation_ = nullptr;
};

std::wstring lastErrorOf(IDbNamedPropsManager& manager, HRESULT hr) {
  _DbError* error = nullptr;
  EXPECT_EQ(manager.getLastError(hr, &error), S_OK);
  // A missing error record is told apart from a record without a message, which gives an empty
  // text. The message is copied before the record is freed.
  if (error == nullptr) return L"<none>";
  std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : L"";
  freeDbError(error);
  return text;
}

// A program thread that runs one piece of work.
class WorkThread final : public Thread {
 public:
  explicit WorkThread(std::function<void()> work) : Thread(false, "WorkThread"), work_(std::move(work)) {}
  // shutDown is called here rather than left to the base destructor, because work_ and the execute
  // override are already gone by the time that one runs.
  ~WorkThread() override { shutDown(); }

 protected:
  void execute() override { work_(); }

 private:
  std::function<void()> work_;
};

// Gives each test its own database owner and one cache, which the connections from connect() share
// as those of a single profile would. The cache is created with a pointer to owner, so owner is
// declared first and destroyed last. The connections' cache source captures the fixture, so they
// must not be used after it.
class NamedPropsManagerTest : public ::testing::Test {
 protected:
  NamedPropsManagerTest() : cache(NamedPropsManagerCache::create(&owner)) {}

  ComPtr<TestConnection> connect(bool setUp = true) {
    return TestConnection::create([this] { return cache; }, setUp);
  }
  ULONG resolve(IDbNamedPropsManager& manager, NameArray& names, BOOL create) {
    TagHolder tags(MapiAlloc::taskMemoryFunctions().freeBuffer);
    // SUCCEEDED also lets through success codes other than S_OK, such as a warning that some name
    // has no identifier. The result is the first tag, or 0 when no array came back.
    EXPECT_TRUE(SUCCEEDED(manager.getIdsFromNames(names.get(), create, tags.out())));
    return tags ? tags->aulPropTag[0] : 0;
  }
  void insertPresets() {
    auto transaction = owner.transaction();
    cache->insertPresetNamedProps(*transaction, -1);
    transaction->commit();
  }

  TestNamedPropsOwner owner;
  boost::shared_ptr<NamedPropsManagerCache> cache;
};

TEST_F(NamedPropsManagerTest, TheManagersOfAProfileShareOneMappingAndOneLastError) {
  const auto first = connect();
  const auto second = connect();
  const auto one = first->manager();
  const auto two = second->manager();
  ComPtr<IUnknown> identity;
  ASSERT_EQ(one->QueryInterface(IID_IUnknown, identity.putVoid()), S_OK);
  // COM identity requires the same IUnknown pointer whichever interface is asked. The cast goes by
  // way of ITestConnection to choose one definite IUnknown base of the connection.
  EXPECT_EQ(identity.get(), static_cast<IUnknown*>(static_cast<ITestConnection*>(first.get())))
      << "the manager's identity is its connection's";

  NameArray names;
  names.name(kSet, u"shared");
  // A tag holds the identifier in its high 16 bits and the type in its low 16. 0x80000000 is
  // therefore identifier 0x8000, the first one for named properties, with type 0, unspecified.
  EXPECT_EQ(resolve(*one, names, TRUE), 0x80000000u);
  // Taken after the first lookup, which had to create the mapping. An unchanged count after the
  // second manager's lookup shows that it was answered from the shared cache.
  const int connections = owner.connections;
  EXPECT_EQ(resolve(*two, names, FALSE), 0x80000000u);
  EXPECT_EQ(owner.connections, connections) << "resolved without the database";

  SPropTagArray empty{0, {0}};
  _MAPINAMEID_ARRAY* found = nullptr;
  // The failure is provoked through one manager and its text read through the other, which works
  // only if the last error belongs to the shared cache.
  EXPECT_EQ(one->getNamesFromIds(&empty, TRUE, TRUE, &found), E_INVALIDARG);
  EXPECT_NE(lastErrorOf(*two, E_INVALIDARG).find(L"Empty PropTagArray passed as argument"), std::wstring::npos);
}

TEST_F(NamedPropsManagerTest, CallsRunOnTheSystemsOwnThreads) {
  const Watchdog watchdog("manager thread hop");
  const auto connection = connect();
  const auto manager = connection->manager();
  NameArray names;
  names.name(kSet, u"hop");
  EXPECT_EQ(resolve(*manager, names, TRUE), 0x80000000u);
  // The test's own thread is not one of the system's, so the call has to move to another thread.
  EXPECT_NE(connection->cacheThread.load(), GetCurrentThreadId());
  EXPECT_TRUE(connection->onSystemThread.load()) << "hopped to a calling thread";

  DWORD systemThread = 0;
  ULONG tag = 0;
  {
    // The same call made from a Thread object needs no hop and should stay where it is.
    WorkThread thread([&] {
      systemThread = GetCurrentThreadId();
      tag = resolve(*manager, names, FALSE);
    });
    ASSERT_TRUE(thread.run());
    // systemThread and tag are plain variables written by the other thread, so they may be read
    // only after this wait.
    thread.waitFor();
  }
  EXPECT_EQ(tag, 0x80000000u);
  EXPECT_EQ(connection->cacheThread.load(), systemThread) << "inline on a thread of the system's own";
}

TEST_F(NamedPropsManagerTest, GetConnectionGivesTheOwningConnectionWithOneReference) {
  const auto connection = connect();
  const auto manager = connection->manager();
  IAppConnection* app = nullptr;
  ASSERT_EQ(manager->getConnection(&app), S_OK);
  auto* given = reinterpret_cast<ITestConnection*>(app);
  EXPECT_EQ(given, static_cast<ITestConnection*>(connection.get()));
  // AddRef returns the count after adding, so subtracting one gives the count before the probe.
  // With a count of 3, AddRef gives 4 and withGiven is 3; the two releases drop the probe and the
  // given reference, leaving 2, which the last check finds as 3 - 1.
  const ULONG withGiven = given->AddRef() - 1;
  given->Release();
  given->Release();
  EXPECT_EQ(connection->AddRef() - 1, withGiven - 1);
  connection->Release();
}

TEST_F(NamedPropsManagerTest, ABoolIsTrueWhenNotZero) {
  const auto manager = connect()->manager();
  NameArray names;
  names.name(kSet, u"s").lid(kSet, 9);
  TagHolder created(MapiAlloc::taskMemoryFunctions().freeBuffer);
  // 7 and, below, 2 are neither TRUE nor 0, so a comparison with TRUE would take them for false.
  // With strings switched off, only the numeric name 9 of the two created ones may come back.
  ASSERT_EQ(manager->getIdsFromNames(names.get(), 7, created.out()), S_OK);
  TagHolder tags(MapiAlloc::taskMemoryFunctions().freeBuffer);
  NameIdArrayHolder found;
  GUID set = kSet;
  ASSERT_EQ(manager->getAllNames(&set, 2, 0, tags.out(), found.out()), S_OK);
  ASSERT_EQ(tags->cValues, 1u);
  EXPECT_EQ(found->names[0]->ulKind, static_cast<ULONG>(MNID_ID));
  EXPECT_EQ(found->names[0]->Kind.lID, 9);
}

TEST_F(NamedPropsManagerTest, AManagerWithoutItsConnectionOrCacheAnswersTheFailure) {
  const auto unset = connect(false);
  EXPECT_EQ(unset->implementation()->setAppConnection(nullptr), E_INVALIDARG);
  const auto manager = unset->manager();
  NameArray names;
  names.name(kSet, u"x");
  SPropTagArray* tags = nullptr;
  // Two separate checks give the same code: getCache refuses the null connection here, while
  // AS_getConnection tests it itself below.
  EXPECT_EQ(manager->getIdsFromNames(names.get(), TRUE, &tags), E_INVALIDARG);
  IAppConnection* app = nullptr;
  EXPECT_EQ(manager->getConnection(&app), E_INVALIDARG);

  const auto refusing = TestConnection::create(
      []() -> boost::shared_ptr<NamedPropsManagerCache> { VESK_HERE("test").raise(MAPI_E_NOT_FOUND); });
  // The HRESULT raised by the cache source passes unchanged through withCache, and the output
  // pointer stays null.
  EXPECT_EQ(refusing->manager()->getIdsFromNames(names.get(), TRUE, &tags), MAPI_E_NOT_FOUND);
  EXPECT_EQ(tags, nullptr);
}

TEST_F(NamedPropsManagerTest, DefinitionsGetTheirProfilesIdentifierWithTheirType) {
  const auto connection = connect();
  const auto manager = connection->manager();
  // Identifier 0x8000 joined with the binary type 0x0102. Asking through the connection gives the
  // same tag, and the next new name gets 0x8001 with its own type, 0x101F, multiple Unicode
  // strings.
  EXPECT_EQ(DbNamedPropTags::getPropertyTag(NamedPropDefinitions::searchCriteria, manager.get()), 0x80000102u);
  EXPECT_EQ(DbNamedPropTags::getPropertyTag(NamedPropDefinitions::searchCriteria, connection.get()), 0x80000102u);
  EXPECT_EQ(DbNamedPropTags::getPropertyTag(NamedPropDefinitions::aliasesAccounts, connection.get()), 0x8001101Fu);

  // Gives the HRESULT a piece of work raises, or S_OK when it raises nothing, so a missing
  // exception shows up as a failed comparison.
  const auto raised = [](const std::function<void()>& work) {
    try {
      work();
    } catch (const HResultException& error) {
      return error.getHResult();
    }
    return S_OK;
  };
  EXPECT_EQ(raised([] { DbNamedPropTags::getPropertyTag(NamedPropDefinitions::isSpam, nullptr); }), E_INVALIDARG);
  EXPECT_EQ(raised([] {
              // The typed null sends the call by way of a connection, so that path's null check is
              // tested as well as the manager's.
              DbNamedPropTags::getPropertyTag(NamedPropDefinitions::isSpam, static_cast<TestConnection*>(nullptr));
            }),
            E_INVALIDARG);
  const auto refusing = TestConnection::create(
      []() -> boost::shared_ptr<NamedPropsManagerCache> { VESK_HERE("test").raise(MAPI_E_NOT_FOUND); });
  EXPECT_EQ(raised([&] { DbNamedPropTags::getPropertyTag(NamedPropDefinitions::isSpam, refusing.get()); }),
            MAPI_E_NOT_FOUND);
  {
    SqlSession session(owner.path(), "");
    // Moves the sequence to the end of the 16-bit range. The lookup after it uses modtime, a name
    // not yet resolved in this test, because a name already mapped would need no new identifier.
    session.exec("alter sequence GEN_NAMED_PROPERTY_ID restart with 65535");
    session.commit();
  }
  EXPECT_EQ(raised([&] { DbNamedPropTags::getPropertyTag(NamedPropDefinitions::modtime, manager.get()); }),
            E_INVALIDARG)
      << "no identifier left: PT_ERROR";
}

TEST_F(NamedPropsManagerTest, EveryDefinitionResolvesAndThePresetOnesToTheirFixedIdentifiers) {
  insertPresets();
  const auto manager = connect()->manager();
  // The presets have fixed identifiers: 0xAF17000B is identifier 0xAF17 with the Boolean type
  // 0x000B.
  EXPECT_EQ(DbNamedPropTags::getPropertyTag(NamedPropDefinitions::isSpam, manager.get()), 0xAF17000Bu);
  EXPECT_EQ(DbNamedPropTags::getPropertyTag(NamedPropDefinitions::attachDataObj, manager.get()), 0xAF1B0102u);
  EXPECT_EQ(DbNamedPropTags::getPropertyTag(NamedPropDefinitions::archiveSourceSupportMask, manager.get()),
            0xAF240003u);
  EXPECT_EQ(DbNamedPropTags::getPropertyTag(NamedPropDefinitions::originalCalendarId, manager.get()), 0xAF2C0102u);

  ASSERT_EQ(NamedPropDefinitions::all().size(), 93u);
  std::set<ULONG> ids;
  for (const MapiNameData* definition : NamedPropDefinitions::all()) {
    const ULONG tag = DbNamedPropTags::getPropertyTag(*definition, manager.get());
    EXPECT_EQ(tag & 0xFFFF, definition->propType) << utf::wideToUtf8(definition->name);
    // Only the identifier half goes into the set, so two definitions that shared an identifier
    // would make it smaller than 93 even if their types differed.
    ids.insert(tag >> 16);
  }
  EXPECT_EQ(ids.size(), 93u) << "\"Content-Class\" and \"content-class\" among them are two";
  // Names that differ only in case must be kept as separate properties; comparing the high halves
  // leaves the types out of it.
  EXPECT_NE(DbNamedPropTags::getPropertyTag(NamedPropDefinitions::contentClass, manager.get()) >> 16,
            DbNamedPropTags::getPropertyTag(NamedPropDefinitions::contentClassLowerCase, manager.get()) >> 16);
}

}  // namespace
