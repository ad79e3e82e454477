/*
 * Checks the contract of IStreamData on the memory storage and on the temporary file storage. The
 * parameterised tests run once for each kind; two further fixtures cover what is particular to one
 * of them, such as block growth and the upper limit in memory, or the unnamed file and its folder.
 * Recording listeners count the notifications a storage sends. Each fixture also compares the
 * module's lock count before and after the test, so a leaked reference fails it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "comsupport/MemoryStreamData.h"
#include "comsupport/TempFileStreamData.h"
#include "comsupport/testing/StreamTesting.h"
#include "platform/TempFiles.h"

namespace {

using vesk::testing::contentOf;
using vesk::testing::CRecordingListener;
using vesk::testing::pattern;
using vesk::testing::StreamEvent;

enum class Kind { Memory, TemporaryFile };

// A failed creation is only recorded, since the fatal ASSERT macros cannot be used in a function
// that returns a value. The caller then goes on with whatever create left in the pointer.
ComPtr<IStreamData> makeStorage(Kind kind, DWORD flags = 0) {
  ComPtr<IStreamData> storage;
  const HRESULT hr = kind == Kind::Memory ? MemoryStreamData::create(flags, nullptr, storage.put())
                                          : TempFileStreamData::create(flags, nullptr, storage.put());
  EXPECT_EQ(hr, S_OK);
  return storage;
}

// Passes the string's own length, so zero bytes inside it are written too.
HRESULT writeAt(IStreamData* storage, ULONGLONG offset, const std::string& bytes, ULONG* written = nullptr) {
  return storage->write(bytes.data(), static_cast<ULONG>(bytes.size()), offset, written);
}

// Registers a fresh listener and returns the test's own reference to it; the storage holds
// another. A null cookie pointer would be refused with E_POINTER, so a local stands in when the
// caller does not want the cookie.
ComPtr<ComObject<CRecordingListener>> listenTo(IStreamData* storage, LONG* cookie = nullptr) {
  auto listener = CRecordingListener::make();
  LONG ignored = 0;
  EXPECT_EQ(storage->registerCallback(listener.get(), cookie != nullptr ? cookie : &ignored), S_OK);
  return listener;
}

// Every object made in a test is gone at its end.
class ObjectsGoTest {
 protected:
  ObjectsGoTest() : locksBefore_(ComModule::lockCount()) {}
  // Runs after the test body has released its local pointers, so any count above the starting one
  // belongs to an object that something still holds.
  ~ObjectsGoTest() { EXPECT_EQ(ComModule::lockCount(), locksBefore_) << "an object was left alive"; }

 private:
  LONG locksBefore_;
};

// Behaviour both storages share.
class StorageTest : public ::testing::TestWithParam<Kind>, private ObjectsGoTest {};
class MemoryStorageTest : public ::testing::Test, private ObjectsGoTest {};
class TempFileStorageTest : public ::testing::Test, private ObjectsGoTest {};

// The generator gives each run a readable suffix, Memory or TemporaryFile, in place of an index.
INSTANTIATE_TEST_SUITE_P(Kinds, StorageTest, ::testing::Values(Kind::Memory, Kind::TemporaryFile),
                         [](const auto& info) { return info.param == Kind::Memory ? "Memory" : "TemporaryFile"; });

TEST_P(StorageTest, WritesAndReadsAtOffsets) {
  const auto storage = makeStorage(GetParam());
  ULONG written = 0;
  ASSERT_EQ(writeAt(storage.get(), 0, "hello world", &written), S_OK);
  EXPECT_EQ(written, 11u);
  ASSERT_EQ(writeAt(storage.get(), 6, "there"), S_OK);
  EXPECT_EQ(contentOf(storage.get()), "hello there");

  char buffer[8] = {};
  ULONG read = 99;
  EXPECT_EQ(storage->read(buffer, 8, 6, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "there");
  // The content is 11 bytes long, so 11 is exactly the end and 12 lies past it. With ~0, offset +
  // count wraps to 7, which a careless range check would take for a place inside the content.
  // Presetting read to 99 proves that the count is written even when nothing is read.
  for (const ULONGLONG beyond : {11ULL, 12ULL, ~0ULL}) {
    read = 99;
    EXPECT_EQ(storage->read(buffer, 8, beyond, &read), S_OK);
    EXPECT_EQ(read, 0u) << beyond;
  }
  ASSERT_EQ(storage->setSize(5), S_OK);
  EXPECT_EQ(contentOf(storage.get()), "hello");
}

// Bytes between the old end and a new one read as zeros, never as earlier content.
TEST_P(StorageTest, GapsAfterACutReadAsZeros) {
  const auto storage = makeStorage(GetParam());
  ASSERT_EQ(writeAt(storage.get(), 0, "hello world"), S_OK);
  ASSERT_EQ(storage->setSize(2), S_OK);
  ASSERT_EQ(storage->setSize(5), S_OK);
  ASSERT_EQ(writeAt(storage.get(), 8, "!"), S_OK);
  // Only "he" survives the cut to 2. Positions 2 to 7 must be zeros, although "llo wo" stood there
  // before, and "!" lands at 8. The explicit length 9 keeps the literal from ending at its first
  // zero.
  EXPECT_EQ(contentOf(storage.get()), std::string("he\0\0\0\0\0\0!", 9));
}

TEST_P(StorageTest, ReadOnlyRefusesChangesAndCommitsNothing) {
  const auto storage = makeStorage(GetParam());
  ASSERT_EQ(writeAt(storage.get(), 0, "keep"), S_OK);
  const auto listener = listenTo(storage.get());
  DWORD previous = 99;
  // 0x100 has no meaning to the storage and shows that unknown bits are kept and returned.
  ASSERT_EQ(storage->setFlags(STREAM_DATA_READONLY | 0x100, &previous), S_OK);
  EXPECT_EQ(previous, 0u);
  DWORD flags = 0;
  EXPECT_EQ(storage->getFlags(&flags), S_OK);
  EXPECT_EQ(flags, STREAM_DATA_READONLY | 0x100u);

  EXPECT_EQ(writeAt(storage.get(), 0, "lost"), STG_E_ACCESSDENIED);
  EXPECT_EQ(storage->setSize(1), STG_E_ACCESSDENIED);
  // On a read-only storage commit answers success without telling anyone, and it must not clear
  // the mark left by the earlier write.
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(contentOf(storage.get()), "keep");
  EXPECT_EQ(listener->commits(), 0u);

  // The change made before stays pending and is delivered once writable again.
  ASSERT_EQ(storage->setFlags(0, nullptr), S_OK);
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(listener->commits(), 1u);
}

TEST_P(StorageTest, CommitNotifiesOnlyAfterChanges) {
  const auto storage = makeStorage(GetParam());
  const auto listener = listenTo(storage.get());
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(listener->commits(), 0u);
  ASSERT_EQ(writeAt(storage.get(), 0, "x"), S_OK);
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(storage->commit(0), S_OK);
  ASSERT_EQ(storage->setSize(0), S_OK);
  EXPECT_EQ(storage->commit(0), S_OK);
  // The first commit finds nothing changed, the write accounts for one delivery, the repeated
  // commit for none, and the setSize for the second.
  EXPECT_EQ(listener->commits(), 2u);
  for (const StreamEvent& event : listener->events) EXPECT_EQ(event.source, storage.get());
}

TEST_P(StorageTest, AutoCommitDeliversOneCommitPerChange) {
  const auto storage = makeStorage(GetParam(), STREAM_DATA_AUTOCOMMIT);
  const auto listener = listenTo(storage.get());
  ASSERT_EQ(writeAt(storage.get(), 0, "a"), S_OK);
  ASSERT_EQ(writeAt(storage.get(), 1, "b"), S_OK);
  ASSERT_EQ(storage->setSize(1), S_OK);
  // The changes have been committed already, so this explicit commit adds nothing to the three.
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(listener->commits(), 3u);
}

TEST_P(StorageTest, SuspendedNotificationsAreDroppedAndClearTheChange) {
  const auto storage = makeStorage(GetParam());
  const auto listener = listenTo(storage.get());
  ASSERT_EQ(storage->suspendCallbacks(), S_OK);
  ASSERT_EQ(storage->suspendCallbacks(), S_OK);
  ASSERT_EQ(writeAt(storage.get(), 0, "quiet"), S_OK);
  // Nobody is told, yet the commit succeeds and takes the change as delivered. Once the callbacks
  // are resumed there is nothing left to send for it.
  EXPECT_EQ(storage->commit(0), S_OK);
  ASSERT_EQ(storage->resumeCallbacks(), S_OK);
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_TRUE(listener->events.empty());

  // One resume still owed, then resuming at zero stays at zero.
  ASSERT_EQ(storage->resumeCallbacks(), S_OK);
  // The count is unsigned: a resume that went below zero would wrap to a huge value and silence
  // the storage, and the commit that follows would not be heard.
  ASSERT_EQ(storage->resumeCallbacks(), S_OK);
  ASSERT_EQ(writeAt(storage.get(), 0, "loud"), S_OK);
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(listener->commits(), 1u);
}

TEST_P(StorageTest, ListenerErrorBecomesTheResultAndKeepsTheChange) {
  const auto storage = makeStorage(GetParam());
  const auto listener = listenTo(storage.get());
  ASSERT_EQ(writeAt(storage.get(), 0, "data"), S_OK);
  // Here the listener fails by raising; the next test covers one that returns a failure.
  listener->failWith = E_ACCESSDENIED;
  EXPECT_EQ(storage->commit(0), E_ACCESSDENIED);
  listener->failWith = S_OK;
  EXPECT_EQ(storage->commit(0), S_OK);
  // The count includes the delivery that failed, so 2 means that the same change was offered
  // again.
  EXPECT_EQ(listener->commits(), 2u);
  EXPECT_EQ(contentOf(storage.get()), "data");
}

// A listener that answers a failure fails the commit and keeps the change for the next
// one; the listeners after it are told all the same, and the first failure is answered.
TEST_P(StorageTest, ListenerAnsweringFailureFailsTheCommitAndKeepsTheChange) {
  const auto storage = makeStorage(GetParam());
  const auto first = listenTo(storage.get());
  const auto second = listenTo(storage.get());
  const auto third = listenTo(storage.get());
  ASSERT_EQ(writeAt(storage.get(), 0, "data"), S_OK);
  second->commitAnswer = STG_E_WRITEFAULT;
  third->commitAnswer = E_ACCESSDENIED;
  // Both later listeners fail. The answer is that of the second, which comes first in cookie
  // order, and the third is told all the same.
  EXPECT_EQ(storage->commit(0), STG_E_WRITEFAULT);
  EXPECT_EQ(first->commits(), 1u);
  EXPECT_EQ(third->commits(), 1u);

  second->commitAnswer = S_OK;
  third->commitAnswer = S_OK;
  // The retry goes to all listeners again, and the commit after it finds nothing pending. The
  // second listener therefore counts 2: the failed delivery and the repeated one.
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(second->commits(), 2u);
  EXPECT_EQ(contentOf(storage.get()), "data");
}

TEST_P(StorageTest, ListenersAreToldInRegistrationOrderAndLeaveByCookie) {
  const auto storage = makeStorage(GetParam());
  std::string order;
  LONG first = 0;
  LONG second = 0;
  const auto a = listenTo(storage.get(), &first);
  const auto b = listenTo(storage.get(), &second);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  ASSERT_EQ(writeAt(storage.get(), 0, "x"), S_OK);
  // The first listener removes the second one while being told: the second is skipped.
  a->action = [&](IStreamData* source) {
    order += 'a';
    source->unregisterCallback(second);
  };
  b->action = [&](IStreamData*) { order += 'b'; };
  ASSERT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(order, "a");

  // The cookie went away during the delivery, so removing it again is refused like one that was
  // never given out.
  EXPECT_EQ(storage->unregisterCallback(second), E_INVALIDARG);
  EXPECT_EQ(storage->unregisterCallback(first), S_OK);
  EXPECT_EQ(storage->unregisterCallback(first), E_INVALIDARG);
  EXPECT_EQ(storage->unregisterCallback(0), E_INVALIDARG);

  LONG cookie = 0;
  EXPECT_EQ(storage->registerCallback(nullptr, &cookie), E_INVALIDARG);
  EXPECT_EQ(storage->registerCallback(a.get(), nullptr), E_POINTER);
  EXPECT_EQ(storage->registerCallback(a.get(), &cookie), S_OK);
  // Cookies are not reused after a removal, and the two refused registrations used none up, so the
  // next one is 3.
  EXPECT_EQ(cookie, 3);
}

TEST_P(StorageTest, StatDescribesTheStream) {
  const auto storage = makeStorage(GetParam());
  ASSERT_EQ(writeAt(storage.get(), 0, "12345"), S_OK);
  for (const DWORD flag : {DWORD{STATFLAG_DEFAULT}, DWORD{STATFLAG_NONAME}}) {
    STATSTG status{};
    // A non-null value put there beforehand proves that stat clears the name itself, with either
    // flag.
    status.pwcsName = reinterpret_cast<LPOLESTR>(&status);
    ASSERT_EQ(storage->stat(&status, flag), S_OK);
    EXPECT_EQ(status.pwcsName, nullptr);
    EXPECT_EQ(status.type, DWORD{STGTY_STREAM});
    EXPECT_EQ(status.cbSize.QuadPart, 5u);
    EXPECT_EQ(status.grfMode, STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    EXPECT_NE(fileTimeToInt64(status.mtime), 0);
    EXPECT_NE(fileTimeToInt64(status.ctime), 0);
    EXPECT_NE(fileTimeToInt64(status.atime), 0);
  }
  STATSTG status{};
  EXPECT_EQ(storage->stat(&status, STATFLAG_NOOPEN), STG_E_INVALIDFLAG);
  EXPECT_EQ(storage->stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);
}

TEST_P(StorageTest, RefusedCallsAndArguments) {
  const auto storage = makeStorage(GetParam());
  EXPECT_EQ(storage->lockRegion(0, 10, LOCK_WRITE), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(storage->unlockRegion(0, 10, LOCK_WRITE), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(storage->getSize(nullptr), E_POINTER);
  EXPECT_EQ(storage->getFlags(nullptr), E_POINTER);
  ULONG done = 0;
  EXPECT_EQ(storage->read(nullptr, 1, 0, &done), STG_E_INVALIDPOINTER);
  EXPECT_EQ(storage->write(nullptr, 1, 0, &done), STG_E_INVALIDPOINTER);
  EXPECT_EQ(storage->copyTo(nullptr), E_INVALIDARG);
  EXPECT_EQ(storage->revert(), S_OK);
  ComPtr<IUnknown> other;
  // A storage has no seek pointer and must not pass for an IStream.
  EXPECT_EQ(storage->QueryInterface(IID_IStream, other.putVoid()), E_NOINTERFACE);
}

TEST_P(StorageTest, CopyGivesTheTargetSizeAndBytes) {
  const std::string bytes = pattern(2500001);
  const auto source = makeStorage(GetParam());
  ASSERT_EQ(writeAt(source.get(), 0, bytes), S_OK);
  for (const Kind targetKind : {Kind::Memory, Kind::TemporaryFile}) {
    const auto target = makeStorage(targetKind);
    // The target starts out longer than the source, 3,000,000 bytes against 2,500,001, so the copy
    // has to cut it as well as overwrite it.
    ASSERT_EQ(writeAt(target.get(), 0, pattern(3000000, 7)), S_OK);
    ASSERT_EQ(source->copyTo(target.get()), S_OK);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch.
    EXPECT_TRUE(contentOf(target.get()) == bytes);
  }
}

// A storage that accepts writes but takes no byte.
class CZeroWriter : public MemoryStreamData {
 public:
  explicit CZeroWriter(const CLock* lock) : MemoryStreamData(lock) {}
  // Reports success with a count of 0, so the count is the only sign that nothing was stored.
  HRESULT write(const void*, ULONG, ULONGLONG, ULONG* written) override {
    if (written != nullptr) *written = 0;
    return S_OK;
  }
};

TEST_P(StorageTest, CopyIntoATargetThatTakesNothingFails) {
  const auto source = makeStorage(GetParam());
  ASSERT_EQ(writeAt(source.get(), 0, "abc"), S_OK);
  const auto target = ComPtr<CZeroWriter>::attach(new CZeroWriter(nullptr));
  // A copy that looked only at the HRESULT would report success here, and one that retried until
  // all 3 bytes were taken would not end.
  EXPECT_EQ(source->copyTo(target.get()), STG_E_MEDIUMFULL);
}

TEST_P(StorageTest, ListenerMayCallBackIntoTheStorage) {
  const auto storage = makeStorage(GetParam());
  const auto listener = listenTo(storage.get());
  ULONGLONG seen = 0;
  // Calls back on the committing thread, and must see the length the write has already set.
  listener->action = [&](IStreamData* source) { source->getSize(&seen); };
  ASSERT_EQ(writeAt(storage.get(), 0, "four"), S_OK);
  ASSERT_EQ(storage->commit(0), S_OK);
  EXPECT_EQ(seen, 4u);
}

// A listener runs without the storage's lock: a thread holding the listener's own lock
// may commit the storage while another thread's commit waits in the listener for it.
TEST_P(StorageTest, ListenersRunWithoutTheStoragesLock) {
  const auto storage = makeStorage(GetParam());
  vesk::testing::expectCommitsAcrossTheListenersLock(storage.get());
}

// The cast is unchecked, so the storage must have been made with Kind::Memory.
MemoryStreamData& memoryOf(const ComPtr<IStreamData>& storage) {
  return *static_cast<MemoryStreamData*>(storage.get());
}

TEST_F(MemoryStorageTest, BlockGrowsAheadOfTheContent) {
  struct Step {
    ULONGLONG offset;
    ULONG count;
    ULONGLONG capacity;
    ULONGLONG size;
  };
  // Below 1,024 bytes + 1,024; up to 2,500,000 doubled; above + 5,000,000.
  const Step steps[] = {
      {0, 10, 1035, 10},
      {10, 1020, 1035, 1030},
      {1030, 100, 2272, 1130},
      {5000000, 10, 10000011, 5000010},
  };
  const auto storage = makeStorage(Kind::Memory);
  for (const Step& step : steps) {
    ASSERT_EQ(writeAt(storage.get(), step.offset, std::string(step.count, 'x')), S_OK);
    EXPECT_EQ(memoryOf(storage).capacity(), step.capacity) << step.offset;
    ULONGLONG size = 0;
    EXPECT_EQ(storage->getSize(&size), S_OK);
    EXPECT_EQ(size, step.size);
  }

  const auto large = makeStorage(Kind::Memory);
  // setSize allocates exactly what is asked, without room to grow. The write after it ends at
  // 2,600,000, above the doubling range, so the block becomes 2,600,000 + 5,000,000 + 1.
  ASSERT_EQ(large->setSize(2400000), S_OK);
  EXPECT_EQ(memoryOf(large).capacity(), 2400000u);
  ASSERT_EQ(writeAt(large.get(), 2400000, std::string(200000, 'y')), S_OK);
  EXPECT_EQ(memoryOf(large).capacity(), 7600001u);
}

TEST_F(MemoryStorageTest, LengthChangesAreTold) {
  const auto storage = makeStorage(Kind::Memory);
  const auto listener = listenTo(storage.get());
  ASSERT_EQ(writeAt(storage.get(), 0, std::string(10, 'a')), S_OK);
  EXPECT_EQ(listener->sizeChanges(), 1u);
  ASSERT_EQ(writeAt(storage.get(), 0, "b"), S_OK);
  // Overwriting inside the content leaves the length at 10, so no further notice comes.
  EXPECT_EQ(listener->sizeChanges(), 1u);
  // A write of nothing beyond the end still extends the size to its offset.
  ASSERT_EQ(storage->write("", 0, 20, nullptr), S_OK);
  EXPECT_EQ(listener->sizeChanges(), 2u);

  const auto sized = makeStorage(Kind::Memory);
  const auto sizedListener = listenTo(sized.get());
  ASSERT_EQ(sized->setSize(100), S_OK);
  EXPECT_EQ(memoryOf(sized).capacity(), 100u);
  ASSERT_EQ(sized->setSize(40), S_OK);
  // Setting the length it already has is told as well, which makes three notices: 100, 40 and 40.
  // The block keeps its 100 bytes when the content shrinks.
  ASSERT_EQ(sized->setSize(40), S_OK);
  EXPECT_EQ(memoryOf(sized).capacity(), 100u);
  EXPECT_EQ(sizedListener->sizeChanges(), 3u);
  EXPECT_EQ(contentOf(sized.get()).size(), 40u);
}

TEST_F(MemoryStorageTest, WritesEndingBeyondTheLargestBlockAreRefused) {
  const ULONGLONG top = ~0ULL;
  struct Case {
    ULONGLONG offset;
    ULONG count;
  };
  // The first cases wrap offset + count past 2^64 back into the block.
  for (const Case& c : {Case{top, 1}, Case{top - 5, 10}, Case{MemoryStreamData::kMaxCapacity, 1},
                        Case{MemoryStreamData::kMaxCapacity + 1, 0}, Case{0x100000000ULL - 3000, 3000}}) {
    const auto storage = makeStorage(Kind::Memory);
    ASSERT_EQ(writeAt(storage.get(), 0, "safe"), S_OK);
    EXPECT_EQ(writeAt(storage.get(), c.offset, std::string(c.count, 'z')), STG_E_MEDIUMFULL) << c.offset;
    EXPECT_EQ(contentOf(storage.get()), "safe");
    // 4 + 1,024 + 1, the block of the first write: a refused write must not have grown it.
    EXPECT_EQ(memoryOf(storage).capacity(), 1029u);
  }
}

TEST_F(TempFileStorageTest, BytesLiveInAFileWithoutAName) {
  const auto storage = makeStorage(Kind::TemporaryFile);
  const auto listener = listenTo(storage.get());
  ASSERT_EQ(writeAt(storage.get(), 4, "tail"), S_OK);
  EXPECT_EQ(contentOf(storage.get()), std::string("\0\0\0\0tail", 8));
  ASSERT_EQ(storage->setSize(2), S_OK);
  // Unlike the memory storage, this one sends no size notice, neither for the extending write nor
  // for setSize.
  EXPECT_EQ(listener->sizeChanges(), 0u);
  // Checked while the storage is still alive: its file has no entry in the folder even when in
  // use.
  EXPECT_TRUE(std::filesystem::is_empty(tempfiles::privateFolder()));
}

TEST_F(TempFileStorageTest, FolderThatCannotBeUsedFailsTheCreation) {
  const std::filesystem::path folder = tempfiles::privateFolder();
  // remove raises if the folder still has entries. A link to a directory then takes its place, and
  // creation must refuse it rather than follow it. TMPDIR has to be set, since its value is used
  // unchecked.
  std::filesystem::remove(folder);
  std::filesystem::create_directory_symlink(std::filesystem::path(std::getenv("TMPDIR")), folder);
  ComPtr<IStreamData> storage;
  EXPECT_TRUE(FAILED(TempFileStreamData::create(0, nullptr, storage.put())));
  EXPECT_FALSE(storage);
}

}  // namespace
