/*
 * Checks the stream wrappers through their COM faces: which interfaces they answer, how many
 * references they hold, and that data, positions and failures pass through from the inner stream.
 * Generic wrappers are tested over a test stream whose fields can be inspected and set, data
 * wrappers over real streams from streamUtils. Out pointers preset to the value 1 serve as
 * sentinels that show whether a call wrote to them; they are compared but not dereferenced.
 */
#include "comsupport/VeskStreamWrapper.h"

#include <gtest/gtest.h>

#include "comsupport/DataStream.h"
#include "comsupport/StreamUtils.h"
#include "comsupport/testing/ConnectionKind.h"
#include "comsupport/testing/StreamTesting.h"
#include "comsupport/testing/TestStream.h"
#include "platform/com/testing/TestInterfaces.h"
#include "platform/hresults.h"

namespace {

using vesk::testing::ConnectionKind;
using vesk::testing::connectionKind;

// Reads the reference count from what Release returns; the AddRef before it leaves the count
// unchanged overall.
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

  // streamFace marks the interfaces that must come back at the very address of the wrapper's
  // IStream. The others only have to be answered, as they may sit at another address or in an
  // aggregated object.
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
    // Starts non-null so that the refused interface proves QueryInterface itself stored the null.
    void* face = reinterpret_cast<void*>(1);
    EXPECT_EQ(wrapper->QueryInterface(c.iid, &face), c.expected);
    if (FAILED(c.expected)) {
      EXPECT_EQ(face, nullptr);
      continue;
    }
    if (c.streamFace) {
      EXPECT_EQ(face, static_cast<void*>(wrapper.get()));
    }
    // One reference is the caller's, the other belongs to the face just obtained. This holds for
    // the marshaler and the external connection too, so a reference on an aggregated object must
    // count on the wrapper.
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
  // Plants a failure in the inner stream to see that the wrapper returns it unchanged.
  inner->seekResult_ = STG_E_SEEKERROR;
  EXPECT_EQ(wrapper->Seek({}, STREAM_SEEK_SET, nullptr), STG_E_SEEKERROR);
  IStream* clone = nullptr;
  EXPECT_EQ(wrapper->Clone(&clone), E_NOTIMPL) << "the inner stream's failure";
  EXPECT_EQ(clone, nullptr);

  // The version pointer also keeps the wrapper alive, so both must be reset before the wrapper
  // goes. The inner count then falls by exactly one, the single reference the wrapper held.
  const ULONG innerReferences = inner->references();
  version.reset();
  wrapper.reset();
  EXPECT_EQ(inner->references(), innerReferences - 1);
}

