/*
 * Tests streams through the public storage interfaces, on a compound file held in memory. The
 * fixture creates the file and one empty stream in it; each test then works on that stream, on
 * clones of it or on further streams of the same root. Expected content is built beside the calls
 * in plain byte vectors and compared with what is read back. The last test commits and opens the
 * bytes again, so it also covers what reaches the file.
 */
#include "platform/storage/StreamObject.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/TaskMemory.h"
#include "platform/storage/Docfile.h"
#include "platform/storage/testing/StorageTestHelpers.h"

namespace {

using namespace storageTest;

// Returns the new position, or 0 after a refused seek, since Seek then leaves the zeroed result
// alone. A move of 0 from STREAM_SEEK_CUR just asks for the position.
ULONGLONG seek(IStream* stream, LONGLONG move, DWORD origin, HRESULT expected = S_OK) {
  LARGE_INTEGER distance{};
  distance.QuadPart = move;
  ULARGE_INTEGER position{};
  EXPECT_EQ(stream->Seek(distance, origin, &position), expected);
  return position.QuadPart;
}

class StreamObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes_.get(), kCreateMode, 0, root_.put()), S_OK);
    ASSERT_EQ(root_->CreateStream(u"s", kChildMode, 0, 0, stream_.put()), S_OK);
  }
  // Reads through a clone, so the position of stream_ is the same before and after and a test can
  // call this between its steps.
  Bytes contents() {
    ComPtr<IStream> clone;
    EXPECT_EQ(stream_->Clone(clone.put()), S_OK);
    seek(clone.get(), 0, STREAM_SEEK_SET);
    return readAll(clone.get());
  }

  // Members are destroyed in reverse order: the stream is released first, then the root, then the
  // bytes under them.
  ComPtr<ILockBytes> bytes_ = memoryBytes();
  ComPtr<IStorage> root_;
  ComPtr<IStream> stream_;
};

TEST_F(StreamObjectTest, SeekReadWriteAndSize) {
  const Bytes data = pattern(5000, 1);
  ASSERT_EQ(stream_->Write(data.data(), 5000, nullptr), S_OK);
  // 5000 - 100 = 4900, then 4900 + 50 = 4950, which leaves 50 bytes for a read that asks for 100.
  EXPECT_EQ(seek(stream_.get(), -100, STREAM_SEEK_END), 4900u);
  EXPECT_EQ(seek(stream_.get(), 50, STREAM_SEEK_CUR), 4950u);
  BYTE buffer[100];
  ULONG got = 0;
  ASSERT_EQ(stream_->Read(buffer, sizeof buffer, &got), S_OK);
  EXPECT_EQ(got, 50u);
  EXPECT_TRUE(std::equal(buffer, buffer + 50, data.begin() + 4950));
  ASSERT_EQ(stream_->Read(buffer, sizeof buffer, &got), S_OK);
  EXPECT_EQ(got, 0u);

  // Before the start or with an unknown origin: refused, position kept.
  seek(stream_.get(), -5001, STREAM_SEEK_END, STG_E_INVALIDFUNCTION);
  // The distance is 2^63 here, the one value whose negation doesn't fit a LONGLONG.
  seek(stream_.get(), LLONG_MIN, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION);
  // The origins are 0, 1 and 2, so 3 is the first unknown one.
  seek(stream_.get(), 0, 3, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(seek(stream_.get(), 0, STREAM_SEEK_CUR), 5000u);

  // Writing past the end fills the gap with zeros; shrinking and growing again too.
  seek(stream_.get(), 6000, STREAM_SEEK_SET);
  ASSERT_EQ(stream_->Write("xy", 2, nullptr), S_OK);
  Bytes expected = data;
  // The gap covers bytes 5000 to 5999; with the two written bytes the stream is 6002 long.
  expected.resize(6000, 0);
  expected.push_back('x');
  expected.push_back('y');
  EXPECT_EQ(contents(), expected);
  ULARGE_INTEGER size{};
  size.QuadPart = 100;
  ASSERT_EQ(stream_->SetSize(size), S_OK);
  size.QuadPart = 200;
  ASSERT_EQ(stream_->SetSize(size), S_OK);
  // Cut to 100 before growing to 200, so bytes 100 to 199 must be zeros and not the old data.
  expected.resize(100);
  expected.resize(200, 0);
  EXPECT_EQ(contents(), expected);

  STATSTG stat{};
  ASSERT_EQ(stream_->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(std::u16string(stat.pwcsName), u"s");
  // The name was allocated for the caller, who has to free it.
  CoTaskMemFree(stat.pwcsName);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 200u);
  EXPECT_EQ(stat.grfMode, kChildMode);
  EXPECT_EQ(stream_->Stat(&stat, 7), STG_E_INVALIDFLAG);

  // 2^31 bytes, more than the stream accepts; the call has to fail rather than try to grow.
  size.QuadPart = 0x80000000ull;
  EXPECT_EQ(stream_->SetSize(size), STG_E_MEDIUMFULL);
  ULARGE_INTEGER offset{};
  EXPECT_EQ(stream_->LockRegion(offset, size, LOCK_WRITE), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream_->Read(nullptr, 1, &got), STG_E_INVALIDPOINTER);
}

TEST_F(StreamObjectTest, ClonesShareDataAndKeepTheirOwnPosition) {
  ASSERT_EQ(stream_->Write("abcdef", 6, nullptr), S_OK);
  ComPtr<IStream> clone;
  ASSERT_EQ(stream_->Clone(clone.put()), S_OK);
  // The clone starts at its source's position, 6 after the write, and not at 0.
  EXPECT_EQ(seek(clone.get(), 0, STREAM_SEEK_CUR), 6u);
  seek(clone.get(), 1, STREAM_SEEK_SET);
  ASSERT_EQ(clone->Write("Z", 1, nullptr), S_OK);
  EXPECT_EQ(seek(stream_.get(), 0, STREAM_SEEK_CUR), 6u);
  EXPECT_EQ(contents(), (Bytes{'a', 'Z', 'c', 'd', 'e', 'f'}));
  // The element stays open while a clone lives.
  stream_.reset();
  ComPtr<IStream> again;
  // The mark is shared, so releasing stream_ alone doesn't end the exclusive open; the second
  // attempt works once the clone is gone too.
  EXPECT_EQ(root_->OpenStream(u"s", nullptr, kChildMode, 0, again.put()), STG_E_ACCESSDENIED);
  clone.reset();
  EXPECT_EQ(root_->OpenStream(u"s", nullptr, kChildMode, 0, again.put()), S_OK);

  ComPtr<ISequentialStream> sequential;
  ASSERT_EQ(again->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(sequential.put())), S_OK);
  // IStream derives from ISequentialStream, so both interfaces are expected at the same address.
  EXPECT_EQ(static_cast<void*>(sequential.get()), static_cast<void*>(again.get()));
  ComPtr<IStorage> notAStorage;
  EXPECT_EQ(again->QueryInterface(IID_IStorage, reinterpret_cast<void**>(notAStorage.put())), E_NOINTERFACE);
  EXPECT_EQ(notAStorage.get(), nullptr);
}

