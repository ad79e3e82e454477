/*
 * Tests storages through their COM interfaces on a file kept in memory. The fixture creates a new
 * file for each test, and reopen commits and closes it so that a test can check what was really
 * written. Many tests end by comparing the full list of elements, in order, which also catches
 * leftovers. Inner scopes and explicit resets matter here: they close elements, and open ones
 * block removal, renaming and replacement.
 */
#include "platform/storage/StorageObject.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/com/TaskMemory.h"
#include "platform/storage/Docfile.h"
#include "platform/storage/testing/StorageTestHelpers.h"

namespace {

using namespace storageTest;

constexpr CLSID kClass = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Name and type of every element, in enumeration order.
std::vector<std::pair<std::u16string, DWORD>> elementsOf(IStorage* storage) {
  // Next gives S_FALSE when it returns fewer than the three asked for, yet those it did return are
  // valid. The entries are therefore handled before the result is tested: four elements arrive as
  // 3 with S_OK, then 1 with S_FALSE.
  std::vector<std::pair<std::u16string, DWORD>> out;
  ComPtr<IEnumSTATSTG> elements;
  EXPECT_EQ(storage->EnumElements(0, nullptr, 0, elements.put()), S_OK);
  STATSTG stat[3];
  ULONG fetched = 0;
  HRESULT hr;
  do {
    hr = elements->Next(3, stat, &fetched);
    for (ULONG i = 0; i < fetched; ++i) {
      out.emplace_back(stat[i].pwcsName, stat[i].type);
      // Each name is a separate allocation that passes to the caller.
      CoTaskMemFree(stat[i].pwcsName);
    }
  } while (hr == S_OK);
  EXPECT_EQ(hr, S_FALSE);
  return out;
}

class StorageObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes_.get(), kCreateMode, 0, root_.put()), S_OK); }
  // Commits, releases the root and opens the file again.
  ComPtr<IStorage> reopen(DWORD mode = kReadMode) {
    EXPECT_EQ(root_->Commit(STGC_DEFAULT), S_OK);
    // After this root_ is null, so a test has to go on with the storage that is returned.
    root_.reset();
    return openStorage(bytes_.get(), mode);
  }

  // Declared before root_, so it is ready when SetUp runs and is released after the storage that
  // uses it.
  ComPtr<ILockBytes> bytes_ = memoryBytes();
  ComPtr<IStorage> root_;
};

// Shorter names come first and letters decide only between equal lengths: "zz" has 2 characters,
// "Beta" 4, "alpha" 5 and the last one 19. Beta therefore precedes alpha. The same order is
// expected before and after the file is written.
TEST_F(StorageObjectTest, NamesAreFoundWithoutRegardToCaseAndListedInDirectoryOrder) {
  writeStream(root_.get(), u"Beta", pattern(5, 1));
  writeStream(root_.get(), u"alpha", pattern(5, 2));
  writeStream(root_.get(), u"\x05SummaryInformation", pattern(5, 3));
  subStorage(root_.get(), u"zz", true);
  EXPECT_EQ(readStream(root_.get(), u"BETA"), pattern(5, 1));
  ComPtr<IStream> clash;
  EXPECT_EQ(root_->CreateStream(u"ALPHA", kChildMode, 0, 0, clash.put()), STG_E_FILEALREADYEXISTS);
  const std::vector<std::pair<std::u16string, DWORD>> expected = {{u"zz", STGTY_STORAGE},
                                                                  {u"Beta", STGTY_STREAM},
                                                                  {u"alpha", STGTY_STREAM},
                                                                  {u"\x05SummaryInformation", STGTY_STREAM}};
  EXPECT_EQ(elementsOf(root_.get()), expected);
  EXPECT_EQ(elementsOf(reopen().get()), expected);
}

