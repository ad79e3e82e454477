/*
 * Checks the object layer of ComObject.h by what can be counted from outside: references,
 * destroyed objects, FinalRelease calls and module locks. COuter aggregates a CThing to exercise
 * shared identity, and CFailing fails its construction on demand. The counters are static, since
 * the objects are gone when they are read, so SetUp clears them; TearDown expects the module lock
 * count SetUp noted, which makes an object leaked by a test show up as a failure.
 */
#include "platform/com/ComObject.h"

#include <gtest/gtest.h>

#include "platform/com/testing/TestInterfaces.h"

namespace {

using vesk::testing::CThing;
using vesk::testing::destroyedThings;
using vesk::testing::IAlpha;
using vesk::testing::IBeta;
using vesk::testing::IID_CThing;
using vesk::testing::IID_IAlpha;
using vesk::testing::IID_IBeta;
using vesk::testing::IID_IGamma;

// Reads the count without changing it, as Release returns what is left. The caller must hold a
// reference, or the Release would destroy the object.
ULONG countOf(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Owns an aggregated CThing and answers IBeta through it.
class COuter : public ComObjectRoot, public IAlpha {
 public:
  // Both aggregate entries lead to the same inner object. An interface that the inner CThing has
  // but this map does not list stays out of reach from outside.
  static constexpr auto interfaceMap() {
    return std::array{comInterface<COuter, IAlpha>(), comAggregate<COuter>(IID_IBeta, &COuter::inner_),
                      comAggregate<COuter>(IID_IMarshal, &COuter::inner_)};
  }
  // The controlling IUnknown is already set by the constructor, so it can be passed on here. The 3
  // goes to CThing's constructor and comes back from beta as -3.
  HRESULT FinalConstruct() { return ComAggObject<CThing>::create(controllingUnknown(), inner_, 3); }
  // Lets the inner object go while the outer one is still whole and its count is pinned, so calls
  // the inner object makes on it meanwhile cannot delete it again.
  void FinalRelease() { inner_.reset(); }
  HRESULT alpha(int* out) override {
    *out = 100;
    return S_OK;
  }

 private:
  ComPtr<IUnknown> inner_;
};

// FinalConstruct fails with the code given to the constructor.
class CFailing : public ComObjectRoot, public IAlpha {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<CFailing, IAlpha>()}; }
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  explicit CFailing(HRESULT result = S_OK, bool throws = false) : result_(result), throws_(throws) {}
  ~CFailing() { ++destroyedThings; }
  HRESULT FinalConstruct() {
    // Not a std::bad_alloc, so runFinalConstruct turns it into E_FAIL; `result_` plays no part
    // then.
    if (throws_) throw std::runtime_error("final construct");
    return result_;
  }
  void FinalRelease() { ++finalReleases; }
  HRESULT alpha(int*) override { return E_NOTIMPL; }

  static inline int finalReleases = 0;

 private:
  HRESULT result_;
  bool throws_;
};

class ComObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    destroyedThings = 0;
    CFailing::finalReleases = 0;
    locksBefore_ = ComModule::lockCount();
  }
  // Runs after the test body's own pointers are gone, so any lock still counted belongs to an
  // object that was not destroyed.
  void TearDown() override { EXPECT_EQ(ComModule::lockCount(), locksBefore_); }

  LONG locksBefore_ = 0;
};

