/*
 * Checks the stream-backed ILockBytes through streamUtils::createILockBytesOnIStream, with a test
 * stream that records its position, reads, commits and references. The stream's reference count
 * also serves as a sign of life: it falls by one when the lock bytes object is destroyed.
 */
#include "comsupport/LockBytesImpl.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/HResultException.h"
#include "comsupport/StorageUtils.h"
#include "comsupport/testing/ConnectionKind.h"
#include "comsupport/testing/TestStream.h"
#include "platform/com/Marshal.h"
#include "platform/hresults.h"

namespace {

// The i / 251 term shifts the pattern, since i * 7 alone repeats every 256 bytes. Byte 0 is 0,
// byte 256 is 1793 cut to 1, so data read from a wrong offset shows up.
std::vector<BYTE> numbered(size_t size) {
  std::vector<BYTE> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<BYTE>(i * 7 + i / 251);
  return out;
}

ComPtr<ILockBytes> lockBytesOn(IStream* stream) {
  ComPtr<ILockBytes> lockBytes;
  streamUtils::createILockBytesOnIStream(stream, lockBytes.put());
  return lockBytes;
}

ULARGE_INTEGER at(ULONGLONG value) {
  ULARGE_INTEGER out;
  out.QuadPart = value;
  return out;
}

TEST(LockBytesOnStream, NullStreamIsRefusedAtTheConstructor) {
  ComPtr<ILockBytes> lockBytes;
  try {
    streamUtils::createILockBytesOnIStream(nullptr, lockBytes.put());
    FAIL() << "not raised";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), E_INVALIDARG);
    EXPECT_NE(std::wstring(e.message()).find(L"LockBytesOnStream::LockBytesOnStream"), std::wstring::npos);
  }
  // The exception must leave the caller's pointer empty.
  EXPECT_EQ(lockBytes.get(), nullptr);
}

TEST(LockBytesOnStream, ForwardsToTheStream) {
  auto stream = comsupportTest::makeTestStream(numbered(1000));
  const ULONG before = stream->references();
  ComPtr<ILockBytes> lockBytes = lockBytesOn(stream.get());
  EXPECT_EQ(stream->references(), before + 1);

  BYTE buffer[100];
  ULONG count = 0;
  // Only 50 of the 1000 bytes lie past offset 950. A short read is still S_OK, so callers must
  // look at the count.
  ASSERT_EQ(lockBytes->ReadAt(at(950), buffer, 100, &count), S_OK);
  EXPECT_EQ(count, 50u);
  EXPECT_TRUE(std::equal(buffer, buffer + 50, stream->data_.begin() + 950));
  // Beyond the end: the stream's answer as it is.
  ASSERT_EQ(lockBytes->ReadAt(at(5000), buffer, 100, &count), S_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(lockBytes->WriteAt(at(10), "abc", 3, &count), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(stream->data_[11], 'b');
  // The position stays where the last call left it.
  EXPECT_EQ(stream->position_.load(), 13u);

  ASSERT_EQ(lockBytes->SetSize(at(20)), S_OK);
  EXPECT_EQ(stream->data_.size(), 20u);
  ASSERT_EQ(lockBytes->Flush(), S_OK);
  EXPECT_EQ(stream->commits_.load(), 1);
  STATSTG stat{};
  ASSERT_EQ(lockBytes->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 20u);
  // The test stream does not support region locks, and its error has to come through unchanged.
  EXPECT_EQ(lockBytes->LockRegion(at(0), at(1), LOCK_WRITE), STG_E_INVALIDFUNCTION);

  // A failed Seek is returned and nothing is read.
  stream->seekResult_ = STG_E_SEEKERROR;
  const int reads = stream->reads_;
  EXPECT_EQ(lockBytes->ReadAt(at(0), buffer, 10, &count), STG_E_SEEKERROR);
  EXPECT_EQ(lockBytes->WriteAt(at(0), "x", 1, &count), STG_E_SEEKERROR);
  EXPECT_EQ(stream->reads_.load(), reads);
  // Byte 0 still has its original value, so the "x" was not written at wherever the stream stood.
  EXPECT_EQ(stream->data_[0], numbered(1)[0]);

  ComPtr<IStream> notAStream;
  // The wrapped stream must not be reachable by QueryInterface, or a client could move the
  // position outside the lock.
  EXPECT_EQ(lockBytes->QueryInterface(IID_IStream, reinterpret_cast<void**>(notAStream.put())), E_NOINTERFACE);
  EXPECT_EQ(notAStream.get(), nullptr);
  lockBytes.reset();
  EXPECT_EQ(stream->references(), before);
}

TEST(LockBytesOnStream, MarshalerAndDataObjectConnectionAreAggregated) {
  auto stream = comsupportTest::makeTestStream();
  ComPtr<ILockBytes> lockBytes = lockBytesOn(stream.get());
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(lockBytes->QueryInterface(IID_IMarshal, marshal.putVoid()), S_OK);
  ComPtr<IUnknown> fromMarshal;
  ComPtr<IUnknown> fromLockBytes;
  ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, fromMarshal.putVoid()), S_OK);
  ASSERT_EQ(lockBytes->QueryInterface(IID_IUnknown, fromLockBytes.putVoid()), S_OK);
  // COM identity: asked for IUnknown, the aggregated marshaler must answer with the outer object's
  // pointer.
  EXPECT_EQ(fromMarshal.get(), fromLockBytes.get());
  EXPECT_EQ(vesk::testing::connectionKind(lockBytes.get()), vesk::testing::ConnectionKind::DataObjects);
  // The marshaler's interface counts on the lock bytes: the object lives until it goes.
  const ULONG streamReferences = stream->references();
  // Three of the four references go, and the one held through IMarshal must keep the object, and
  // with it its stream reference, alive.
  lockBytes.reset();
  fromLockBytes.reset();
  fromMarshal.reset();
  EXPECT_EQ(stream->references(), streamReferences);
  marshal.reset();
  EXPECT_EQ(stream->references(), streamReferences - 1);
}

// The readers cover 0 to 16383 and 32768 to 49151, where the pattern differs. If one thread's Seek
// fell between the other's Seek and Read, the bytes would not match the offset asked for.
TEST(LockBytesOnStream, ConcurrentReadsGetTheirOwnOffsets) {
  auto stream = comsupportTest::makeTestStream(numbered(64 * 1024));
  ComPtr<ILockBytes> lockBytes = lockBytesOn(stream.get());
  // Mismatches are counted in an atomic and asserted once, after both threads have joined.
  std::atomic<int> wrong{0};
  auto reader = [&](ULONGLONG base) {
    BYTE buffer[64];
    for (int i = 0; i < 2000; ++i) {
      const ULONGLONG offset = base + (i % 256) * 64;
      ULONG count = 0;
      if (FAILED(lockBytes->ReadAt(at(offset), buffer, 64, &count)) || count != 64 ||
          !std::equal(buffer, buffer + 64, stream->data_.begin() + static_cast<std::ptrdiff_t>(offset))) {
        ++wrong;
      }
    }
  };
  std::thread first(reader, 0);
  std::thread second(reader, 32 * 1024);
  first.join();
  second.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