TEST_F(StorageObjectTest, RenameAndDestroy) {
  writeStream(root_.get(), u"one", pattern(10, 1));
  writeStream(root_.get(), u"two", pattern(10, 2));
  {
    ComPtr<IStorage> sub = subStorage(root_.get(), u"sub", true);
    writeStream(sub.get(), u"inside", pattern(10, 3));
  }
  // "TWO" differs from the existing "two" only in case and so clashes, while "one" to "ONE" below
  // meets only itself.
  EXPECT_EQ(root_->RenameElement(u"one", u"TWO"), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root_->RenameElement(u"missing", u"x"), STG_E_FILENOTFOUND);
  EXPECT_EQ(root_->RenameElement(u"one", u"a:b"), STG_E_INVALIDNAME);
  EXPECT_EQ(root_->RenameElement(u"one", u"ONE"), S_OK);
  EXPECT_EQ(root_->RenameElement(u"ONE", u"first"), S_OK);
  EXPECT_EQ(root_->DestroyElement(u"missing"), STG_E_FILENOTFOUND);
  {
    ComPtr<IStream> open;
    ASSERT_EQ(root_->OpenStream(u"two", nullptr, kChildMode, 0, open.put()), S_OK);
    EXPECT_EQ(root_->DestroyElement(u"two"), STG_E_ACCESSDENIED);
    EXPECT_EQ(root_->RenameElement(u"two", u"second"), STG_E_ACCESSDENIED);
    ComPtr<IStorage> sub = subStorage(root_.get(), u"sub", false);
    ComPtr<IStream> inside;
    ASSERT_EQ(sub->OpenStream(u"inside", nullptr, kChildMode, 0, inside.put()), S_OK);
    // Closing the storage leaves the stream inside it open, which is the state the next check
    // needs.
    sub.reset();
    // An element open below a storage keeps the storage too.
    EXPECT_EQ(root_->DestroyElement(u"sub"), STG_E_ACCESSDENIED);
  }
  // The scope above has closed both streams, so the removal refused a moment ago now succeeds.
  EXPECT_EQ(root_->DestroyElement(u"sub"), S_OK);
  ComPtr<IStorage> file = reopen();
  EXPECT_EQ(elementsOf(file.get()),
            (std::vector<std::pair<std::u16string, DWORD>>{{u"two", STGTY_STREAM}, {u"first", STGTY_STREAM}}));
  EXPECT_EQ(readStream(file.get(), u"first"), pattern(10, 1));
}

// Goes from storage to stream and back under one name. The first attempt to go back fails because
// the stream is still open, and succeeds once it is released.
TEST_F(StorageObjectTest, CreateFlagReplacesAnElementOfEitherKind) {
  subStorage(root_.get(), u"x", true);
  ComPtr<IStream> stream;
  ASSERT_EQ(root_->CreateStream(u"x", kChildMode | STGM_CREATE, 0, 0, stream.put()), S_OK);
  EXPECT_EQ(stream->Write("abc", 3, nullptr), S_OK);
  ComPtr<IStorage> storage;
  EXPECT_EQ(root_->CreateStorage(u"x", kChildMode | STGM_CREATE, 0, 0, storage.put()), STG_E_ACCESSDENIED);
  stream.reset();
  EXPECT_EQ(root_->CreateStorage(u"x", kChildMode | STGM_CREATE, 0, 0, storage.put()), S_OK);
  storage.reset();
  EXPECT_EQ(elementsOf(reopen().get()), (std::vector<std::pair<std::u16string, DWORD>>{{u"x", STGTY_STORAGE}}));
}

TEST_F(StorageObjectTest, ClassStateBitsAndTimesAreKept) {
  FILETIME created = int64ToFileTime(130000000000000000LL);
  FILETIME modified = int64ToFileTime(131000000000000000LL);
  ASSERT_EQ(root_->SetClass(kClass), S_OK);
  {
    ComPtr<IStorage> sub = subStorage(root_.get(), u"sub", true);
    ASSERT_EQ(sub->SetClass(kClass), S_OK);
    // From 0, the mask 0xFF00 lets through only 0xF000 of 0xF0F0. The next call adds 0x000F under
    // its own mask and keeps the rest, giving the 0xF00F expected after reopening.
    ASSERT_EQ(sub->SetStateBits(0xF0F0, 0xFF00), S_OK);
    ASSERT_EQ(sub->SetStateBits(0x000F, 0x000F), S_OK);
  }
  // Set through the parent after sub is closed. Both times are fixed values, so the check after
  // reopening cannot pass by matching the current time.
  ASSERT_EQ(root_->SetElementTimes(u"sub", &created, nullptr, &modified), S_OK);
  ASSERT_EQ(root_->SetElementTimes(u"none", &created, nullptr, nullptr), STG_E_FILENOTFOUND);
  ComPtr<IStorage> file = reopen();
  STATSTG stat{};
  ASSERT_EQ(file->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.clsid, kClass);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STORAGE));
  // Stat reports the mode word given when the storage was opened.
  EXPECT_EQ(stat.grfMode, kReadMode);
  ComPtr<IStorage> sub = subStorage(file.get(), u"sub", false, kChildReadMode);
  ASSERT_EQ(sub->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(std::u16string(stat.pwcsName), u"sub");
  CoTaskMemFree(stat.pwcsName);
  EXPECT_EQ(stat.clsid, kClass);
  EXPECT_EQ(stat.grfStateBits, 0xF00Fu);
  EXPECT_EQ(fileTimeToInt64(stat.ctime), fileTimeToInt64(created));
  EXPECT_EQ(fileTimeToInt64(stat.mtime), fileTimeToInt64(modified));
  // The storage was opened for reading only, so even setting the same class again is refused.
  EXPECT_EQ(sub->SetClass(kClass), STG_E_ACCESSDENIED);
}

