/*
 * Exercises streams laid over shared storage objects: reading, seeking, cloning, copying,
 * committing and the callbacks that tell a listener about commits. makeStream builds a stream of a
 * chosen storage kind, storageOf reaches the storage beneath it, and small helpers turn the
 * IStream calls into values that can be compared. Bytes and commit state belong to the storage
 * while the position belongs to each stream, so tests often act through one stream and check
 * through another or through a listener. The last tests run threads against one storage or one
 * listener. The shared fixture compares the module's lock count before and after each test, so a
 * reference still held at the end fails it.
 */
#include "comsupport/DataStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "comsupport/AdaptiveStreamData.h"
#include "comsupport/MemoryStreamData.h"
#include "comsupport/testing/StreamTesting.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"

namespace {

using vesk::testing::contentOf;
using vesk::testing::CRecordingListener;
using vesk::testing::pattern;

// Takes the module's lock count before the test body and compares it in the destructor. The body's
// local pointers are gone by then, so whatever still raises the count outlived the test.
class DataStreamTest : public ::testing::Test {
 protected:
  DataStreamTest() : locksBefore_(ComModule::lockCount()) {}
  ~DataStreamTest() override { EXPECT_EQ(ComModule::lockCount(), locksBefore_) << "an object was left alive"; }

