// Malformed and truncated compound files are refused with an error, never a crash.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/com/TaskMemory.h"
#include "platform/storage/Docfile.h"
#include "platform/storage/testing/StorageTestHelpers.h"

namespace {

using namespace storageTest;

constexpr size_t kSector = 512;

// Assembles a little-endian value. The top byte is widened to ULONG before its shift, since as a
// promoted int a byte of 0x80 or more would be shifted into the sign bit.
ULONG get32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (ULONG{b[at + 3]} << 24);
}
void put32(Bytes& b, size_t at, ULONG v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}
void put16(Bytes& b, size_t at, USHORT v) {
  b[at] = static_cast<BYTE>(v);
  b[at + 1] = static_cast<BYTE>(v >> 8);
}
// Sector numbers count from after the header, which takes up the first 512 bytes: sector 0 lies at
// offset 512, sector 3 at 2048.
size_t sectorAt(ULONG sector) { return (size_t{sector} + 1) * kSector; }

// The sample: "big" (5000 bytes, ten sectors), "small" (100 bytes, two mini sectors)
// and the storage "sub" holding "inner" (10 bytes).
class Sample {
 public:
  Sample() {
    ComPtr<ILockBytes> lockBytes = memoryBytes();
    {
      // The inner scope releases the storage objects before the bytes are copied out, so the copy
      // is taken from a committed file that nothing has open.
      ComPtr<IStorage> root;
      EXPECT_EQ(StgCreateDocfileOnILockBytes(lockBytes.get(), kCreateMode, 0, root.put()), S_OK);
      writeStream(root.get(), u"big", pattern(5000, 1));
      writeStream(root.get(), u"small", pattern(100, 2));
      writeStream(subStorage(root.get(), u"sub", true).get(), u"inner", pattern(10, 3));
      EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    bytes = allBytes(lockBytes.get());
  }

  ULONG firstDirectorySector() const { return get32(bytes, 48); }
  // Offset 76 holds the number of the first FAT sector. Looking only there covers sectors 0 to 127
  // (128 entries of 4 bytes), which is enough for a sample with ten sectors of big stream data and
  // a few of tables.
  size_t fatEntry(ULONG sector) const { return sectorAt(get32(bytes, 76)) + 4 * sector; }
  size_t miniFatEntry(ULONG miniSector) const { return sectorAt(get32(bytes, 60)) + 4 * miniSector; }
  size_t entry(ULONG id) const { return sectorAt(firstDirectorySector()) + 128 * id; }
  // The directory id of a named entry (the directory sectors are consecutive here).
  ULONG idOf(const std::u16string& name) const {
    // The root and four named elements take 5 * 128 = 640 bytes, so the directory fills two
    // sectors, and those hold eight entries.
    for (ULONG id = 0; id < 8; ++id) {
      const size_t at = entry(id);
      std::u16string stored;
      for (size_t i = 0; i < name.size(); ++i)
        stored.push_back(static_cast<char16_t>(bytes[at + 2 * i] | (bytes[at + 2 * i + 1] << 8)));
      // The unit after the name must start with a zero byte, or a longer name with the same
      // beginning would match too.
      if (stored == name && bytes[at + 2 * name.size()] == 0) return id;
    }
    ADD_FAILURE() << "no entry";
    return 0;
  }
  size_t entryOf(const std::u16string& name) const { return entry(idOf(name)); }
  ULONG startOf(const std::u16string& name) const { return get32(bytes, entryOf(name) + 116); }

  Bytes bytes;
};

// Opens a private copy of the bytes read-only and hands back the result code. On the way it checks
// that a storage comes out exactly when the call succeeds.
HRESULT openResult(const Bytes& bytes) {
  ComPtr<ILockBytes> lockBytes = memoryBytes(bytes);
  ComPtr<IStorage> root;
  const HRESULT hr = StgOpenStorageOnILockBytes(lockBytes.get(), nullptr, kReadMode, nullptr, 0, root.put());
  EXPECT_EQ(root.get() != nullptr, SUCCEEDED(hr));
  return hr;
}

// Reads everything an opened file offers; only errors may come back.
void walk(IStorage* storage, int depth = 0) {
  ComPtr<IEnumSTATSTG> elements;
  // The depth is tested before anything is opened, so the recursion stays bounded even when a
  // damaged file still opens.
  if (depth > 300 || FAILED(storage->EnumElements(0, nullptr, 0, elements.put()))) return;
  STATSTG stat{};
  while (elements->Next(1, &stat, nullptr) == S_OK) {
    if (stat.type == STGTY_STORAGE) {
      ComPtr<IStorage> sub;
      if (SUCCEEDED(storage->OpenStorage(stat.pwcsName, nullptr, kChildReadMode, nullptr, 0, sub.put()))) {
        walk(sub.get(), depth + 1);
      }
    } else {
      ComPtr<IStream> stream;
      if (SUCCEEDED(storage->OpenStream(stat.pwcsName, nullptr, kChildReadMode, 0, stream.put()))) {
        BYTE chunk[4096];
        ULONG got = 0;
        // A stream is read to its end or to its first error. Both are acceptable, and the data
        // itself is not compared because the damage may have changed it.
        while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &got)) && got > 0) {
        }
      }
    }
    // The enumerator hands over ownership of the name, so it is freed here after both branches
    // have used it to open the element.
    CoTaskMemFree(stat.pwcsName);
  }
}

