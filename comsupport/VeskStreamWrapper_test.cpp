#include "comsupport/VeskStreamWrapper.h"

#include <gtest/gtest.h>

#include "comsupport/testing/ConnectionKind.h"
#include "comsupport/testing/TestStream.h"
#include "platform/com/testing/TestInterfaces.h"
#include "platform/hresults.h"

namespace {

using vesk::testing::ConnectionKind;
using vesk::testing::connectionKind;

ULONG countOf(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

TEST(VeskStreamWrapper, GenericWrapperAnswersItsInterfaces) {
  const auto inner = comsupportTest::makeTestStream();
  ComPtr<IStream> wrapper;
  ASSERT_EQ(VeskGenericStreamWrapper::createWrapper(inner.get(), 0, wrapper.put()), S_OK);
  EXPECT_NE(static_cast<void*>(wrapper.get()), static_cast<void*>(inner.get()));
  EXPECT_EQ(countOf(wrapper.get()), 1u) << "the caller holds the only reference";

  struct Case {
    const IID& iid;
    HRESULT expected;
    bool streamFace;
  } cases[] = {
      {IID_IStream, S_OK, true},
      {IID_ISequentialStream, S_OK, true},
      {IID_IUnknown, S_OK, true},
      {IID_IImplVersion, S_OK, false},
      {IID_IMarshal, S_OK, false},
      {IID_IExternalConnection, S_OK, false},
      {vesk::testing::IID_IAlpha, E_NOINTERFACE, false},
  };
  for (const Case& c : cases) {
    void* face = reinterpret_cast<void*>(1);
    EXPECT_EQ(wrapper->QueryInterface(c.iid, &face), c.expected);
    if (FAILED(c.expected)) {
      EXPECT_EQ(face, nullptr);
      continue;
    }
    if (c.streamFace) EXPECT_EQ(face, static_cast<void*>(wrapper.get()));
    EXPECT_EQ(countOf(wrapper.get()), 2u);
    static_cast<IUnknown*>(face)->Release();
  }

  ComPtr<IImplVersion> version;
  ASSERT_EQ(wrapper.queryInterface(version), S_OK);
  ULONG value = 0;
  EXPECT_EQ(version->getVersion(&value), S_OK);
  EXPECT_EQ(value, 1u);

  ULONG written = 0;
  ASSERT_EQ(wrapper->Write("abc", 3, &written), S_OK);
  EXPECT_EQ(inner->data_, (std::vector<BYTE>{'a', 'b', 'c'}));
  inner->seekResult_ = STG_E_SEEKERROR;
  EXPECT_EQ(wrapper->Seek({}, STREAM_SEEK_SET, nullptr), STG_E_SEEKERROR);
  IStream* clone = nullptr;
  EXPECT_EQ(wrapper->Clone(&clone), E_NOTIMPL) << "the inner stream's failure";
  EXPECT_EQ(clone, nullptr);

  const ULONG innerReferences = inner->references();
  version.reset();
  wrapper.reset();
  EXPECT_EQ(inner->references(), innerReferences - 1);
}

TEST(VeskStreamWrapper, TrackingFlagChoosesTheConnectionKind) {
  const auto inner = comsupportTest::makeTestStream();
  struct Case {
    ULONG flag;
    ConnectionKind kind;
  } cases[] = {
      {0, ConnectionKind::DataObjects}, {1, ConnectionKind::ServerObjects}, {7, ConnectionKind::ServerObjects}};
  for (const Case& c : cases) {
    ComPtr<IStream> wrapper;
    ASSERT_EQ(VeskGenericStreamWrapper::createWrapper(inner.get(), c.flag, wrapper.put()), S_OK);
    EXPECT_EQ(connectionKind(wrapper.get()), c.kind) << c.flag;
  }
}

TEST(VeskStreamWrapper, NullStreamGivesEFail) {
  IStream* untouched = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(VeskGenericStreamWrapper::createWrapper(nullptr, 0, &untouched), E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<IStream*>(1));
}

}  // namespace
