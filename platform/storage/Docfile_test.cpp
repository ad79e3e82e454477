/*
 * Exercises the two entry points end to end on lock bytes from memoryBytes: which modes and
 * arguments they take, and whether what was written comes back. The round-trip tests keep a Tree
 * of expected contents beside the file and compare it with the one treeOf reads through the
 * storage interfaces, using collect for the recursion. An element can be open only once at a time,
 * so streams and storages are released before a walk reaches them. The mode tests run tables of
 * cases, each labelled in the trace.
 */
#include "platform/storage/Docfile.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/com/TaskMemory.h"
#include "platform/storage/testing/StorageTestHelpers.h"

namespace {

using namespace storageTest;

// Every element below `storage` by path ("Sub/Deeper/name"); storages end in '/'.
using Tree = std::map<std::u16string, Bytes>;

// Fills an out parameter because the ASSERT macros need a function returning void. A failed ASSERT
// leaves only the current call, so the tree may then be partial and the caller goes on.
void collect(IStorage* storage, const std::u16string& prefix, Tree& out) {
  ComPtr<IEnumSTATSTG> elements;
  ASSERT_EQ(storage->EnumElements(0, nullptr, 0, elements.put()), S_OK);
  STATSTG stat{};
  while (elements->Next(1, &stat, nullptr) == S_OK) {
    const std::u16string name = stat.pwcsName;
    CoTaskMemFree(stat.pwcsName);
    if (stat.type == STGTY_STORAGE) {
      // The entry for the storage itself makes empty storages count in the comparison, and its
      // slash sets it apart from a stream.
      out[prefix + name + u"/"] = {};
      // The temporary reference lives until the recursive call returns, so the child is open
      // during its walk and closed before the next sibling. Read mode lets the walk work below a
      // read-only root too.
      collect(subStorage(storage, name, false, kChildReadMode).get(), prefix + name + u"/", out);
    } else {
      ASSERT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
      Bytes data = readStream(storage, name);
      // The size reported by the enumeration must agree with the bytes really read.
      EXPECT_EQ(stat.cbSize.QuadPart, data.size());
      out[prefix + name] = std::move(data);
    }
  }
}

Tree treeOf(IStorage* storage) {
  Tree tree;
  collect(storage, u"", tree);
  return tree;
}

// Appends the size in decimal, so u"s" and 4095 give u"s4095". The digits are ASCII, which makes
// the cast of each char enough.
std::u16string sizedName(const char16_t* prefix, size_t size) {
  std::u16string name = prefix;
  for (char c : std::to_string(size)) name.push_back(static_cast<char16_t>(c));
  return name;
}

// Sizes around the mini sector, the sector, the mini stream cutoff, and several sectors.
const size_t kSizes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 70000};

// A file with streams of every size in the root and in a storage, and a storage below that.
Tree writeSample(IStorage* root) {
  Tree expected;
  ComPtr<IStorage> sub = subStorage(root, u"Sub", true);
  ComPtr<IStorage> deeper = subStorage(sub.get(), u"Deeper", true);
  // treeOf reports storages as entries with no bytes, so the expected tree needs them as well.
  // With twelve sizes in two places, the leaf and these two, it ends with 27 entries.
  expected[u"Sub/"] = {};
  expected[u"Sub/Deeper/"] = {};
  for (size_t size : kSizes) {
    const std::u16string name = sizedName(u"s", size);
    expected[name] = pattern(size, static_cast<unsigned>(size));
    writeStream(root, name, expected[name]);
    // Adding 7 asks for another pattern than the root stream of the same name has: s513 uses 513
    // in the root and 520 here. Reading one in place of the other would then show up.
    expected[u"Sub/" + name] = pattern(size, static_cast<unsigned>(size) + 7);
    writeStream(sub.get(), name, expected[u"Sub/" + name]);
  }
  expected[u"Sub/Deeper/leaf"] = pattern(5000, 99);
  writeStream(deeper.get(), u"leaf", expected[u"Sub/Deeper/leaf"]);
  return expected;
}