TEST(ImageReader, RefusesCorruptedFiles) {
  const Sample sample;
  // The untouched sample has to open first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_EQ(openResult(sample.bytes), S_OK);
  const ULONG dir = sample.firstDirectorySector();
  // One kind of damage and the code it must give. The lambdas that capture the sample take their
  // offsets from its intact bytes and edit only the copy passed in.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> corrupt;
    HRESULT expected;
  };
  // The values sit just past what the sample can support. 110 FAT sectors are one more than the
  // header's 109 slots, 6000 bytes need twelve sectors where "big" has ten, and 200 bytes need
  // four mini sectors where "small" has two. A name length counts bytes including the terminator,
  // so "small" has 12: 11 is odd, and 8 puts the terminator where the second last letter stands.
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, STG_E_FILEALREADYEXISTS},
      {"no signature", [](Bytes& b) { b[0] = 'M'; }, STG_E_FILEALREADYEXISTS},
      {"header cut short", [](Bytes& b) { b.resize(300); }, STG_E_DOCFILECORRUPT},
      {"last sector missing", [](Bytes& b) { b.resize(b.size() - kSector); }, STG_E_DOCFILECORRUPT},
      {"byte order", [](Bytes& b) { put16(b, 28, 0xFEFF); }, STG_E_INVALIDHEADER},
      {"major version 5", [](Bytes& b) { put16(b, 26, 5); }, STG_E_INVALIDHEADER},
      {"4096-byte sectors in version 3", [](Bytes& b) { put16(b, 30, 12); }, STG_E_INVALIDHEADER},
      {"mini sector shift", [](Bytes& b) { put16(b, 32, 7); }, STG_E_INVALIDHEADER},
      {"mini stream cutoff", [](Bytes& b) { put32(b, 56, 8192); }, STG_E_INVALIDHEADER},
      {"FAT sector count beyond the file", [](Bytes& b) { put32(b, 44, 0x7FFFFFFF); }, STG_E_DOCFILECORRUPT},
      {"FAT sector outside the file", [](Bytes& b) { put32(b, 76, 9999); }, STG_E_DOCFILECORRUPT},
      {"FAT sectors without their DIFAT", [](Bytes& b) { put32(b, 44, 110); }, STG_E_DOCFILECORRUPT},
      {"directory chain loops", [&](Bytes& b) { put32(b, sample.fatEntry(dir + 1), dir); }, STG_E_DOCFILECORRUPT},
      {"directory outside the file", [](Bytes& b) { put32(b, 48, 70000); }, STG_E_DOCFILECORRUPT},
      {"stream chain runs into the FAT",
       [&](Bytes& b) { put32(b, sample.fatEntry(sample.startOf(u"big") + 9), get32(b, 76)); }, STG_E_DOCFILECORRUPT},
      {"stream chain ends in a free sector",
       [&](Bytes& b) { put32(b, sample.fatEntry(sample.startOf(u"big") + 4), 0xFFFFFFFF); }, STG_E_DOCFILECORRUPT},
      {"stream shares the directory's sectors", [&](Bytes& b) { put32(b, sample.entryOf(u"big") + 116, dir); },
       STG_E_DOCFILECORRUPT},
      {"stream longer than its chain", [&](Bytes& b) { put32(b, sample.entryOf(u"big") + 120, 6000); },
       STG_E_DOCFILECORRUPT},
      {"small stream longer than its chain", [&](Bytes& b) { put32(b, sample.entryOf(u"small") + 120, 200); },
       STG_E_DOCFILECORRUPT},
      {"mini FAT chain loops",
       [&](Bytes& b) { put32(b, sample.miniFatEntry(sample.startOf(u"small") + 1), sample.startOf(u"small")); },
       STG_E_DOCFILECORRUPT},
      {"mini stream outside the file", [&](Bytes& b) { put32(b, sample.entry(0) + 116, 5000); }, STG_E_DOCFILECORRUPT},
      {"sibling points to itself", [&](Bytes& b) { put32(b, sample.entryOf(u"small") + 68, sample.idOf(u"small")); },
       STG_E_DOCFILECORRUPT},
      {"child points to the root", [&](Bytes& b) { put32(b, sample.entryOf(u"sub") + 76, 0); }, STG_E_DOCFILECORRUPT},
      {"child beyond the directory", [&](Bytes& b) { put32(b, sample.entryOf(u"sub") + 76, 1000); },
       STG_E_DOCFILECORRUPT},
      {"root is a storage", [&](Bytes& b) { b[sample.entry(0) + 66] = 1; }, STG_E_DOCFILECORRUPT},
      {"unallocated entry in the tree", [&](Bytes& b) { b[sample.entryOf(u"inner") + 66] = 0; }, STG_E_DOCFILECORRUPT},
      {"odd name length", [&](Bytes& b) { put16(b, sample.entryOf(u"small") + 64, 11); }, STG_E_DOCFILECORRUPT},
      {"name without terminator", [&](Bytes& b) { put16(b, sample.entryOf(u"small") + 64, 8); }, STG_E_DOCFILECORRUPT},
      {"two entries of one name",
       [&](Bytes& b) {
         // "big" becomes "SUB", which has the same length, so the length field stays right. It
         // clashes with "sub" only because names are compared without regard to case.
         put16(b, sample.entryOf(u"big"), 'S'), put16(b, sample.entryOf(u"big") + 2, 'U'),
             put16(b, sample.entryOf(u"big") + 4, 'B');
       },
       STG_E_DOCFILECORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so damage does not add up from one case to the next.
    Bytes bytes = sample.bytes;
    c.corrupt(bytes);
    EXPECT_EQ(openResult(bytes), c.expected);
  }
}