TEST_F(ComObjectTest, QueryInterfaceAnswersExactlyTheMap) {
  ComPtr<ComObject<CThing>> thing;
  ASSERT_EQ(ComObject<CThing>::create(thing), S_OK);
  EXPECT_EQ(countOf(thing->identity()), 1u);
  EXPECT_EQ(ComModule::lockCount(), locksBefore_ + 1);

  // IID_IUnknown is answered by the first map entry, so the cases expect this same pointer for it
  // and for IAlpha.
  IAlpha* const alphaFace = thing.get();
  struct Case {
    const IID& iid;
    HRESULT expected;
    void* pointer;
  };
  // A null pointer beside S_OK means that the address is not compared, because it belongs to the
  // inner marshaler.
  const Case cases[] = {
      {IID_IUnknown, S_OK, alphaFace},
      {IID_IAlpha, S_OK, alphaFace},
      {IID_IBeta, S_OK, static_cast<IBeta*>(thing.get())},
      {IID_CThing, S_OK, static_cast<CThing*>(thing.get())},
      {IID_IMarshal, S_OK, nullptr},  // the marshaler's own face
      {IID_IGamma, E_NOINTERFACE, nullptr},
      {IID_IClassFactory, E_NOINTERFACE, nullptr},
  };
  for (const Case& c : cases) {
    // Starts non-null to prove that a refused interface clears it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(thing->QueryInterface(c.iid, &out), c.expected);
    if (FAILED(c.expected)) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    if (c.pointer != nullptr) {
      EXPECT_EQ(out, c.pointer);
    }
    // One reference is held by `thing` and one by `out`. This also holds for IMarshal, whose face
    // counts on the outer object.
    EXPECT_EQ(countOf(thing->identity()), 2u) << "a success adds one reference on the object";
    static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(thing->QueryInterface(IID_IAlpha, nullptr), E_POINTER);
  EXPECT_EQ(countOf(thing->identity()), 1u);

  thing.reset();
  EXPECT_EQ(destroyedThings, 1);
}

TEST_F(ComObjectTest, AggregatedMarshalerCountsOnTheOuterObject) {
  ComPtr<IAlpha> alpha;
  ASSERT_EQ(ComObject<CThing>::createInstance(IID_IAlpha, alpha.putVoid()), S_OK);
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(alpha.queryInterface(marshal), S_OK);
  // The references are those of `alpha` and `marshal`; the marshaler's interface does not keep a
  // separate count.
  EXPECT_EQ(countOf(alpha.get()), 2u);

  ComPtr<IUnknown> viaMarshal;
  ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, viaMarshal.putVoid()), S_OK);
  ComPtr<IUnknown> viaAlpha;
  ASSERT_EQ(alpha->QueryInterface(IID_IUnknown, viaAlpha.putVoid()), S_OK);
  EXPECT_EQ(viaMarshal, viaAlpha) << "one identity";

  CLSID unmarshalClass{};
  // The free-threaded marshaler serves only contexts inside the process: MSHCTX_INPROC names its
  // class, while MSHCTX_LOCAL gets E_NOTIMPL.
  EXPECT_EQ(
      marshal->GetUnmarshalClass(IID_IAlpha, alpha.get(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &unmarshalClass),
      S_OK);
  EXPECT_EQ(unmarshalClass, CLSID_InProcFreeMarshaler);
  EXPECT_EQ(
      marshal->GetUnmarshalClass(IID_IAlpha, alpha.get(), MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL, &unmarshalClass),
      E_NOTIMPL);

  viaMarshal.reset();
  viaAlpha.reset();
  alpha.reset();
  EXPECT_EQ(destroyedThings, 0) << "the marshaler's interface still holds the object";
  marshal.reset();
  EXPECT_EQ(destroyedThings, 1);
}

TEST_F(ComObjectTest, AggregatedObjectSharesTheOuterIdentity) {
  ComPtr<IAlpha> outer;
  ASSERT_EQ(ComObject<COuter>::createInstance(IID_IAlpha, outer.putVoid()), S_OK);
  EXPECT_EQ(ComModule::lockCount(), locksBefore_ + 2) << "outer and inner objects each hold a module lock";

  ComPtr<IBeta> beta;
  ASSERT_EQ(outer.queryInterface(beta), S_OK);
  int value = 0;
  EXPECT_EQ(beta->beta(&value), S_OK);
  EXPECT_EQ(value, -3);
  EXPECT_EQ(countOf(outer.get()), 2u) << "the inner interface counts on the outer object";

  ComPtr<IUnknown> fromBeta;
  ComPtr<IUnknown> fromOuter;
  ASSERT_EQ(beta->QueryInterface(IID_IUnknown, fromBeta.putVoid()), S_OK);
  ASSERT_EQ(outer->QueryInterface(IID_IUnknown, fromOuter.putVoid()), S_OK);
  EXPECT_EQ(fromBeta, fromOuter);
  EXPECT_EQ(fromOuter.get(), static_cast<IUnknown*>(outer.get()));

  ComPtr<IAlpha> alphaFromBeta;
  // The contained object forwards QueryInterface to the outer one, whose own map answers IAlpha,
  // so the very same pointer returns.
  ASSERT_EQ(beta.queryInterface(alphaFromBeta), S_OK);
  EXPECT_EQ(alphaFromBeta, outer) << "the inner object answers the outer object's interfaces";
  ComPtr<IMarshal> marshal;
  EXPECT_EQ(beta.queryInterface(marshal), S_OK) << "the outer map passes IMarshal to the inner object";
  void* out = nullptr;
  // The inner CThing could answer this itself, but the question goes to COuter's map, which has no
  // such entry.
  EXPECT_EQ(beta->QueryInterface(IID_CThing, &out), E_NOINTERFACE) << "only what the outer map lists";

  fromBeta.reset();
  fromOuter.reset();
  alphaFromBeta.reset();
  marshal.reset();
  outer.reset();
  EXPECT_EQ(destroyedThings, 0) << "beta still holds the aggregate";
  // The last outside reference is the inner object's interface. Dropping it takes the outer count
  // to zero, and FinalRelease then destroys the inner CThing.
  beta.reset();
  EXPECT_EQ(destroyedThings, 1);
}

