/*
 * Drives the adaptive storage through its IStreamData interface and checks after each step which
 * kind of inner storage holds the bytes and that the content is unchanged. The fixture makes an
 * unused storage for each test and compares the module's lock count before and after, so a leaked
 * reference fails the test that caused it. Sizes are chosen just below, at and just above the
 * points where a switch happens. Further tests cover what listeners are told, how flags follow a
 * switch and how ends that would wrap are refused.
 */
#include "comsupport/AdaptiveStreamData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comsupport/testing/StreamTesting.h"

namespace {

using vesk::testing::contentOf;
using vesk::testing::CRecordingListener;
using vesk::testing::pattern;
using vesk::testing::StreamEvent;
using Kind = AdaptiveStreamData::Kind;

constexpr ULONG kThreshold = AdaptiveStreamData::kDefaultThreshold;

class AdaptiveStreamDataTest : public ::testing::Test {
 protected:
  // The count is taken in the initialiser list, before the constructor body creates the storage,
  // so that it is a baseline without it.
  AdaptiveStreamDataTest() : locksBefore_(ComModule::lockCount()) {
    EXPECT_EQ(AdaptiveStreamData::create(0, nullptr, storage_.put(), kThreshold), S_OK);
  }
  ~AdaptiveStreamDataTest() override {
    // Members are destroyed only after this body, so the storage has to be released by hand before
    // the counts are compared.
    storage_.reset();
    EXPECT_EQ(ComModule::lockCount(), locksBefore_) << "an object was left alive";
  }

  // The cast holds because create makes nothing but AdaptiveStreamData objects.
  Kind kind() const { return static_cast<AdaptiveStreamData*>(storage_.get())->kind(); }
  HRESULT write(ULONGLONG offset, const std::string& bytes) {
    return storage_->write(bytes.data(), static_cast<ULONG>(bytes.size()), offset, nullptr);
  }