// Three streams take different paths: "first" is committed and must survive, "second" is undone by
// Revert, and "uncommitted" is lost when the storage is released without a commit.
TEST_F(StorageObjectTest, TransactedStorageCommitsAndReverts) {
  writeStream(root_.get(), u"kept", pattern(10, 1));
  ComPtr<IStorage> sub = subStorage(root_.get(), u"sub", true, kChildMode | STGM_TRANSACTED);
  writeStream(sub.get(), u"first", pattern(20, 2));
  ASSERT_EQ(sub->Commit(STGC_DEFAULT), S_OK);
  writeStream(sub.get(), u"second", pattern(30, 3));
  ComPtr<IStream> open;
  // Opened before Revert on purpose: an open stream does not stop the revert but is cut off by it.
  ASSERT_EQ(sub->OpenStream(u"first", nullptr, kChildMode, 0, open.put()), S_OK);
  ASSERT_EQ(sub->Revert(), S_OK);
  // Elements opened from the discarded copy are gone.
  BYTE byte = 0;
  EXPECT_EQ(open->Read(&byte, 1, nullptr), STG_E_REVERTED);
  EXPECT_EQ(elementsOf(sub.get()), (std::vector<std::pair<std::u16string, DWORD>>{{u"first", STGTY_STREAM}}));
  // The storage itself stays usable after Revert and works on a fresh copy of the committed state.
  EXPECT_EQ(readStream(sub.get(), u"first"), pattern(20, 2));
  writeStream(sub.get(), u"uncommitted", pattern(5, 4));
  open.reset();
  sub.reset();
  ComPtr<IStorage> file = reopen();
  ComPtr<IStorage> reopened = subStorage(file.get(), u"sub", false, kChildReadMode);
  EXPECT_EQ(elementsOf(reopened.get()), (std::vector<std::pair<std::u16string, DWORD>>{{u"first", STGTY_STREAM}}));
}

TEST_F(StorageObjectTest, TransactedRootWritesOnlyOnCommit) {
  writeStream(root_.get(), u"base", pattern(10, 1));
  // The reopening commits "base" first, so the file already holds it when the transacted root
  // starts.
  ComPtr<IStorage> root = reopen(STGM_TRANSACTED | kChildMode);
  // The raw bytes are compared, so any write to the file before the commit would show, even one
  // that left the elements readable.
  const Bytes before = allBytes(bytes_.get());
  writeStream(root.get(), u"later", pattern(6000, 2));
  ASSERT_EQ(root->DestroyElement(u"base"), S_OK);
  EXPECT_EQ(allBytes(bytes_.get()), before);
  ASSERT_EQ(root->Revert(), S_OK);
  EXPECT_EQ(readStream(root.get(), u"base"), pattern(10, 1));
  writeStream(root.get(), u"committed", pattern(6000, 3));
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // Written after the commit and never committed, so it must be missing from the file.
  writeStream(root.get(), u"dropped", pattern(10, 4));
  root.reset();
  ComPtr<IStorage> file = openStorage(bytes_.get(), kReadMode);
  EXPECT_EQ(elementsOf(file.get()),
            (std::vector<std::pair<std::u16string, DWORD>>{{u"base", STGTY_STREAM}, {u"committed", STGTY_STREAM}}));
  EXPECT_EQ(readStream(file.get(), u"committed"), pattern(6000, 3));
}

