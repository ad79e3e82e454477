/*
 * Checks the files the writer produces, both from their raw bytes and through readers. The first
 * test saves storages with various numbers of children, decodes the directory and walks the
 * sibling tree to verify order, colours and black heights. The second writes a version 4 file
 * straight from nodes, changes it through the storage interface and has the gsf tool read a stream
 * back, so that tool must be installed.
 */
#include "platform/storage/ImageWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/storage/Docfile.h"
#include "platform/storage/Format.h"
#include "platform/storage/testing/StorageTestHelpers.h"
#include "platform/testing/TestDirs.h"

namespace {

using namespace storageTest;
using namespace compoundFile;

std::vector<DirEntry> directoryOf(const Bytes& file) {
  const Header header = decodeHeader(std::span<const BYTE, kHeaderSize>(file.data(), kHeaderSize));
  const size_t sectorSize = size_t{1} << header.sectorShift;
  std::vector<DirEntry> entries;
  // The writer puts the directory in consecutive sectors just before the FAT.
  const size_t begin = (size_t{header.firstDirectorySector} + 1) * sectorSize;
  // The first DIFAT slot names the first FAT sector, which is where the directory stops. Unused
  // entries at the end of its last sector are returned as well.
  const size_t end = (size_t{header.difat[0]} + 1) * sectorSize;
  for (size_t at = begin; at < end; at += kDirEntrySize) {
    DirEntry entry;
    decodeDirEntry(std::span<const BYTE, kDirEntrySize>(file.data() + at, kDirEntrySize), entry);
    entries.push_back(entry);
  }
  return entries;
}

// Checks the sibling tree under `top` and returns its black height.
int checkSiblings(const std::vector<DirEntry>& entries, ULONG top, bool parentRed,
                  std::vector<std::u16string>& inOrder) {
  // An empty subtree counts as one black node. Red nodes add nothing to the height, so a lone
  // black node gives 2 and so does a black node with two red children.
  if (top == kNoEntry) return 1;
  const DirEntry& entry = entries.at(top);
  const bool red = entry.color == EntryColor::Red;
  EXPECT_FALSE(red && parentRed) << "two red nodes in a row";
  const int left = checkSiblings(entries, entry.left, red, inOrder);
  // Adding the name between the two subtrees yields the tree's search order, which the test then
  // checks for ascending names.
  inOrder.push_back(entry.name);
  const int right = checkSiblings(entries, entry.right, red, inOrder);
  EXPECT_EQ(left, right) << "unequal black heights";
  return left + (red ? 0 : 1);
}

TEST(ImageWriter, SiblingTreesAreValidRedBlackSearchTrees) {
  // Counts such as 1, 3, 7 and 255 fill every level of the tree; the others leave gaps in the
  // lowest one, where red nodes are needed.
  for (size_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 100, 255}) {
    SCOPED_TRACE(count);
    ComPtr<ILockBytes> bytes = memoryBytes();
    {
      ComPtr<IStorage> root;
      ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), kCreateMode, 0, root.put()), S_OK);
      for (size_t i = 0; i < count; ++i) {
        // Names of mixed lengths and cases, created out of order.
        const size_t n = (i * 37) % count;
        // Each n gives its own name: the last digit picks the letter and the tens the length, so
        // 23 becomes "Nameddd".
        std::u16string name =
            (n % 2 ? u"Name" : u"x") + std::u16string(n / 10 + 1, static_cast<char16_t>(u'a' + n % 10));
        writeStream(root.get(), name, {});
      }
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    const std::vector<DirEntry> entries = directoryOf(allBytes(bytes.get()));
    std::vector<std::u16string> inOrder;
    checkSiblings(entries, entries.at(0).child, false, inOrder);
    EXPECT_EQ(entries.at(entries.at(0).child).color, EntryColor::Black);
    ASSERT_EQ(inOrder.size(), count);
    // Strictly less, so a repeated name would fail too.
    for (size_t i = 1; i < inOrder.size(); ++i) EXPECT_LT(compareElementNames(inOrder[i - 1], inOrder[i]), 0);
  }
}

TEST(ImageWriter, Version4FilesAreWrittenReadAndKept) {
  ComPtr<ILockBytes> bytes = memoryBytes();
  auto root = Node::makeStorage(u"Root Entry", currentFileTime());
  auto sub = Node::makeStorage(u"sub", currentFileTime());
  auto small = Node::makeStream(u"small");
  // 3000 bytes go into the mini stream and 100000 into regular sectors, so both paths are tried
  // with 4096-byte sectors.
  small->content->write(0, pattern(3000, 1).data(), 3000);
  auto big = Node::makeStream(u"big");
  big->content->write(0, pattern(100000, 2).data(), 100000);
  sub->children.emplace(u"big", big);
  root->children.emplace(u"small", small);
  root->children.emplace(u"sub", sub);
  writeImage(bytes, *root, 4);
  EXPECT_EQ(allBytes(bytes.get()).size() % 4096, 0u);

  {
    ComPtr<IStorage> file = openStorage(bytes.get(), kReadWriteMode);
    EXPECT_EQ(readStream(file.get(), u"small"), pattern(3000, 1));
    EXPECT_EQ(readStream(subStorage(file.get(), u"sub", false).get(), u"big"), pattern(100000, 2));
    writeStream(file.get(), u"added", pattern(10, 3));
    ASSERT_EQ(file->Commit(STGC_DEFAULT), S_OK);
  }
  const Bytes written = allBytes(bytes.get());
  // The commit above rewrote the file, and it must not have fallen back to version 3.
  EXPECT_EQ(written[26], 4);  // major version
  const std::filesystem::path path = vesk::testing::testDir() / "v4.ole";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(written.data()), written.size());
  FILE* pipe = popen(("gsf cat '" + path.string() + "' sub/big").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  Bytes read;
  // The character is kept as an int, because as a byte 0xFF could not be told from EOF.
  for (int c; (c = fgetc(pipe)) != EOF;) read.push_back(static_cast<BYTE>(c));
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(read, pattern(100000, 2));
}

}  // namespace
