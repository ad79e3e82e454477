/*
 * Checks that a storage written into a stream can be opened again from that stream, with the
 * expected modes, contents and reference counts. The first test creates, reopens read-only and
 * then reopens for writing on one stream, so its steps depend on their order. The second covers
 * content that is no compound file and a null stream.
 */
#include "comsupport/StorageUtils.h"

#include <gtest/gtest.h>

#include "common/HResultException.h"
#include "comsupport/testing/TestStream.h"
#include "platform/hresults.h"

namespace {

constexpr DWORD kChildMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

std::vector<BYTE> numbered(size_t size) {
  std::vector<BYTE> out(size);
  // Mixing in the number of the 512-byte block makes neighbouring blocks differ: byte 0 is 0 but
  // byte 512 is 1, so swapped sectors would show.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<BYTE>(i ^ (i >> 9));
  return out;
}

std::vector<BYTE> readStream(IStorage* storage, const OLECHAR* name) {
  ComPtr<IStream> stream;
  EXPECT_EQ(storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put()), S_OK);
  // Larger than the streams the tests write, so one Read fetches everything and got tells the true
  // length.
  std::vector<BYTE> out(100000);
  ULONG got = 0;
  if (stream) {
    EXPECT_EQ(stream->Read(out.data(), static_cast<ULONG>(out.size()), &got), S_OK);
  }
  out.resize(got);
  return out;
}

TEST(StorageUtils, StorageCreatedOnAStreamIsReopenedFromIt) {
  auto stream = comsupportTest::makeTestStream();
  const ULONG references = stream->references();
  // Above the format's usual 4096-byte limit for small streams, so the data is kept in regular
  // sectors.
  const std::vector<BYTE> big = numbered(20000);
  {
    ComPtr<IStorage> storage;
    streamUtils::createIStorageOnIStream(stream.get(), storage.put());
    STATSTG stat{};
    ASSERT_EQ(storage->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.grfMode, 0x08001012u);
    ComPtr<IStorage> sub;
    ASSERT_EQ(storage->CreateStorage(u"Object", kChildMode, 0, 0, sub.put()), S_OK);
    ComPtr<IStream> contents;
    ASSERT_EQ(sub->CreateStream(u"CONTENTS", kChildMode, 0, 0, contents.put()), S_OK);
    ASSERT_EQ(contents->Write(big.data(), static_cast<ULONG>(big.size()), nullptr), S_OK);
    ASSERT_EQ(storage->Commit(STGC_DEFAULT), S_OK);
    EXPECT_GE(stream->commits_.load(), 1);
  }
  // The lock bytes went with the storage.
  EXPECT_EQ(stream->references(), references);

  ComPtr<IStorage> readOnly;
  streamUtils::openIStorageOnIStream(stream.get(), true, readOnly.put());
  STATSTG stat{};
  ASSERT_EQ(readOnly->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.grfMode, 0x08000010u);
  ComPtr<IStorage> sub;
  ASSERT_EQ(readOnly->OpenStorage(u"Object", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put()), S_OK);
  EXPECT_EQ(readStream(sub.get(), u"CONTENTS"), big);
  ComPtr<IStream> refused;
  EXPECT_EQ(readOnly->CreateStream(u"more", kChildMode, 0, 0, refused.put()), STG_E_ACCESSDENIED);
  // The substorage and its parent were opened exclusively, so both are released before the stream
  // is opened for writing.
  sub.reset();
  readOnly.reset();

  ComPtr<IStorage> writable;
  streamUtils::openIStorageOnIStream(stream.get(), false, writable.put());
  ASSERT_EQ(writable->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.grfMode, 0x08000012u);
  EXPECT_EQ(writable->DestroyElement(u"Object"), S_OK);
}

TEST(StorageUtils, StreamWithoutACompoundFileIsRefused) {
  // The pattern begins 0, 1, 2, which is not the compound-file signature.
  auto stream = comsupportTest::makeTestStream(numbered(3000));
  ComPtr<IStorage> storage;
  try {
    streamUtils::openIStorageOnIStream(stream.get(), true, storage.put());
    FAIL() << "not raised";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), STG_E_FILEALREADYEXISTS);
    EXPECT_NE(std::wstring(e.message()).find(L"streamUtils::openIStorageOnIStream"), std::wstring::npos);
  }
  // A failed open must leave the caller's pointer empty.
  EXPECT_EQ(storage.get(), nullptr);
  EXPECT_THROW(streamUtils::createIStorageOnIStream(nullptr, storage.put()), HResultException);
}

}  // namespace