TEST_F(ComObjectTest, FailedCreationDestroysTheObjectOnce) {
  struct Case {
    HRESULT result;
    bool throws;
    HRESULT expected;
  };
  const Case cases[] = {
      {E_ACCESSDENIED, false, E_ACCESSDENIED},
      {E_OUTOFMEMORY, false, E_OUTOFMEMORY},
      {S_OK, true, E_FAIL},
  };
  for (const Case& c : cases) {
    destroyedThings = 0;
    CFailing::finalReleases = 0;
    void* out = reinterpret_cast<void*>(1);
    // The object starts with one protecting reference. The failed FinalConstruct makes
    // createInstance release it, 1 to 0, so the destructor runs FinalRelease once and ~CFailing
    // once.
    EXPECT_EQ(ComObject<CFailing>::createInstance(IID_IAlpha, &out, c.result, c.throws), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(destroyedThings, 1);
    EXPECT_EQ(CFailing::finalReleases, 1);
  }
  // A success that asks for an interface the object lacks destroys it as well.
  destroyedThings = 0;
  void* out = nullptr;
  EXPECT_EQ(ComObject<CFailing>::createInstance(IID_IBeta, &out, S_OK), E_NOINTERFACE);
  EXPECT_EQ(destroyedThings, 1);
  // The null pointer is refused before anything is constructed, so there is no object to destroy.
  EXPECT_EQ(ComObject<CFailing>::createInstance(IID_IAlpha, nullptr, S_OK), E_POINTER);
}

TEST_F(ComObjectTest, AggregationCreationRules) {
  ComPtr<IUnknown> inner;
  EXPECT_EQ(ComAggObject<CThing>::create(nullptr, inner), E_INVALIDARG);
  EXPECT_FALSE(inner);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(ComClassFactory<CFailing>::create(factory), S_OK);
  EXPECT_EQ(ComModule::lockCount(), locksBefore_) << "a class object holds no module lock";
  ComPtr<ComObject<CThing>> outer;
  ASSERT_EQ(ComObject<CThing>::create(outer), S_OK);
  void* out = reinterpret_cast<void*>(1);
  // Refused on two grounds: CFailing does not allow aggregation, and the asked interface is not
  // IUnknown.
  EXPECT_EQ(factory->CreateInstance(outer->identity(), IID_IAlpha, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // One lock is the outer CThing's and one is LockServer's; the factory adds none. The
  // LockServer(FALSE) below must match, or TearDown would find a lock left over.
  EXPECT_EQ(ComModule::lockCount(), locksBefore_ + 2);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
}

TEST_F(ComObjectTest, IdleHandlerRunsWhenTheLastLockGoes) {
  // The handler fires only at zero, so a lock held from elsewhere would keep it from running at
  // all.
  ASSERT_EQ(locksBefore_, 0);
  int idle = 0;
  ComModule::setIdleHandler([&] { ++idle; });
  {
    ComPtr<ComObject<CThing>> first;
    ComPtr<ComObject<CThing>> second;
    ASSERT_EQ(ComObject<CThing>::create(first), S_OK);
    ASSERT_EQ(ComObject<CThing>::create(second), S_OK);
    // Takes the count from 2 to 1, which is not idle. The closing brace drops `second`, 1 to 0,
    // and the handler runs on this thread before the next check.
    first.reset();
    EXPECT_EQ(idle, 0);
  }
  EXPECT_EQ(idle, 1);
  // The handler refers to the local `idle`, so it must be removed before the test returns; a later
  // test's last unlock would otherwise write to a dead variable.
  ComModule::setIdleHandler(nullptr);
}

}  // namespace