  LONG locksBefore_;
};

// An empty initial string is passed as a null pointer with size 0. A failed creation is recorded
// but does not stop the test, so the caller then goes on with whatever pointer create left.
ComPtr<IStream> makeStream(StreamStorageKind kind, const std::string& initial = {}, bool readOnly = false,
                           bool commitOnRelease = false) {
  ComPtr<IStream> stream;
  EXPECT_EQ(DataStream::create(kind, readOnly, false, commitOnRelease, stream.put(),
                               initial.empty() ? nullptr : initial.data(), static_cast<ULONG>(initial.size())),
            S_OK);
  return stream;
}

// Goes through IStreamManager because the stream does not answer for IStreamData itself. The
// result holds its own reference, so a test can go on using the storage after releasing the
// stream.
ComPtr<IStreamData> storageOf(const ComPtr<IStream>& stream) {
  ComPtr<IStreamManager> manager;
  EXPECT_EQ(stream.queryInterface(manager), S_OK);
  ComPtr<IStreamData> storage;
  EXPECT_EQ(manager->getStreamData(storage.put()), S_OK);
  return storage;
}

// Reads from the current position and moves it on. Fewer bytes than asked for still count as S_OK,
// so the buffer is cut to the number really read; the default of 100 is more than the short
// contents used here, which makes it read to the end.
std::string readAll(IStream* stream, ULONG count = 100) {
  std::string bytes(count, '\0');
  ULONG done = 0;
  EXPECT_EQ(stream->Read(bytes.data(), count, &done), S_OK);
  bytes.resize(done);
  return bytes;
}

// Hands back the result unchecked, because some tests expect a refusal. The null last argument
// also exercises a write whose caller does not want the count.
HRESULT writeText(IStream* stream, const std::string& text) {
  return stream->Write(text.data(), static_cast<ULONG>(text.size()), nullptr);
}

// Checks the result against expected and returns the position the call reported. Tests that expect
// a refusal ignore the returned value and ask positionOf instead.
ULONGLONG seekTo(IStream* stream, LONGLONG move, DWORD origin, HRESULT expected = S_OK) {
  LARGE_INTEGER offset{};
  offset.QuadPart = move;
  ULARGE_INTEGER position{};
  EXPECT_EQ(stream->Seek(offset, origin, &position), expected) << move << " from " << origin;
  return position.QuadPart;
}

// A move of 0 from the current position reports it without changing it, so this can be called
// between steps freely.
ULONGLONG positionOf(IStream* stream) { return seekTo(stream, 0, STREAM_SEEK_CUR); }

const StreamStorageKind kKinds[] = {StreamStorageKind::Memory, StreamStorageKind::TemporaryFile,
                                    StreamStorageKind::Adaptive};

// The listener is registered after the content is in place, so a commit counted here would mean
// that the initial bytes were still seen as a change.
TEST_F(DataStreamTest, InitialContentIsThereAndCountsAsCommitted) {
  for (const StreamStorageKind kind : kKinds) {
    const auto stream = makeStream(kind, "abc");
    const auto listener = CRecordingListener::make();
    LONG cookie = 0;
    ASSERT_EQ(storageOf(stream)->registerCallback(listener.get(), &cookie), S_OK);
    STATSTG status{};
    ASSERT_EQ(stream->Stat(&status, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(status.cbSize.QuadPart, 3u);
    EXPECT_EQ(readAll(stream.get()), "abc");
    // Commit succeeds even with nothing to commit; it just does not reach the listener.
    EXPECT_EQ(stream->Commit(0), S_OK);
    EXPECT_EQ(listener->commits(), 0u) << static_cast<int>(kind);
  }
}

// The position is checked after the refused write and before the read: had the refusal moved it,
// the read would miss the start of the content.
TEST_F(DataStreamTest, ReadOnlyStreamHoldsItsContentAndRefusesWrites) {
  for (const StreamStorageKind kind : kKinds) {
    const auto stream = makeStream(kind, "fixed", true);
    EXPECT_EQ(writeText(stream.get(), "x"), STG_E_ACCESSDENIED) << static_cast<int>(kind);
    EXPECT_EQ(positionOf(stream.get()), 0u);
    // Size 0 would empty the stream if it were accepted, and the read below would show it.
    ULARGE_INTEGER size{};
    EXPECT_EQ(stream->SetSize(size), STG_E_ACCESSDENIED);
    EXPECT_EQ(readAll(stream.get()), "fixed");
    DWORD flags = 0;
    EXPECT_EQ(storageOf(stream)->getFlags(&flags), S_OK);
    EXPECT_EQ(flags, STREAM_DATA_READONLY);
  }
}

// Works on 5 bytes. A target below 0 is refused and leaves the position alone, while one past the
// end is allowed: 10 from the end gives 15, where a read succeeds with no bytes.
TEST_F(DataStreamTest, SeekMovesWithinTheRangeOfPositions) {
  const auto stream = makeStream(StreamStorageKind::Memory, "12345");
  seekTo(stream.get(), -1, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(positionOf(stream.get()), 0u);
  EXPECT_EQ(seekTo(stream.get(), 10, STREAM_SEEK_END), 15u);
  EXPECT_EQ(readAll(stream.get()), "");
  // 5 - 2 = 3, so the read gives the last two bytes and leaves the position at 5. The two refused
  // moves that follow must keep it there: 5 - 6 is below 0, and 3 is not one of the origins 0 to
  // 2.
  EXPECT_EQ(seekTo(stream.get(), -2, STREAM_SEEK_END), 3u);
  EXPECT_EQ(readAll(stream.get()), "45");
  seekTo(stream.get(), -6, STREAM_SEEK_END, STG_E_INVALIDFUNCTION);
  seekTo(stream.get(), 0, 3, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(positionOf(stream.get()), 5u);

  // Any position is taken from STREAM_SEEK_SET, but none past 2^64 - 1 by moving on.
  EXPECT_EQ(seekTo(stream.get(), -1, STREAM_SEEK_SET), ~0ULL);
  seekTo(stream.get(), 1, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(positionOf(stream.get()), ~0ULL);
  // The value 77 shows that a refused write leaves the caller's count untouched. Three bytes from
  // position 2^64 - 1 would run past the range of positions, so the write fails without moving.
  ULONG written = 77;
  EXPECT_EQ(stream->Write("xyz", 3, &written), STG_E_MEDIUMFULL);
  EXPECT_EQ(written, 77u);
  EXPECT_EQ(positionOf(stream.get()), ~0ULL);
  EXPECT_EQ(seekTo(stream.get(), 0, STREAM_SEEK_SET), 0u);
  EXPECT_EQ(readAll(stream.get()), "12345");
}

// The clone starts at the original's position 4, reads "456" and so writes "AB" at 7 and 8. The
// original, still at 4, then reads "456AB9": the bytes are shared, the position is not.
TEST_F(DataStreamTest, ClonesShareTheBytesButNotThePosition) {
  for (const StreamStorageKind kind : kKinds) {
    const auto stream = makeStream(kind, "0123456789");
    seekTo(stream.get(), 4, STREAM_SEEK_SET);
    ComPtr<IStream> clone;
    ASSERT_EQ(stream->Clone(clone.put()), S_OK);
    EXPECT_EQ(positionOf(clone.get()), 4u);
    EXPECT_EQ(readAll(clone.get(), 3), "456");
    EXPECT_EQ(positionOf(stream.get()), 4u);
    ASSERT_EQ(writeText(clone.get(), "AB"), S_OK);
    EXPECT_EQ(readAll(stream.get()), "456AB9");
    // Equal pointers show that both streams use one storage object, not two with equal content.
    EXPECT_EQ(storageOf(clone).get(), storageOf(stream).get());
  }
}

// With the flag set, releasing a stream commits the storage if it changed since the last commit,
// even while another stream over it lives on. The storage is held separately so that it and its
// listener survive the streams.
TEST_F(DataStreamTest, CommitOnReleaseCommitsChangedContentAtEachLastRelease) {
  auto stream = makeStream(StreamStorageKind::Adaptive, "", false, true);
  const auto storage = storageOf(stream);
  const auto listener = CRecordingListener::make();
  LONG cookie = 0;
  ASSERT_EQ(storage->registerCallback(listener.get(), &cookie), S_OK);

  ComPtr<IStream> clone;
  ASSERT_EQ(stream->Clone(clone.put()), S_OK);
  ASSERT_EQ(writeText(stream.get(), "changed"), S_OK);
  // The clone is still alive here, so the commit comes from this stream's own release and not from
  // the end of the storage.
  stream.reset();
  EXPECT_EQ(listener->commits(), 1u);
  clone.reset();
  EXPECT_EQ(listener->commits(), 1u) << "nothing changed since";

  // The stream is made anew over the same storage with the flag given to wrap. The write and the
  // release then go through its clone, which shows that a clone takes the flag over.
  ASSERT_EQ(DataStream::wrap(storage.get(), stream.put(), DATA_STREAM_COMMIT_ON_RELEASE, 0, nullptr), S_OK);
  ASSERT_EQ(stream->Clone(clone.put()), S_OK);
  ASSERT_EQ(writeText(clone.get(), "again"), S_OK);
  clone.reset();
  EXPECT_EQ(listener->commits(), 2u);
  // The new stream and its clone start at 0, so "again" overwrites the first five bytes of
  // "changed" and leaves "ed" standing.
  EXPECT_EQ(contentOf(storage.get()), "agained");
  EXPECT_EQ(storage->unregisterCallback(cookie), S_OK);
}

// Four copies in a row go on from where the previous one stopped, in the source and in the target
// alike, so the target ends up with all the source's bytes but the first.
TEST_F(DataStreamTest, CopyToMovesTheRestInPieces) {
  const std::string bytes = pattern(2500000);
  const auto source = makeStream(StreamStorageKind::Adaptive, bytes);
  const auto target = makeStream(StreamStorageKind::Memory);
  seekTo(source.get(), 1, STREAM_SEEK_SET);
  struct Case {
    ULONGLONG count;
    ULONGLONG copied;
  };
  // From position 1 there are 2499999 bytes left. After 1000001 of them, a request for the largest
  // possible count copies the remaining 1499998 and still succeeds; the next request, at the end,
  // copies 0.
  for (const Case& c : {Case{0, 0}, Case{1000001, 1000001}, Case{~0ULL, 1499998}, Case{10, 0}}) {
    ULARGE_INTEGER count{};
    count.QuadPart = c.count;
    ULARGE_INTEGER read{};
    ULARGE_INTEGER written{};
    // Starting at 99 makes the cases that copy nothing prove that both counts are really set to 0.
    read.QuadPart = written.QuadPart = 99;
    EXPECT_EQ(source->CopyTo(target.get(), count, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, c.copied) << c.count;
    EXPECT_EQ(written.QuadPart, c.copied);
  }
  EXPECT_EQ(positionOf(source.get()), bytes.size());
  // Compared as a bool, since a failing EXPECT_EQ would print both strings of some 2.5 million
  // bytes.
  EXPECT_TRUE(contentOf(storageOf(target).get()) == bytes.substr(1));
  EXPECT_EQ(source->CopyTo(nullptr, ULARGE_INTEGER{}, nullptr, nullptr), STG_E_INVALIDPOINTER);
}

// The base interfaces come back at the stream's own address, and the storage is reached through
// IStreamManager, which gives the same object at each call.
TEST_F(DataStreamTest, AnswersItsInterfacesOnly) {
  const auto stream = makeStream(StreamStorageKind::Memory);
  ComPtr<ISequentialStream> sequential;
  ASSERT_EQ(stream.queryInterface(sequential), S_OK);
  EXPECT_EQ(static_cast<void*>(sequential.get()), static_cast<void*>(stream.get()));
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(stream.queryInterface(unknown), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(stream.get()));

  ComPtr<IStreamManager> manager;
  ASSERT_EQ(stream.queryInterface(manager), S_OK);
  ComPtr<IStreamData> first;
  ComPtr<IStreamData> second;
  ASSERT_EQ(manager->getStreamData(first.put()), S_OK);
  ASSERT_EQ(manager->getStreamData(second.put()), S_OK);
  EXPECT_EQ(first.get(), second.get());

  // Starts as a non-null pointer so that the check below proves a refused query clears it.
  void* out = &out;
  EXPECT_EQ(stream->QueryInterface(IID_IStreamData, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(stream->QueryInterface(IID_IStream, nullptr), E_POINTER);
}

// Creation needs a storage and wrap needs one too; a refusal leaves the caller's stream pointer
// empty.
TEST_F(DataStreamTest, CreatorsRefuseWhatTheyCannotUse) {
  ComPtr<IStream> stream;
  EXPECT_EQ(DataStream::create(false, nullptr, nullptr, stream.put()), E_INVALIDARG);
  EXPECT_EQ(DataStream::wrap(nullptr, stream.put(), 0, 0, nullptr), E_INVALIDARG);
  EXPECT_FALSE(stream);

  // Without a place for the stream nothing is made: the storage gets no listener.
  ComPtr<IStreamData> storage;
  ASSERT_EQ(MemoryStreamData::create(0, nullptr, storage.put()), S_OK);
  EXPECT_EQ(DataStream::create(false, storage.get(), nullptr, nullptr, "abc", 3), E_POINTER);
  // The initial "abc" must not reach the storage when there is nowhere to put the stream, so the
  // missing pointer has to be noticed before the content is written.
  EXPECT_EQ(contentOf(storage.get()), "");
  const auto listener = CRecordingListener::make();
  LONG cookie = 0;
  ASSERT_EQ(storage->registerCallback(listener.get(), &cookie), S_OK);
  // The first registration on a storage gets cookie 1. A listener left behind by the refused
  // creation would have taken that number already.
  EXPECT_EQ(cookie, 1);
}

// The first stream writes its initial "xy" yet stays at position 0. The second starts at position
// 1, reads "y" and appends "z" at 2, and the first then reads all three bytes.
TEST_F(DataStreamTest, StreamsOverOneStorageWithoutALockOfTheirOwn) {
  ComPtr<IStreamData> storage;
  ASSERT_EQ(AdaptiveStreamData::create(0, nullptr, storage.put(), AdaptiveStreamData::kDefaultThreshold), S_OK);
  ComPtr<IStream> first;
  ASSERT_EQ(DataStream::create(false, storage.get(), nullptr, first.put(), "xy", 2), S_OK);
  ComPtr<IStream> second;
  ASSERT_EQ(DataStream::wrap(storage.get(), second.put(), 0, 1, nullptr), S_OK);
  EXPECT_EQ(readAll(second.get()), "y");
  ASSERT_EQ(writeText(second.get(), "z"), S_OK);
  EXPECT_EQ(readAll(first.get()), "xyz");
}

// Four clones write interleaved pieces at the same time. The slots never overlap, so the final
// content is the same in whatever order the threads run, even though the storage changes its kind
// underway.
TEST_F(DataStreamTest, ClonesWriteConcurrentlyAcrossTheThreshold) {
  constexpr int kWriters = 4;
  constexpr ULONG kPiece = 4096;
  constexpr ULONG kPieces = 160;  // 4 x 160 x 4096 bytes: the storage moves into a file
  const auto stream = makeStream(StreamStorageKind::Adaptive);
  std::vector<std::future<bool>> writers;
  for (int w = 0; w < kWriters; ++w) {
    ComPtr<IStream> clone;
    ASSERT_EQ(stream->Clone(clone.put()), S_OK);
    // The lambda copies the clone pointer, so each thread holds its own reference after the loop's
    // local one is gone. The shared object is the storage; no two threads use the same stream or
    // position.
    writers.push_back(std::async(std::launch::async, [clone, w] {
      const std::string piece = pattern(kPiece, static_cast<unsigned>(w));
      for (ULONG i = 0; i < kPieces; ++i) {
        // Writer w takes every fourth slot starting at w: writer 1 writes slots 1, 5, 9 and so on,
        // each at its slot number times 4096.
        seekTo(clone.get(), static_cast<LONGLONG>((i * kWriters + w) * kPiece), STREAM_SEEK_SET);
        if (writeText(clone.get(), piece) != S_OK) return false;
      }
      return true;
    }));
  }
  for (auto& writer : writers) {
    ASSERT_EQ(writer.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
    EXPECT_TRUE(writer.get());
  }
  const std::string content = contentOf(storageOf(stream).get());
  ASSERT_EQ(content.size(), std::size_t{kWriters} * kPieces * kPiece);
  for (std::size_t at = 0; at < content.size(); at += kPiece) {
    // Reverses the writers' arithmetic: slot 5 gives 5 % 4 = 1, so it must hold the pattern of
    // writer 1.
    const auto writer = static_cast<unsigned>((at / kPiece) % kWriters);
    ASSERT_EQ(content.compare(at, kPiece, pattern(kPiece, writer)), 0) << at;
  }
  // The cast holds because the stream was made with the Adaptive kind; for a storage of another
  // class it would be undefined.
  EXPECT_EQ(static_cast<AdaptiveStreamData*>(storageOf(stream).get())->kind(), AdaptiveStreamData::Kind::TemporaryFile);
}

// An owner whose commit hook waits until the test lets it go.
struct HeldOwner {
  // Counts the entry before blocking, so the test can see how many commits are inside. S_FALSE
  // marks an answer that came from the owner, as a detached listener answers S_OK.
  HRESULT dataCommitted(IStreamData*) {
    inside.fetch_add(1);
    entered.notify_all();
    std::unique_lock lock(mutex);
    released.wait(lock, [this] { return letGo; });
    return S_FALSE;
  }
  void dataSizeChanged(IStreamData*) {}
  // Waits with a bound, so a commit that never arrives fails the test instead of hanging it.
  void waitInside(int count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(entered.wait_for(lock, vesk::testing::kWaitBound, [&] { return inside.load() == count; }));
  }
  // The flag is set under the mutex that the waiting commits check it with. Otherwise a commit
  // that had just seen false could go to sleep after the notification and never wake.
  void release() {
    {
      const std::lock_guard lock(mutex);
      letGo = true;
    }
    released.notify_all();
  }
  // Counts entries and is never lowered, so at the end of the test it also shows that no third
  // commit reached the owner.
  std::atomic<int> inside{0};
  std::mutex mutex;
  std::condition_variable entered;
  std::condition_variable released;
  bool letGo = false;
};

// Commits reach the owner side by side, and a detach returns only once both have left it;
// after it the owner is not reached any more.
TEST_F(DataStreamTest, ListenerDetachWaitsForTheCommitsInsideItsOwner) {
  // The order matters: both commits must be inside the owner before detach starts, or detach might
  // have nothing to wait for and the timeout below would prove nothing.
  HeldOwner owner;
  ComPtr<StreamCallbacksImpl<HeldOwner>> listener;
  ASSERT_EQ(StreamCallbacksImpl<HeldOwner>::create(&owner, listener), S_OK);
  auto first = std::async(std::launch::async, [&] { return listener->onCommit(nullptr); });
  auto second = std::async(std::launch::async, [&] { return listener->onCommit(nullptr); });
  owner.waitInside(2);
  auto detached = std::async(std::launch::async, [&] { listener->detach(); });
  // The detach is expected to be still blocked after 50 ms, because both commits are held until
  // release is called.
  EXPECT_EQ(detached.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  owner.release();
  ASSERT_EQ(detached.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(first.get(), S_FALSE);
  EXPECT_EQ(second.get(), S_FALSE);
  // The S_OK here comes from the listener itself; together with the count staying at 2 it shows
  // that the owner was left out.
  EXPECT_EQ(listener->onCommit(nullptr), S_OK);
  EXPECT_EQ(owner.inside.load(), 2);
}

// A listener that writes the content back as the property streams do: through a view of
// its own over the storage, made and dropped at every commit.
class CViewingListener : public ComObjectRoot, public IStreamDataCallbacks {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<CViewingListener, IStreamDataCallbacks>()}; }
  // The view gets no flags, so dropping it does not commit again from within a commit. It starts
  // at 0 and reads one byte, which is there because the test's storage keeps its four initial
  // bytes. A failure is handed back as the result of the commit.
  HRESULT onCommit(IStreamData* source) override {
    ComPtr<IStream> view;
    const HRESULT hr = DataStream::wrap(source, view.put(), 0, 0, nullptr);
    if (FAILED(hr)) return hr;
    char byte = 0;
    return view->Read(&byte, 1, nullptr);
  }
  void onSizeChanged(IStreamData*) override {}
};

// Two threads commit one storage over and over; each commit's write-back makes and drops
// a view over it, whose listener the other thread's commit may be telling just then.
TEST_F(DataStreamTest, CommitsOnTwoThreadsWhileTheWriteBackViewsComeAndGo) {
  constexpr int kRounds = 2000;
  const auto stream = makeStream(StreamStorageKind::Adaptive, "kept");
  const ComPtr<IStreamData> storage = storageOf(stream);
  ComPtr<ComObject<CViewingListener>> listener;
  ASSERT_EQ(ComObject<CViewingListener>::create(listener), S_OK);
  LONG cookie = 0;
  ASSERT_EQ(storage->registerCallback(listener.get(), &cookie), S_OK);
  // The waits on the two futures below have no time limit, so a deadlock would hang them; the
  // watchdog is in place before either thread starts.
  const vesk::testing::Watchdog watchdog("two threads committing one storage");
  // The mark is captured by value because the parameter is gone once this lambda returns, while
  // the storage outlives both threads and can be taken by reference.
  auto committer = [&storage](char mark) {
    return std::async(std::launch::async, [&storage, mark] {
      for (int i = 0; i < kRounds; ++i) {
        // The write makes sure there is something to commit, since a commit of unchanged content
        // would not reach the listener. Both threads write offset 0; which mark ends up there does
        // not matter.
        if (storage->write(&mark, 1, 0, nullptr) != S_OK || storage->commit(0) != S_OK) return false;
      }
      return true;
    });
  };
  auto first = committer('a');
  auto second = committer('b');
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // Done after both threads have finished, so no commit of theirs is still calling the listener.
  EXPECT_EQ(storage->unregisterCallback(cookie), S_OK);
}

}  // namespace