// Runs one file through three openings: written and committed, read back read-only, then changed
// and committed again. The expected tree is updated along with each change, so one comparison
// covers both the changed and the untouched elements.
TEST(Docfile, NestedElementsSurviveCommitAndReopenByteForByte) {
  ComPtr<ILockBytes> bytes = memoryBytes();
  Tree expected;
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), kCreateMode, 0, root.put()), S_OK);
    expected = writeSample(root.get());
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  {
    ComPtr<IStorage> root = openStorage(bytes.get(), kReadMode);
    EXPECT_EQ(treeOf(root.get()), expected);
    ComPtr<IStream> stream;
    // The root was opened for reading, so creating, opening for writing and destroying must each
    // be refused, although s1 exists.
    EXPECT_EQ(root->CreateStream(u"new", kChildMode, 0, 0, stream.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->OpenStream(u"s1", nullptr, kChildMode, 0, stream.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->DestroyElement(u"s1"), STG_E_ACCESSDENIED);
  }
  // Changes that move streams across the mini stream cutoff, while the untouched ones
  // are still read in place from the image that the commit overwrites.
  {
    ComPtr<IStorage> root = openStorage(bytes.get(), kReadWriteMode);
    // Growing from 4095 to 4097 bytes crosses the 4096-byte cutoff upwards; s4097 shrinking to 10
    // bytes crosses it downwards.
    expected[u"s4095"] = pattern(4097, 1);
    writeStream(root.get(), u"s4095", expected[u"s4095"]);
    expected[u"s4097"] = pattern(10, 2);
    writeStream(root.get(), u"s4097", expected[u"s4097"]);
    ComPtr<IStorage> sub = subStorage(root.get(), u"Sub", false);
    ASSERT_EQ(sub->DestroyElement(u"s1"), S_OK);
    expected.erase(u"Sub/s1");
    ComPtr<IStream> stream;
    ASSERT_EQ(sub->OpenStream(u"s70000", nullptr, kChildMode, 0, stream.put()), S_OK);
    // The patch covers bytes 30000 to 30999 of 70000, so the size stays the same and the bytes on
    // both sides must survive from the earlier image.
    LARGE_INTEGER middle{};
    middle.QuadPart = 30000;
    ASSERT_EQ(stream->Seek(middle, STREAM_SEEK_SET, nullptr), S_OK);
    const Bytes patch = pattern(1000, 3);
    ASSERT_EQ(stream->Write(patch.data(), static_cast<ULONG>(patch.size()), nullptr), S_OK);
    std::copy(patch.begin(), patch.end(), expected[u"Sub/s70000"].begin() + 30000);
    // Both must be closed before treeOf below opens Sub and s70000 again, as a second open would
    // be refused.
    stream.reset();
    sub.reset();
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    // Reading through the root that is still open checks that its contents are right after the
    // commit replaced the file; the last line of the test checks the bytes themselves through a
    // new opening.
    EXPECT_EQ(treeOf(root.get()), expected);
  }
  EXPECT_EQ(treeOf(openStorage(bytes.get(), kReadMode).get()), expected);
}

// The stream keeps the document alive after the root is released, and no Commit is called. The
// data can reach the lock bytes only through the write made when the document is destroyed.
TEST(Docfile, DirectRootIsWrittenWhenItsLastObjectGoes) {
  ComPtr<ILockBytes> bytes = memoryBytes();
  ComPtr<IStream> stream;
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), kCreateMode, 0, root.put()), S_OK);
    ASSERT_EQ(root->CreateStream(u"late", kChildMode, 0, 0, stream.put()), S_OK);
  }
  // The root is gone; the stream still writes into the file.
  const Bytes data = pattern(9000, 5);
  ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(data.size()), nullptr), S_OK);
  // This drops the last reference and thereby triggers the write, so it must come before the file
  // is opened again.
  stream.reset();
  EXPECT_EQ(readStream(openStorage(bytes.get(), kReadMode).get(), u"late"), data);
}

// Three bytes are enough to count as existing content, since creation looks at the size and not at
// the format.
TEST(Docfile, CreateRefusesExistingContentWithoutCreateFlag) {
  ComPtr<ILockBytes> bytes = memoryBytes({1, 2, 3});
  ComPtr<IStorage> root;
  EXPECT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, root.put()),
            STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root.get(), nullptr);
  // With the create flag the same bytes are replaced by an empty compound file, whose tree has no
  // entries.
  ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), kCreateMode, 0, root.put()), S_OK);
  root.reset();
  EXPECT_TRUE(treeOf(openStorage(bytes.get(), kReadMode).get()).empty());
}

