/*
 * Checks that the wrappers around storages, streams and element enumerators wrap in turn what they
 * hand out, pass failures on and keep their maker alive. wrappedDocfile gives a test a real
 * compound file in memory, while FakeStorage stands beneath the wrapper where a test must choose
 * the stream or the error itself. connectionKind serves as the sign of a wrapper: it must report
 * DataObjects for what comes out of one. The last test writes through one wrapper and reads
 * through another, with a plain stream keeping the data in between.
 */
#include "comsupport/WrappersCommon.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "comsupport/ImplVersion.h"
#include "comsupport/StorageUtils.h"
#include "comsupport/testing/ConnectionKind.h"
#include "comsupport/testing/TestStream.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/storage/Docfile.h"
#include "platform/storage/MemoryLockBytes.h"

namespace {

using vesk::testing::ConnectionKind;
using vesk::testing::connectionKind;

// Compound files demand exclusive sharing for child streams and storages, so each create and open
// of a child below passes it.
constexpr DWORD kChildMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// A stream that says it is one of the server's own; its clones say so too.
class VersionedStream : public comsupportTest::TestStream, public IImplVersion {
 public:
  // Listing IImplVersion here makes QueryInterface answer it, and that answer is what gets the
  // stream refused by the storage wrapper below.
  static constexpr auto interfaceMap() {
    return std::array{comInterface<VersionedStream, IStream>(), comInterface<VersionedStream, IImplVersion>()};
  }
  HRESULT getVersion(ULONG* version) override {
    *version = 1;
    return S_OK;
  }
  // Gives a new stream that shares neither content nor position with this one, which is enough for
  // a test that only looks at how the clone is wrapped. The streams of makeTestStream answer
  // E_NOTIMPL to Clone and could not serve there.
  HRESULT Clone(IStream** out) override {
    return ComObject<VersionedStream>::createInstance(IID_IStream, reinterpret_cast<void**>(out));
  }
};

// A storage that hands out one given stream, or fails as told.
class FakeStorage : public ComObjectRoot, public IStorage {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<FakeStorage, IStorage>()}; }

  // Must be set before a create or open is to succeed, because handOut uses it without a null
  // check; with a failing result it is not touched.
  ComPtr<IStream> stream;
  HRESULT result = S_OK;

  // Reads the count through Release, which returns what is left: with 2 references held, AddRef
  // makes 3 and Release answers 2. The caller's own reference is included.
  ULONG references() {
    AddRef();
    return Release();
  }

  HRESULT CreateStream(const OLECHAR*, DWORD, DWORD, DWORD, IStream** out) override { return handOut(out); }
  HRESULT OpenStream(const OLECHAR*, void*, DWORD, DWORD, IStream** out) override { return handOut(out); }
  HRESULT CreateStorage(const OLECHAR*, DWORD, DWORD, DWORD, IStorage**) override { return E_NOTIMPL; }
  HRESULT OpenStorage(const OLECHAR*, IStorage*, DWORD, SNB, DWORD, IStorage**) override { return E_NOTIMPL; }
  HRESULT CopyTo(DWORD, const IID*, SNB, IStorage*) override { return E_NOTIMPL; }
  HRESULT MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return result; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG**) override { return E_NOTIMPL; }
  HRESULT DestroyElement(const OLECHAR*) override { return E_NOTIMPL; }
  HRESULT RenameElement(const OLECHAR*, const OLECHAR*) override { return E_NOTIMPL; }
  HRESULT SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) override {
    return E_NOTIMPL;
  }
  HRESULT SetClass(REFCLSID) override { return E_NOTIMPL; }
  HRESULT SetStateBits(DWORD, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }

 private:
  // Clears the out pointer before it can fail, so a caller never sees a stale one. On success the
  // caller receives a reference of its own, hence the AddRef on the raw pointer.
  HRESULT handOut(IStream** out) {
    *out = nullptr;
    if (FAILED(result)) return result;
    *out = stream.get();
    stream->AddRef();
    return S_OK;
  }
};

// Only the wrapper leaves this function; the local references to the docfile and its bytes end
// here, so the wrapper has to hold the storage it was given. The checks are EXPECT because gtest's
// ASSERT macros need a function that returns void.
ComPtr<IStorage> wrappedDocfile() {
  ComPtr<ILockBytes> bytes;
  EXPECT_EQ(createMemoryLockBytes({}, bytes.put()), S_OK);
  ComPtr<IStorage> root;
  EXPECT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), STGM_SIMPLE | STGM_CREATE | kChildMode, 0, root.put()), S_OK);
  ComPtr<IStorage> wrapper;
  EXPECT_EQ(StorageWrapper::create(root.get(), nullptr, wrapper.put()), S_OK);
  EXPECT_NE(wrapper.get(), root.get());
  return wrapper;
}