  LONG locksBefore_;
  ComPtr<IStreamData> storage_;
};

TEST_F(AdaptiveStreamDataTest, FirstUseChoosesTheInnerStorage) {
  EXPECT_EQ(kind(), Kind::None);
  // Starts at a value no empty storage has, so the check below proves that getSize wrote it.
  ULONGLONG size = 99;
  EXPECT_EQ(storage_->getSize(&size), S_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(kind(), Kind::Memory);

  struct Case {
    ULONG firstWrite;
    Kind kind;
  };
  // A first write from offset 0 ends at its own length: 1,999,999 stays below the threshold and
  // 2,000,000 reaches it.
  for (const Case& c : {Case{kThreshold - 1, Kind::Memory}, Case{kThreshold, Kind::TemporaryFile}}) {
    ComPtr<IStreamData> fresh;
    ASSERT_EQ(AdaptiveStreamData::create(0, nullptr, fresh.put(), kThreshold), S_OK);
    const std::string bytes = pattern(c.firstWrite);
    ASSERT_EQ(fresh->write(bytes.data(), c.firstWrite, 0, nullptr), S_OK);
    EXPECT_EQ(static_cast<AdaptiveStreamData*>(fresh.get())->kind(), c.kind) << c.firstWrite;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two million bytes.
    EXPECT_TRUE(contentOf(fresh.get()) == bytes);
  }
}

TEST_F(AdaptiveStreamDataTest, ContentSurvivesGrowingIntoAFileAndShrinkingBack) {
  const std::string bytes = pattern(kThreshold - 1);
  ASSERT_EQ(write(0, bytes), S_OK);
  EXPECT_EQ(kind(), Kind::Memory);
  // One byte at offset 1,999,999 ends at exactly 2,000,000, so the 1,999,999 bytes already in
  // memory must be copied into the file first.
  ASSERT_EQ(write(kThreshold - 1, "!"), S_OK);
  EXPECT_EQ(kind(), Kind::TemporaryFile);
  EXPECT_TRUE(contentOf(storage_.get()) == bytes + "!");

  // The steps build on each other: 1,000,000 is not below half the threshold and stays in the
  // file, 999,999 goes into memory, and 3,000,000 goes back into a file.
  struct Step {
    ULONGLONG size;
    Kind kind;
  };
  // Back into memory only below half the threshold.
  for (const Step& step : {Step{kThreshold / 2, Kind::TemporaryFile}, Step{kThreshold / 2 - 1, Kind::Memory},
                           Step{kThreshold * 3 / 2, Kind::TemporaryFile}}) {
    ASSERT_EQ(storage_->setSize(step.size), S_OK);
    EXPECT_EQ(kind(), step.kind) << step.size;
    const std::string content = contentOf(storage_.get());
    ASSERT_EQ(content.size(), step.size);
    // Only the first 999,999 bytes survive the smallest cut, so no step compares more than that;
    // what the last step adds by growing is left unchecked.
    const std::size_t kept = std::min<std::size_t>(step.size, kThreshold / 2 - 1);
    EXPECT_TRUE(content.compare(0, kept, bytes, 0, kept) == 0) << step.size;
  }
}

// The file holds more than a memory block can; the cut back into memory keeps what stays.
TEST_F(AdaptiveStreamDataTest, CuttingAFileLargerThanMemoryMovesOnlyWhatStays) {
  ASSERT_EQ(write(0, "kept"), S_OK);
  // 5,000,000,000 is more than 32 bits can count, so a cut that copied the whole file into memory
  // first could not succeed.
  ASSERT_EQ(storage_->setSize(5000000000ULL), S_OK);
  EXPECT_EQ(kind(), Kind::TemporaryFile);
  // createData gets 4 as the number of bytes to copy, so copyStart sizes the memory storage to 4
  // and never reads the rest.
  ASSERT_EQ(storage_->setSize(4), S_OK);
  EXPECT_EQ(kind(), Kind::Memory);
  EXPECT_EQ(contentOf(storage_.get()), "kept");
}

TEST_F(AdaptiveStreamDataTest, EndsThatReachTheThresholdMoveTheContent) {
  ASSERT_EQ(write(0, pattern(100)), S_OK);
  // The write starts at 1,999,995 and ends at 2,000,005, so it crosses the threshold although it
  // brings only ten bytes.
  ASSERT_EQ(write(kThreshold - 5, "0123456789"), S_OK);
  EXPECT_EQ(kind(), Kind::TemporaryFile);
  const std::string content = contentOf(storage_.get());
  ASSERT_EQ(content.size(), kThreshold + 5);
  EXPECT_EQ(content.substr(0, 100), pattern(100));
  EXPECT_EQ(content.substr(kThreshold - 5), "0123456789");

  ComPtr<IStreamData> locked;
  ASSERT_EQ(AdaptiveStreamData::create(0, nullptr, locked.put(), kThreshold), S_OK);
  ASSERT_EQ(locked->write("abc", 3, 0, nullptr), S_OK);
  // The region ends at exactly 2,000,000. The end does not wrap, so this refusal comes from the
  // inner storage, after prepareFor has already moved the three bytes into a file.
  EXPECT_EQ(locked->lockRegion(kThreshold - 10, 10, 0), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(static_cast<AdaptiveStreamData*>(locked.get())->kind(), Kind::TemporaryFile);
  EXPECT_EQ(contentOf(locked.get()), "abc");
}

TEST_F(AdaptiveStreamDataTest, ListenersSeeOneStorageAndNothingOfASwitch) {
  const auto listener = CRecordingListener::make();
  LONG cookie = 0;
  ASSERT_EQ(storage_->registerCallback(listener.get(), &cookie), S_OK);
  // Events must name the adaptive storage as their source, never the inner one that raised them.
  IStreamData* const self = storage_.get();

  ASSERT_EQ(write(0, "small"), S_OK);
  ASSERT_EQ(storage_->commit(0), S_OK);
  EXPECT_EQ(listener->events,
            (std::vector<StreamEvent>{{StreamEvent::SizeChanged, self}, {StreamEvent::Commit, self}}));

  listener->events.clear();
  // Ends at 2,000,005 and so switches to a file; neither the copy nor the write that follows is
  // expected to send an event.
  ASSERT_EQ(write(5, pattern(kThreshold)), S_OK);
  EXPECT_TRUE(listener->events.empty());
  ASSERT_EQ(storage_->commit(0), S_OK);
  EXPECT_EQ(listener->events, (std::vector<StreamEvent>{{StreamEvent::Commit, self}}));

  // Back into memory: only the cut that follows the switch is told.
  listener->events.clear();
  // 10 is below half the threshold, so the file's first ten bytes move into memory silently before
  // the size is set.
  ASSERT_EQ(storage_->setSize(10), S_OK);
  EXPECT_EQ(kind(), Kind::Memory);
  ASSERT_EQ(storage_->commit(0), S_OK);
  EXPECT_EQ(listener->events,
            (std::vector<StreamEvent>{{StreamEvent::SizeChanged, self}, {StreamEvent::Commit, self}}));
  EXPECT_EQ(storage_->unregisterCallback(cookie), S_OK);
}

// A listener's failure comes back through the inner storage, which keeps the change.
TEST_F(AdaptiveStreamDataTest, ListenerFailureIsTheCommitsAnswer) {
  const auto listener = CRecordingListener::make();
  LONG cookie = 0;
  ASSERT_EQ(storage_->registerCallback(listener.get(), &cookie), S_OK);
  ASSERT_EQ(write(0, "small"), S_OK);
  listener->commitAnswer = STG_E_WRITEFAULT;
  // The failed delivery leaves the content counted as changed, which is why the next commit tells
  // the listener again.
  EXPECT_EQ(storage_->commit(0), STG_E_WRITEFAULT);
  listener->commitAnswer = S_OK;
  EXPECT_EQ(storage_->commit(0), S_OK);
  // Nothing has changed since the successful commit, so this one succeeds without telling anyone:
  // three commits, two deliveries.
  EXPECT_EQ(storage_->commit(0), S_OK);
  EXPECT_EQ(listener->commits(), 2u);
  EXPECT_EQ(storage_->unregisterCallback(cookie), S_OK);
}

// Its own lock is left as well while its listeners are told through the inner storage.
TEST_F(AdaptiveStreamDataTest, ListenersRunWithoutTheStoragesLock) {
  vesk::testing::expectCommitsAcrossTheListenersLock(storage_.get());
}

TEST_F(AdaptiveStreamDataTest, FlagsReachEveryInnerStorage) {
  ASSERT_EQ(write(0, "abc"), S_OK);
  // The storage is in memory here, so the flag reaches an inner storage that already exists; the
  // write at the threshold below checks one made later.
  ASSERT_EQ(storage_->setFlags(STREAM_DATA_READONLY, nullptr), S_OK);
  DWORD flags = 0;
  EXPECT_EQ(storage_->getFlags(&flags), S_OK);
  EXPECT_EQ(flags, STREAM_DATA_READONLY);
  EXPECT_EQ(write(0, "x"), STG_E_ACCESSDENIED);
  EXPECT_EQ(storage_->setSize(1), STG_E_ACCESSDENIED);

  // A refused write that reaches the threshold has still moved the content.
  EXPECT_EQ(write(kThreshold, "x"), STG_E_ACCESSDENIED);
  EXPECT_EQ(kind(), Kind::TemporaryFile);
  // The file that replaced the memory storage must refuse as well, which shows that createData
  // handed the flags on.
  EXPECT_EQ(write(0, "x"), STG_E_ACCESSDENIED);
  EXPECT_EQ(contentOf(storage_.get()), "abc");

  ASSERT_EQ(storage_->setFlags(0, nullptr), S_OK);
  EXPECT_EQ(write(0, "x"), S_OK);
  EXPECT_EQ(contentOf(storage_.get()), "xbc");
}

// Asked to shrink below half the threshold, a read-only file goes back into memory with its
// whole content, and only then is the cut refused.
TEST_F(AdaptiveStreamDataTest, ReadOnlyFileMovesIntoMemoryWholeAndRefusesTheCut) {
  const std::string bytes = pattern(kThreshold + 10);
  ASSERT_EQ(write(0, bytes), S_OK);
  ASSERT_EQ(kind(), Kind::TemporaryFile);
  ASSERT_EQ(storage_->setFlags(STREAM_DATA_READONLY, nullptr), S_OK);
  // 10 asks for the move into memory, and all 2,000,010 bytes go along although they exceed the
  // threshold: only the requested size decides here, not the amount copied.
  EXPECT_EQ(storage_->setSize(10), STG_E_ACCESSDENIED);
  EXPECT_EQ(kind(), Kind::Memory);
  EXPECT_TRUE(contentOf(storage_.get()) == bytes);
}

TEST_F(AdaptiveStreamDataTest, EndsBeyondTwoToTheSixtyFourAreRefusedInPlace) {
  const ULONGLONG top = ~0ULL;
  // Three bytes start in memory and 2,000,000 in a file, so the refusal is checked for both kinds.
  for (const ULONG size : {3u, kThreshold}) {
    ComPtr<IStreamData> storage;
    ASSERT_EQ(AdaptiveStreamData::create(0, nullptr, storage.put(), kThreshold), S_OK);
    const std::string bytes = pattern(size);
    ASSERT_EQ(storage->write(bytes.data(), size, 0, nullptr), S_OK);
    const Kind before = static_cast<AdaptiveStreamData*>(storage.get())->kind();
    // offset + count and offset + length would wrap to small ends.
    EXPECT_EQ(storage->write("xyz", 3, top - 1, nullptr), STG_E_MEDIUMFULL) << size;
    // The sums would wrap to 1 for the write and to 4 for the lock, ends that look perfectly
    // ordinary.
    EXPECT_EQ(storage->lockRegion(top - 5, 10, 0), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(static_cast<AdaptiveStreamData*>(storage.get())->kind(), before);
    EXPECT_TRUE(contentOf(storage.get()) == bytes);
  }
}

TEST_F(AdaptiveStreamDataTest, CopiesThroughItsOwnContent) {
  const std::string bytes = pattern(kThreshold + 10);
  ASSERT_EQ(write(0, bytes), S_OK);
  ComPtr<IStreamData> target;
  ASSERT_EQ(AdaptiveStreamData::create(0, nullptr, target.put(), kThreshold), S_OK);
  // The copy sets the target's size to 2,000,010 before the first byte, so the target starts as a
  // file and never passes through memory. The bytes follow in chunks of 1,000,000, 1,000,000 and
  // 10.
  ASSERT_EQ(storage_->copyTo(target.get()), S_OK);
  EXPECT_EQ(static_cast<AdaptiveStreamData*>(target.get())->kind(), Kind::TemporaryFile);
  EXPECT_TRUE(contentOf(target.get()) == bytes);
}

}  // namespace