TEST(VeskStreamWrapper, TrackingFlagChoosesTheConnectionKind) {
  const auto inner = comsupportTest::makeTestStream();
  // The value 7 shows that any non-zero flag, not just 1, selects the server-object kind.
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

// The two createWrapper calls reach E_FAIL through the exception raised in the constructor, while
// createStreamWrapper returns it from its own null check.
TEST(VeskStreamWrapper, NullStreamGivesEFail) {
  IStream* untouched = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(VeskGenericStreamWrapper::createWrapper(nullptr, 0, &untouched), E_FAIL);
  EXPECT_EQ(VeskDataStreamWrapper::createWrapper(nullptr, 0, &untouched), E_FAIL);
  EXPECT_EQ(createStreamWrapper(nullptr, 0, &untouched), E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<IStream*>(1));
}

ComPtr<IStream> dataStream() {
  ComPtr<IStream> stream;
  EXPECT_EQ(streamUtils::createStream(0, stream.put(), false, false, false), S_OK);
  return stream;
}

// Returns null when the stream does not answer IStreamManager. EXPECT_EQ does not stop the
// function, so the check on manager keeps the failed case from calling through a null pointer.
ComPtr<IStreamData> storageOf(IUnknown* stream) {
  ComPtr<IStreamManager> manager;
  EXPECT_EQ(stream->QueryInterface(IID_IStreamManager, manager.putVoid()), S_OK);
  ComPtr<IStreamData> storage;
  if (manager) {
    EXPECT_EQ(manager->getStreamData(storage.put()), S_OK);
  }
  return storage;
}

ComPtr<IStream> wrapped(IStream* stream, ULONG flag = 0) {
  ComPtr<IStream> wrapper;
  EXPECT_EQ(createStreamWrapper(stream, flag, wrapper.put()), S_OK);
  return wrapper;
}

TEST(VeskStreamWrapper, StreamsWithAStorageKeepItReachable) {
  const ComPtr<IStream> inner = dataStream();
  const ComPtr<IStream> wrapper = wrapped(inner.get());
  const ComPtr<IStreamData> storage = storageOf(inner.get());
  EXPECT_EQ(storageOf(wrapper.get()), storage);
  // The first wrapper answers IStreamManager itself, so it is wrapped as a data stream again and
  // the request passes through two layers. The outer flag of 1 decides the connection kind,
  // whatever the inner wrapper used.
  const ComPtr<IStream> again = wrapped(wrapper.get(), 1);
  EXPECT_EQ(storageOf(again.get()), storage) << "a wrapper wrapped again reaches the same storage";
  EXPECT_EQ(connectionKind(again.get()), ConnectionKind::ServerObjects);

  ComPtr<IStreamManager> manager;
  EXPECT_EQ(wrapped(comsupportTest::makeTestStream().get()).queryInterface(manager), E_NOINTERFACE);
  EXPECT_EQ(manager.get(), nullptr);
}

TEST(VeskStreamWrapper, ClonesAreWrappedAlikeWithTheirOwnPosition) {
  for (const ULONG flag : {0u, 1u}) {
    // The unwrapped stream is a temporary that ends with this statement; from then on the
    // wrapper's reference keeps it alive.
    const ComPtr<IStream> wrapper = wrapped(dataStream().get(), flag);
    streamUtils::writeString(wrapper.get(), std::string("abcdef"));
    streamUtils::seek(wrapper.get(), 2, STREAM_SEEK_SET);
    ComPtr<IStream> clone;
    ASSERT_EQ(wrapper->Clone(clone.put()), S_OK);
    EXPECT_EQ(connectionKind(clone.get()), flag == 0 ? ConnectionKind::DataObjects : ConnectionKind::ServerObjects);
    EXPECT_EQ(storageOf(clone.get()), storageOf(wrapper.get()));
    // The clone starts at the original's position 2. Reading three bytes of "abcdef" from there
    // gives "cde" and moves only the clone, so the original must still report 2.
    EXPECT_EQ(streamUtils::longPos(clone.get()), 2u);
    char text[4] = {};
    ULONG read = 0;
    ASSERT_EQ(clone->Read(text, 3, &read), S_OK);
    EXPECT_EQ(std::string(text, read), "cde");
    EXPECT_EQ(streamUtils::longPos(wrapper.get()), 2u);
  }
}

TEST(VeskStreamWrapper, WrappedStreamsOfEachKind) {
  for (const ULONG kind : {0u, 1u, 2u}) {
    ComPtr<IStream> stream;
    ASSERT_EQ(createWrappedStream(kind, stream.put(), 0, true, false, false), S_OK) << kind;
    EXPECT_EQ(connectionKind(stream.get()), ConnectionKind::DataObjects);
    DWORD flags = 0;
    ASSERT_EQ(storageOf(stream.get())->getFlags(&flags), S_OK);
    // Only readOnly was passed as true, so the flags must equal this one bit exactly, with no
    // commit flag beside it.
    EXPECT_EQ(flags, STREAM_DATA_READONLY);
    ULONG written = 0;
    EXPECT_EQ(stream->Write("x", 1, &written), STG_E_ACCESSDENIED);
  }
  IStream* untouched = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(createWrappedStream(5, &untouched, 0, false, false, false), E_INVALIDARG);
  EXPECT_EQ(untouched, reinterpret_cast<IStream*>(1));
}

TEST(VeskStreamWrapper, TheLastReleaseCommitsACommitOnReleaseStream) {
  ComPtr<IStream> stream;
  ASSERT_EQ(createWrappedStream(2, stream.put(), 1, false, false, true), S_OK);
  const auto listener = vesk::testing::CRecordingListener::make();
  LONG cookie = 0;
  // This separate reference lets the content be read after the stream is gone. It also shows that
  // the commit follows from the stream's end, not from the storage's.
  const ComPtr<IStreamData> storage = storageOf(stream.get());
  ASSERT_EQ(storage->registerCallback(listener.get(), &cookie), S_OK);
  streamUtils::writeString(stream.get(), std::string("data"));
  EXPECT_EQ(listener->commits(), 0u);
  // Drops the wrapper's only reference, which in turn releases the inner stream; the commit count
  // must go from 0 to 1 here.
  stream.reset();
  EXPECT_EQ(listener->commits(), 1u);
  EXPECT_EQ(vesk::testing::contentOf(storage.get()), "data");
}

}  // namespace