// Checks modes from a table first, then the pointer and reserved arguments one by one. The file
// made here is the model for the open cases.
TEST(Docfile, ModesAndArguments) {
  ComPtr<ILockBytes> file = memoryBytes();
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(file.get(), kCreateMode, 0, root.put()), S_OK);
  }
  struct Case {
    const char* what;
    bool create;
    DWORD mode;
    HRESULT expected;
  };
  // STGM access is 0, 1 or 2 and sharing goes up to 0x40, so 0x3 and 0x50 match no defined value.
  const Case cases[] = {
      {"create read-write", true, kCreateMode, S_OK},
      {"create read-only", true, STGM_CREATE | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG},
      {"create transacted", true, STGM_CREATE | STGM_TRANSACTED | kChildMode, S_OK},
      {"create simple transacted", true, kCreateMode | STGM_TRANSACTED, STG_E_INVALIDFLAG},
      {"create delete-on-release", true, kCreateMode | STGM_DELETEONRELEASE, STG_E_INVALIDFLAG},
      {"create convert", true, STGM_CONVERT | kChildMode, STG_E_INVALIDFUNCTION},
      {"open read", false, kReadMode, S_OK},
      {"open read-write", false, kReadWriteMode, S_OK},
      {"open write-only", false, STGM_WRITE | STGM_SHARE_EXCLUSIVE, S_OK},
      {"open transacted", false, STGM_TRANSACTED | kChildMode, S_OK},
      {"open with create", false, kCreateMode, STG_E_INVALIDFLAG},
      {"open access 3", false, 0x3 | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG},
      {"open share 0x50", false, 0x50, STG_E_INVALIDFLAG},
      {"open unknown bit", false, kReadMode | 0x80, STG_E_INVALIDFLAG},
      {"open priority", false, STGM_PRIORITY, STG_E_INVALIDFUNCTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each open case gets its own copy of the model file, so a case that opens for writing cannot
    // influence the next one.
    ComPtr<ILockBytes> bytes = c.create ? memoryBytes() : memoryBytes(allBytes(file.get()));
    ComPtr<IStorage> root;
    const HRESULT hr = c.create ? StgCreateDocfileOnILockBytes(bytes.get(), c.mode, 0, root.put())
                                : StgOpenStorageOnILockBytes(bytes.get(), nullptr, c.mode, nullptr, 0, root.put());
    EXPECT_EQ(hr, c.expected);
    // A storage must be handed out exactly when the call is expected to succeed.
    EXPECT_EQ(root.get() != nullptr, SUCCEEDED(c.expected));
  }

  // A non-null start value, never dereferenced, shows that a failing call clears the pointer;
  // starting from null would prove nothing.
  IStorage* out = reinterpret_cast<IStorage*>(1);
  EXPECT_EQ(StgOpenStorageOnILockBytes(nullptr, nullptr, kReadMode, nullptr, 0, &out), STG_E_INVALIDPOINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(StgOpenStorageOnILockBytes(file.get(), nullptr, kReadMode, nullptr, 0, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(StgOpenStorageOnILockBytes(file.get(), nullptr, kReadMode, nullptr, 1, &out), STG_E_INVALIDPARAMETER);
  OLECHAR name[] = u"x";
  // A name list ends with a null entry. Its contents do not matter here, as a list that is not
  // null is refused outright.
  OLECHAR* exclude[] = {name, nullptr};
  EXPECT_EQ(StgOpenStorageOnILockBytes(file.get(), nullptr, kReadMode, exclude, 0, &out), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(StgCreateDocfileOnILockBytes(file.get(), kCreateMode, 1, &out), STG_E_INVALIDPARAMETER);
}

// Covers the modes and names of elements below a writable root that holds the stream s and the
// storage d.
TEST(Docfile, ElementModes) {
  ComPtr<ILockBytes> bytes = memoryBytes();
  ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), kCreateMode, 0, root.put()), S_OK);
  writeStream(root.get(), u"s", pattern(10, 1));
  subStorage(root.get(), u"d", true);
  struct Case {
    const char* what;
    bool storage;
    bool create;
    const char16_t* name;
    DWORD mode;
    HRESULT expected;
  };
  // The rows share one root, so their order counts: the creations of n must fail without leaving
  // an element, or the row that opens a missing stream would find it. The two long names have 26
  // letters plus 6 or 5 digits; 31 units is the longest name accepted, as the format's 32-unit
  // field includes the terminator.
  const Case cases[] = {
      {"stream without exclusive share", false, true, u"n", STGM_READWRITE | STGM_SHARE_DENY_WRITE,
       STG_E_INVALIDFUNCTION},
      {"transacted stream", false, true, u"n", kChildMode | STGM_TRANSACTED, STG_E_INVALIDFUNCTION},
      {"simple stream", false, true, u"n", kChildMode | STGM_SIMPLE, STG_E_INVALIDFLAG},
      {"existing stream without create", false, true, u"s", kChildMode, STG_E_FILEALREADYEXISTS},
      {"open stream with create", false, false, u"s", kChildMode | STGM_CREATE, STG_E_INVALIDFLAG},
      {"open storage as stream", false, false, u"d", kChildMode, STG_E_FILENOTFOUND},
      {"open missing stream", false, false, u"n", kChildMode, STG_E_FILENOTFOUND},
      {"stream name with a slash", false, true, u"a/b", kChildMode, STG_E_INVALIDNAME},
      {"stream name of 32 units", false, true, u"abcdefghijklmnopqrstuvwxyz012345", kChildMode, STG_E_INVALIDNAME},
      {"empty stream name", false, true, u"", kChildMode, STG_E_INVALIDNAME},
      {"stream name of 31 units", false, true, u"abcdefghijklmnopqrstuvwxyz01234", kChildMode, S_OK},
      {"storage without exclusive share", true, true, u"n", STGM_READWRITE, STG_E_INVALIDFUNCTION},
      {"existing storage without create", true, true, u"d", kChildMode, STG_E_FILEALREADYEXISTS},
      {"open stream as storage", true, false, u"s", kChildMode, STG_E_FILENOTFOUND},
      {"transacted storage", true, true, u"t", kChildMode | STGM_TRANSACTED, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HRESULT hr;
    if (c.storage) {
      // Declared inside the branch, so the element is closed again before the next row runs.
      ComPtr<IStorage> element;
      hr = c.create ? root->CreateStorage(c.name, c.mode, 0, 0, element.put())
                    : root->OpenStorage(c.name, nullptr, c.mode, nullptr, 0, element.put());
      EXPECT_EQ(element.get() != nullptr, SUCCEEDED(hr));
    } else {
      ComPtr<IStream> element;
      hr = c.create ? root->CreateStream(c.name, c.mode, 0, 0, element.put())
                    : root->OpenStream(c.name, nullptr, c.mode, 0, element.put());
      EXPECT_EQ(element.get() != nullptr, SUCCEEDED(hr));
    }
    EXPECT_EQ(hr, c.expected);
  }

  // One open at a time; an element opened read-only refuses writes.
  ComPtr<IStream> first;
  ComPtr<IStream> second;
  // The stream was created as s and is opened as S, so this also shows that names match without
  // regard to case. The next open then meets the same element, already open, and is refused.
  ASSERT_EQ(root->OpenStream(u"S", nullptr, kChildReadMode, 0, first.put()), S_OK);
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kChildReadMode, 0, second.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(first->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
  // The root could be written; the refusals below come from the mode in which d itself was opened.
  ComPtr<IStorage> readOnly = subStorage(root.get(), u"d", false, kChildReadMode);
  ComPtr<IStorage> nested;
  EXPECT_EQ(readOnly->CreateStorage(u"n", kChildMode, 0, 0, nested.put()), STG_E_ACCESSDENIED);
  // No n exists in d, yet the answer is access denied and not file not found: the mode is checked
  // before the name is looked up.
  EXPECT_EQ(readOnly->OpenStorage(u"n", nullptr, kChildMode, nullptr, 0, nested.put()), STG_E_ACCESSDENIED);
}

}  // namespace