std::set<std::u16string> names(IEnumSTATSTG* enumerator) {
  std::set<std::u16string> out;
  STATSTG stat{};
  // Next answers S_FALSE at the end, which stops the loop and leaves the enumerator drained. Each
  // name arrives in task memory that the caller owns, so it is copied into the set before it is
  // freed.
  while (enumerator->Next(1, &stat, nullptr) == S_OK) {
    out.insert(stat.pwcsName);
    CoTaskMemFree(stat.pwcsName);
  }
  return out;
}

TEST(StorageWrappers, WrapWhatTheStorageHandsOut) {
  const ComPtr<IStorage> storage = wrappedDocfile();
  EXPECT_EQ(connectionKind(storage.get()), ConnectionKind::DataObjects);
  ComPtr<IMarshal> marshal;
  EXPECT_EQ(storage.queryInterface(marshal), S_OK);

  ComPtr<IStream> stream;
  ASSERT_EQ(storage->CreateStream(u"data", kChildMode, 0, 0, stream.put()), S_OK);
  EXPECT_EQ(connectionKind(stream.get()), ConnectionKind::DataObjects);
  ComPtr<ISequentialStream> sequential;
  ASSERT_EQ(stream.queryInterface(sequential), S_OK);
  // Both interfaces must share one address, so asking for the base interface yields the wrapper
  // itself and not the stream inside it.
  EXPECT_EQ(static_cast<void*>(sequential.get()), static_cast<void*>(stream.get()));
  ULONG count = 0;
  ASSERT_EQ(stream->Write("hello", 5, &count), S_OK);

  ComPtr<IStream> clone;
  ASSERT_EQ(stream->Clone(clone.put()), S_OK);
  EXPECT_EQ(connectionKind(clone.get()), ConnectionKind::DataObjects);
  // A clone starts at the original's position, here 5 after the write, so without this seek the
  // read would find nothing. The read then asks for 8 bytes and gets 5, and count cuts the text to
  // that length.
  ASSERT_EQ(clone->Seek({}, STREAM_SEEK_SET, nullptr), S_OK);
  char text[8] = {};
  ASSERT_EQ(clone->Read(text, sizeof text, &count), S_OK);
  EXPECT_EQ(std::string(text, count), "hello");

  ComPtr<IStorage> child;
  ASSERT_EQ(storage->CreateStorage(u"child", kChildMode, 0, 0, child.put()), S_OK);
  EXPECT_EQ(connectionKind(child.get()), ConnectionKind::DataObjects);
  ComPtr<IStream> missing;
  EXPECT_EQ(child->OpenStream(u"missing", nullptr, kChildMode, 0, missing.put()), STG_E_FILENOTFOUND);
  EXPECT_EQ(missing.get(), nullptr);

  ComPtr<IEnumSTATSTG> enumerator;
  ASSERT_EQ(storage->EnumElements(0, nullptr, 0, enumerator.put()), S_OK);
  EXPECT_EQ(connectionKind(enumerator.get()), ConnectionKind::DataObjects);
  // Cloned before names() drains the original: a clone takes over the current position, and one
  // made later would list nothing.
  ComPtr<IEnumSTATSTG> enumeratorClone;
  ASSERT_EQ(enumerator->Clone(enumeratorClone.put()), S_OK);
  EXPECT_EQ(connectionKind(enumeratorClone.get()), ConnectionKind::DataObjects);
  EXPECT_EQ(names(enumerator.get()), (std::set<std::u16string>{u"data", u"child"}));
  EXPECT_EQ(names(enumeratorClone.get()), (std::set<std::u16string>{u"data", u"child"}));

  // The wrappers of the children go first, so that none is still open when the element is
  // destroyed and the storage committed.
  child.reset();
  stream.reset();
  clone.reset();
  EXPECT_EQ(storage->DestroyElement(u"child"), S_OK);
  EXPECT_EQ(storage->Commit(STGC_DEFAULT), S_OK);
  STATSTG stat{};
  // STATFLAG_NONAME leaves the name out, so there is no task memory to free afterwards.
  ASSERT_EQ(storage->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STORAGE));
}

