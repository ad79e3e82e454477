/*
 * Checks the COM object template on two sample classes, one built on a single stream interface and
 * one joining two separately written implementations. Both aggregate the free-threaded marshaler
 * while they are constructed, so a query can be answered by the inner object or by an own entry.
 * The tests read the reference count through the object's interface pointers and watch a shared
 * destruction counter, which is reset before each test, to see when the last reference deletes the
 * object.
 */
#include "comsupport/IUnknownImpl.h"

#include <gtest/gtest.h>

#include "platform/com/Stream.h"
#include "platform/com/testing/TestInterfaces.h"

namespace {

using iui_::Aggreg;
using iui_::QI;
using iui_::Virtual;
using vesk::testing::IAlpha;
using vesk::testing::IBeta;
using vesk::testing::IID_IAlpha;
using vesk::testing::IID_IBeta;
using vesk::testing::IID_IGamma;

int destroyed = 0;

// Release returns the count left, so a count of 1 goes to 2 and back and 1 is returned. The caller
// must hold a reference, or the Release here would delete the object.
ULONG countOf(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// A stream object whose methods are never called here.
class TestStream final : public IUnknownImpl<IStream, QI<ISequentialStream>, Aggreg<IMarshal>> {
 public:
  // Making the marshaler takes and drops a reference on this object. The count already stands at
  // 1, so it goes to 2 and back and never reaches 0 during construction.
  TestStream() { aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE("TestStream::TestStream")); }
  ~TestStream() override {
    // The aggregate map holds only a bare pointer; this field owns the reference. Joined leaves
    // the same release to the field's destructor.
    marshaler_.reset();
    ++destroyed;
  }

  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ComPtr<IUnknown> marshaler_;
};

// Separately written implementations of two interfaces, joined by the template.
class AlphaImpl : public virtual IAlpha {
 public:
  HRESULT alpha(int* out) override {
    *out = 1;
    return S_OK;
  }
};
class BetaImpl : public virtual IBeta {
 public:
  HRESULT beta(int* out) override {
    *out = 2;
    return S_OK;
  }
};
// Virtual inheritance gives the template and AlphaImpl one shared IAlpha, so alpha() fills the
// template's slot too. With plain bases there would be two, and the template's would stay
// abstract.
class Joined final : public IUnknownImpl<Virtual<IAlpha>, Virtual<IBeta>, Aggreg<IMarshal>>,
                     public AlphaImpl,
                     public BetaImpl {
 public:
  // The marshaler is entered for IBeta as well, which it refuses: the own entry answers.
  Joined() {
    aggregateFreeThreadedMarshaler(marshaler_, VESK_HERE("Joined::Joined"));
    // Must follow the creation of the marshaler: a null entry is passed over in the lookup, so no
    // refusal would take place.
    enterAggregate(IID_IBeta, marshaler_.get());
  }
  ~Joined() override { ++destroyed; }

 private:
  ComPtr<IUnknown> marshaler_;
};

class IUnknownImplTest : public ::testing::Test {
 protected:
  void SetUp() override { destroyed = 0; }
};

TEST_F(IUnknownImplTest, AnswersItsEntriesInOrder) {
  auto* stream = new TestStream;
  IStream* const streamFace = stream;
  EXPECT_EQ(countOf(streamFace), 1u) << "the creator's reference";

  struct Case {
    const IID& iid;
    HRESULT expected;
    void* pointer;
  };
  const Case cases[] = {
      {IID_IStream, S_OK, streamFace},      {IID_ISequentialStream, S_OK, static_cast<ISequentialStream*>(streamFace)},
      {IID_IUnknown, S_OK, streamFace},     {IID_IMarshal, S_OK, nullptr},
      {IID_IAlpha, E_NOINTERFACE, nullptr}, {IID_IGamma, E_NOINTERFACE, nullptr},
  };
  for (const Case& c : cases) {
    // Starts non-null so that a failed query is seen to write null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(streamFace->QueryInterface(c.iid, &out), c.expected);
    if (FAILED(c.expected)) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    if (c.pointer != nullptr) {
      EXPECT_EQ(out, c.pointer);
    } else {
      EXPECT_NE(out, static_cast<void*>(streamFace)) << "the marshaler's own face";
    }
    EXPECT_EQ(countOf(streamFace), 2u) << "every answer counts on the object";
    static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(streamFace->QueryInterface(IID_IStream, nullptr), E_POINTER);
  EXPECT_EQ(countOf(streamFace), 1u);
  EXPECT_EQ(streamFace->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(IUnknownImplTest, DeletedWhenTheLastPointerGoesAggregatedOnesIncluded) {
  IStream* stream = new TestStream;
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(stream->QueryInterface(IID_IMarshal, marshal.putVoid()), S_OK);
  ComPtr<ISequentialStream> sequential;
  ASSERT_EQ(stream->QueryInterface(IID_ISequentialStream, sequential.putVoid()), S_OK);
  // Three references are held here; this leaves 2, and resetting sequential leaves 1, held through
  // the marshaler's face.
  stream->Release();
  sequential.reset();
  EXPECT_EQ(destroyed, 0);
  ComPtr<IUnknown> identity;
  ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, identity.putVoid()), S_OK);
  EXPECT_EQ(identity.get(), static_cast<IUnknown*>(stream)) << "the marshaler answers for its outer object";
  identity.reset();
  marshal.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(IUnknownImplTest, VirtualEntriesTakeMethodsFromTheirImplementations) {
  auto* joined = new Joined;
  IAlpha* const alpha = joined;
  ComPtr<IBeta> beta;
  ASSERT_EQ(alpha->QueryInterface(IID_IBeta, beta.putVoid()), S_OK);
  EXPECT_EQ(beta.get(), static_cast<IBeta*>(joined)) << "a refusing inner object leaves the own entry to answer";
  int a = 0;
  int b = 0;
  EXPECT_EQ(alpha->alpha(&a), S_OK);
  EXPECT_EQ(beta->beta(&b), S_OK);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  ComPtr<IUnknown> fromBeta;
  ASSERT_EQ(beta->QueryInterface(IID_IUnknown, fromBeta.putVoid()), S_OK);
  EXPECT_EQ(fromBeta.get(), static_cast<IUnknown*>(alpha)) << "the first entry is the identity";
  fromBeta.reset();
  beta.reset();
  // The creator's reference is the last one, as beta and fromBeta have given theirs back.
  EXPECT_EQ(alpha->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