// Offset 124 is the upper half of the 64-bit size field. In a version 3 file it may hold garbage,
// so the stream must still read back as 5000 bytes.
TEST(ImageReader, IgnoresTheHighHalfOfVersion3Sizes) {
  Sample sample;
  put32(sample.bytes, sample.entryOf(u"big") + 124, 0xDEADBEEF);
  ComPtr<ILockBytes> lockBytes = memoryBytes(sample.bytes);
  EXPECT_EQ(readStream(openStorage(lockBytes.get(), kReadMode).get(), u"big"), pattern(5000, 1));
}

TEST(ImageReader, EveryTruncationIsRefused) {
  const Sample sample;
  // A step of 61 shares no factor with 512, so the cuts fall at changing places within the sectors
  // instead of only on their borders.
  for (size_t size = 0; size < sample.bytes.size(); size += 61) {
    SCOPED_TRACE(size);
    const Bytes cut(sample.bytes.begin(), sample.bytes.begin() + static_cast<std::ptrdiff_t>(size));
    // A cut inside the 8-byte signature can't be recognised as a compound file, while longer ones
    // are recognised but incomplete. With this step only size 0 takes the first branch.
    EXPECT_EQ(openResult(cut), size < 8 ? STG_E_FILEALREADYEXISTS : STG_E_DOCFILECORRUPT);
  }
}

// The fixed seed repeats the same damage on every run, so a failure can be reproduced. Opening may
// succeed or fail; the test asks only that opening and reading everything come back without a
// crash.
TEST(ImageReader, RandomDamageGivesErrorsOnly) {
  const Sample sample;
  std::mt19937 random(12345);
  std::uniform_int_distribution<size_t> position(0, sample.bytes.size() - 1);
  std::uniform_int_distribution<int> value(0, 255);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = sample.bytes;
    // Round 0 overwrites one byte, round 3 four, and then the count starts again. A drawn value
    // can equal the old byte, so a round may leave the file unchanged.
    for (int flips = 1 + round % 4; flips > 0; --flips) bytes[position(random)] = static_cast<BYTE>(value(random));
    ComPtr<ILockBytes> lockBytes = memoryBytes(bytes);
    ComPtr<IStorage> root;
    if (SUCCEEDED(StgOpenStorageOnILockBytes(lockBytes.get(), nullptr, kReadMode, nullptr, 0, root.put()))) {
      walk(root.get());
    }
  }
}

}  // namespace