TEST_F(StorageObjectTest, CopyToAndMoveElementTo) {
  writeStream(root_.get(), u"top", pattern(100, 1));
  writeStream(root_.get(), u"skip", pattern(100, 2));
  {
    ComPtr<IStorage> sub = subStorage(root_.get(), u"sub", true);
    writeStream(sub.get(), u"inside", pattern(5000, 3));
    subStorage(sub.get(), u"deeper", true);
    ASSERT_EQ(sub->SetClass(kClass), S_OK);
  }
  ComPtr<ILockBytes> otherBytes = memoryBytes();
  ComPtr<IStorage> other;
  ASSERT_EQ(StgCreateDocfileOnILockBytes(otherBytes.get(), kCreateMode, 0, other.put()), S_OK);
  OLECHAR skipName[] = u"skip";
  OLECHAR* exclude[] = {skipName, nullptr};
  // The null entry ends the exclusion list; "skip" is missing from the copy while the other two
  // elements arrive.
  ASSERT_EQ(root_->CopyTo(0, nullptr, exclude, other.get()), S_OK);
  EXPECT_EQ(elementsOf(other.get()),
            (std::vector<std::pair<std::u16string, DWORD>>{{u"sub", STGTY_STORAGE}, {u"top", STGTY_STREAM}}));
  {
    ComPtr<IStorage> copied = subStorage(other.get(), u"sub", false);
    EXPECT_EQ(readStream(copied.get(), u"inside"), pattern(5000, 3));
    STATSTG stat{};
    ASSERT_EQ(copied->Stat(&stat, STATFLAG_NONAME), S_OK);
    // The class was set on the source's sub-storage, so this shows that a copy carries more than
    // names and data.
    EXPECT_EQ(stat.clsid, kClass);
  }
  // Only storages when streams are excluded.
  ComPtr<IStorage> onlyStorages = subStorage(other.get(), u"onlyStorages", true);
  // With streams excluded, "top" and "skip" stay behind and only the sub-storage is copied.
  ASSERT_EQ(root_->CopyTo(1, &IID_IStream, nullptr, onlyStorages.get()), S_OK);
  EXPECT_EQ(elementsOf(onlyStorages.get()), (std::vector<std::pair<std::u16string, DWORD>>{{u"sub", STGTY_STORAGE}}));

  // Into itself or below itself is refused.
  ComPtr<IStorage> sub = subStorage(root_.get(), u"sub", false);
  EXPECT_EQ(root_->CopyTo(0, nullptr, nullptr, root_.get()), STG_E_ACCESSDENIED);
  // The target lies inside the tree being copied. It is open as a direct storage, so its node is
  // found below the root.
  EXPECT_EQ(root_->CopyTo(0, nullptr, nullptr, sub.get()), STG_E_ACCESSDENIED);

  // Within one file: the element arrives under its new name and leaves its old place.
  ASSERT_EQ(root_->MoveElementTo(u"top", sub.get(), u"moved", STGMOVE_MOVE), S_OK);
  // A copy leaves the original in place, unlike the move before it.
  ASSERT_EQ(sub->MoveElementTo(u"inside", root_.get(), u"copied", STGMOVE_COPY), S_OK);
  // The name "moved" is already taken in the target, so the move fails. The final listing still
  // has "skip", which shows that a failed move keeps its source.
  EXPECT_EQ(root_->MoveElementTo(u"skip", sub.get(), u"moved", STGMOVE_MOVE), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root_->MoveElementTo(u"skip", sub.get(), u"x", STGMOVE_SHALLOWCOPY), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(readStream(sub.get(), u"moved"), pattern(100, 1));
  // Releases the last element opened from the root before the file is committed and reopened.
  sub.reset();
  ComPtr<IStorage> file = reopen();
  EXPECT_EQ(elementsOf(file.get()), (std::vector<std::pair<std::u16string, DWORD>>{
                                        {u"sub", STGTY_STORAGE}, {u"skip", STGTY_STREAM}, {u"copied", STGTY_STREAM}}));
  EXPECT_EQ(readStream(file.get(), u"copied"), pattern(5000, 3));
}

// The clone is made after "a" has been skipped, so it starts at "b" and reads "bc". Reading from
// it does not move the original, which still has three elements ahead.
TEST_F(StorageObjectTest, EnumeratorSkipsResetsAndClones) {
  for (const char16_t* name : {u"a", u"b", u"c", u"d"}) writeStream(root_.get(), name, pattern(1, 1));
  ComPtr<IEnumSTATSTG> elements;
  ASSERT_EQ(root_->EnumElements(0, nullptr, 0, elements.put()), S_OK);
  EXPECT_EQ(elements->Skip(1), S_OK);
  ComPtr<IEnumSTATSTG> clone;
  ASSERT_EQ(elements->Clone(clone.put()), S_OK);
  STATSTG stat[2];
  ULONG fetched = 0;
  ASSERT_EQ(clone->Next(2, stat, &fetched), S_OK);
  EXPECT_EQ(std::u16string(stat[0].pwcsName) + stat[1].pwcsName, u"bc");
  CoTaskMemFree(stat[0].pwcsName);
  CoTaskMemFree(stat[1].pwcsName);
  // Only three elements are left, so skipping five gives S_FALSE and stops at the end, where the
  // next fetch returns nothing.
  EXPECT_EQ(elements->Skip(5), S_FALSE);
  EXPECT_EQ(elements->Next(1, stat, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // The count may be left out only when a single element is asked for, as two lines further down.
  EXPECT_EQ(elements->Next(2, stat, nullptr), STG_E_INVALIDPARAMETER);
  ASSERT_EQ(elements->Reset(), S_OK);
  ASSERT_EQ(elements->Next(1, stat, nullptr), S_OK);
  EXPECT_EQ(std::u16string(stat[0].pwcsName), u"a");
  CoTaskMemFree(stat[0].pwcsName);
}

}  // namespace