TEST_F(StreamObjectTest, CopyToAnotherStreamOfTheSameFile) {
  // Larger than one 65536-byte chunk of CopyTo, so the copy of 100000 bytes needs more than one
  // round.
  const Bytes data = pattern(150000, 2);
  ASSERT_EQ(stream_->Write(data.data(), static_cast<ULONG>(data.size()), nullptr), S_OK);
  seek(stream_.get(), 1000, STREAM_SEEK_SET);
  ComPtr<IStream> target;
  // Source and target share one document and its mutex: the copy can finish only if CopyTo lets go
  // of the lock before it writes to the target.
  ASSERT_EQ(root_->CreateStream(u"t", kChildMode, 0, 0, target.put()), S_OK);
  ULARGE_INTEGER count{};
  count.QuadPart = 100000;
  ULARGE_INTEGER read{};
  ULARGE_INTEGER written{};
  ASSERT_EQ(stream_->CopyTo(target.get(), count, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 100000u);
  EXPECT_EQ(written.QuadPart, 100000u);
  // Only the source's own position is checked: 1000 + 100000 = 101000.
  EXPECT_EQ(seek(stream_.get(), 0, STREAM_SEEK_CUR), 101000u);
  // The target is open exclusively, so it must be released before readStream can open it by name.
  target.reset();
  EXPECT_EQ(readStream(root_.get(), u"t"), Bytes(data.begin() + 1000, data.begin() + 101000));
}

// Each thread appends 200 pieces of 700 bytes, 140000 in all, to its own stream, so the growth of
// four streams interleaves in one file. The seed is the thread's number, which makes bytes that
// land in the wrong stream show up.
TEST_F(StreamObjectTest, StreamsOfOneFileWrittenFromSeveralThreads) {
  stream_.reset();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      ComPtr<IStream> stream;
      const std::u16string name = u"thread" + std::u16string(1, static_cast<char16_t>(u'0' + t));
      // A failing ASSERT here returns from the thread's lambda only; the test itself goes on to
      // the joins.
      ASSERT_EQ(root_->CreateStream(name.c_str(), kChildMode, 0, 0, stream.put()), S_OK);
      const Bytes piece = pattern(700, static_cast<unsigned>(t));
      for (int i = 0; i < 200; ++i) ASSERT_EQ(stream->Write(piece.data(), 700, nullptr), S_OK);
    });
  }
  // All writers must have finished and released their streams before the commit and the release of
  // root_.
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(root_->Commit(STGC_DEFAULT), S_OK);
  root_.reset();
  ComPtr<IStorage> file = openStorage(bytes_.get(), kReadMode);
  for (int t = 0; t < kThreads; ++t) {
    const Bytes piece = pattern(700, static_cast<unsigned>(t));
    Bytes expected;
    for (int i = 0; i < 200; ++i) expected.insert(expected.end(), piece.begin(), piece.end());
    EXPECT_EQ(readStream(file.get(), u"thread" + std::u16string(1, static_cast<char16_t>(u'0' + t))), expected);
  }
}

}  // namespace