TEST(StorageWrappers, RefuseNullObjectsAndTheServersOwnStreams) {
  // The invalid address 1 shows that create clears the out pointer even when it refuses its
  // arguments. These are raw pointers because a ComPtr would try to release such a value.
  IStorage* storage = reinterpret_cast<IStorage*>(1);
  EXPECT_EQ(StorageWrapper::create(nullptr, nullptr, &storage), E_INVALIDARG);
  EXPECT_EQ(storage, nullptr);
  IStream* stream = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(StreamWrapper::create(nullptr, nullptr, &stream, true), E_INVALIDARG);
  EXPECT_EQ(stream, nullptr);
  IEnumSTATSTG* enumerator = reinterpret_cast<IEnumSTATSTG*>(1);
  EXPECT_EQ(EnumSTATSTGWraper::create(nullptr, nullptr, &enumerator), E_INVALIDARG);
  EXPECT_EQ(enumerator, nullptr);

  ComPtr<ComObject<FakeStorage>> fake;
  ASSERT_EQ(ComObject<FakeStorage>::create(fake), S_OK);
  ASSERT_EQ(ComObject<VersionedStream>::createInstance(IID_IStream, fake->stream.putVoid()), S_OK);
  ComPtr<IStorage> wrapper;
  ASSERT_EQ(StorageWrapper::create(fake.get(), nullptr, wrapper.put()), S_OK);
  ComPtr<IStream> opened;
  EXPECT_EQ(wrapper->OpenStream(u"s", nullptr, kChildMode, 0, opened.put()), VESK_E_EXISTS);
  EXPECT_EQ(wrapper->CreateStream(u"s", kChildMode, 0, 0, opened.put()), VESK_E_EXISTS);
  EXPECT_EQ(opened.get(), nullptr);

  // Asked to wrap always, and for every clone, the stream is wrapped whatever it answers.
  ASSERT_EQ(StreamWrapper::create(fake->stream.get(), nullptr, opened.put(), true), S_OK);
  ComPtr<IStream> clone;
  ASSERT_EQ(opened->Clone(clone.put()), S_OK);
  EXPECT_EQ(connectionKind(clone.get()), ConnectionKind::DataObjects);

  // From here the fake fails before it reaches its stream, so the storage's own code must come
  // back instead of VESK_E_EXISTS.
  fake->result = STG_E_ACCESSDENIED;
  EXPECT_EQ(wrapper->OpenStream(u"s", nullptr, kChildMode, 0, opened.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(wrapper->Commit(STGC_DEFAULT), STG_E_ACCESSDENIED);
}

TEST(StorageWrappers, WhatTheyHandOutKeepsTheirMakerAlive) {
  ComPtr<ComObject<FakeStorage>> fake;
  ASSERT_EQ(ComObject<FakeStorage>::create(fake), S_OK);
  fake->stream = ComPtr<IStream>(comsupportTest::makeTestStream().get());
  // The baseline for the counts below. If it is 1, it stays at 2 after the storage wrapper is let
  // go, because the stream wrapper still holds that wrapper, and returns to 1 with the stream. The
  // inner stream has no tie to the fake that could add to this.
  const ULONG alone = fake->references();

  ComPtr<IStorage> wrapper;
  ASSERT_EQ(StorageWrapper::create(fake.get(), nullptr, wrapper.put()), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(wrapper->OpenStream(u"s", nullptr, kChildMode, 0, stream.put()), S_OK);
  ComPtr<IStream> clone;
  ASSERT_EQ(stream->Clone(clone.put()), E_NOTIMPL) << "the wrapped stream's failure";
  wrapper.reset();
  EXPECT_EQ(fake->references(), alone + 1) << "the stream wrapper holds the storage wrapper";
  stream.reset();
  EXPECT_EQ(fake->references(), alone);
}

TEST(StorageWrappers, WrapAStorageKeptInAStream) {
  const auto data = comsupportTest::makeTestStream();
  {
    // The inner scope ends all use of the first storage before the second is opened on the same
    // stream; only data outlives it.
    ComPtr<IStorage> created;
    streamUtils::createIStorageOnIStream(data.get(), created.put());
    ComPtr<IStorage> storage;
    ASSERT_EQ(StorageWrapper::create(created.get(), nullptr, storage.put()), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream(u"contents", kChildMode, 0, 0, stream.put()), S_OK);
    ULONG count = 0;
    ASSERT_EQ(stream->Write("kept", 4, &count), S_OK);
    ASSERT_EQ(storage->Commit(STGC_DEFAULT), S_OK);
  }
  ComPtr<IStorage> opened;
  streamUtils::openIStorageOnIStream(data.get(), true, opened.put());
  ComPtr<IStorage> storage;
  ASSERT_EQ(StorageWrapper::create(opened.get(), nullptr, storage.put()), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(storage->OpenStream(u"contents", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put()), S_OK);
  char text[8] = {};
  ULONG count = 0;
  ASSERT_EQ(stream->Read(text, sizeof text, &count), S_OK);
  EXPECT_EQ(std::string(text, count), "kept");
}

}  // namespace
