// Files written here read by an independent implementation of the format (the gsf
// tool of libgsf), and files it writes read here.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/storage/Docfile.h"
#include "platform/storage/testing/StorageTestHelpers.h"
#include "platform/testing/TestDirs.h"

namespace {

using namespace storageTest;
namespace fs = std::filesystem;

// Standard output of a command that must succeed.
std::string run(const std::string& command) {
  // The output passes through a pipe and is collected by byte count, so binary data with zero
  // bytes arrives whole. Error output is not captured, and an exit status other than 0 fails the
  // test.
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return {};
  std::string output;
  std::array<char, 65536> chunk;
  for (size_t got; (got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output.append(chunk.data(), got);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

// Protects spaces in a path from the shell; a path with a single quote in it would end the quoting
// early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Path to size of every stream ('f' lines of `gsf list`); storages get -1.
std::map<std::string, long long> gsfList(const fs::path& file) {
  std::map<std::string, long long> entries;
  std::istringstream lines(run("gsf list " + quoted(file)));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    // Lines are split at white space, with the path taken from the last word and a stream's size
    // from the word before it. Paths with spaces would therefore be misread, and the tests use
    // none.
    std::vector<std::string> tokens;
    for (std::string token; words >> token;) tokens.push_back(token);
    // Drops headings and the root's own line, so the map holds only the elements below the root.
    if (tokens.size() < 3 || (tokens[0] != "f" && tokens[0] != "d") || tokens.back() == "*root*") continue;
    entries[tokens.back()] = tokens[0] == "f" ? std::stoll(tokens[tokens.size() - 2]) : -1;
  }
  return entries;
}

void saveFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes loadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes the same set of streams at the root and two storages down, then compares both the listing
// and every stream's data with what gsf reports.
TEST(IndependentReader, ReadsWhatIsWrittenHere) {
  ComPtr<ILockBytes> bytes = memoryBytes();
  // path -> contents; storages map to nullopt.
  std::map<std::string, std::optional<Bytes>> expected;
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), kCreateMode, 0, root.put()), S_OK);
    ComPtr<IStorage> sub = subStorage(root.get(), u"Sub", true);
    ComPtr<IStorage> deeper = subStorage(sub.get(), u"Deeper", true);
    expected["Sub"] = std::nullopt;
    expected["Sub/Deeper"] = std::nullopt;
    // The sizes surround the borders of the format: one byte, exactly one mini sector (64), and
    // 4095, 4096 and 4097 around the cutoff where streams leave the mini stream.
    const size_t sizes[] = {1, 64, 100, 4095, 4096, 4097, 70000};
    for (size_t size : sizes) {
      const std::string name = "s" + std::to_string(size);
      const std::u16string wide(name.begin(), name.end());
      expected[name] = pattern(size, static_cast<unsigned>(size));
      writeStream(root.get(), wide, *expected[name]);
      // The seed differs by one from that of the root's stream of the same name, so mixing up the
      // two would show in the data.
      expected["Sub/Deeper/" + name] = pattern(size, static_cast<unsigned>(size) + 1);
      writeStream(deeper.get(), wide, *expected["Sub/Deeper/" + name]);
    }
    // Large enough for more FAT sectors than the header lists, so the DIFAT chain is used.
    expected["huge"] = pattern(8 << 20, 42);
    // 8 MiB are 16384 sectors of 512 bytes, and at 128 entries per sector they alone need 128 FAT
    // sectors, more than the 109 the header can list.
    writeStream(root.get(), u"huge", *expected["huge"]);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  const fs::path file = vesk::testing::testDir() / "written.ole";
  saveFile(file, allBytes(bytes.get()));

  std::map<std::string, long long> listed = gsfList(file);
  // Equal counts, together with finding each expected path below, rule out extra elements in the
  // file.
  ASSERT_EQ(listed.size(), expected.size());
  for (const auto& [path, data] : expected) {
    SCOPED_TRACE(path);
    ASSERT_EQ(listed.count(path), 1u);
    if (!data) {
      EXPECT_EQ(listed[path], -1);
      continue;
    }
    EXPECT_EQ(listed[path], static_cast<long long>(data->size()));
    const std::string cat = run("gsf cat " + quoted(file) + " '" + path + "'");
    EXPECT_TRUE(Bytes(cat.begin(), cat.end()) == *data);
  }
}

// Goes the other way round: gsf builds a file from a directory tree, which is read here, extended
// by one stream, saved and then listed by gsf again.
TEST(IndependentReader, FilesItWritesAreReadAndRewrittenHere) {
  const fs::path source = vesk::testing::testSubdir("source");
  fs::create_directories(source / "a" / "b");
  // One stream for each case: empty, in the mini stream, exactly at the cutoff and well above it,
  // spread over three levels.
  const std::map<std::string, Bytes> files = {
      {"empty", {}}, {"a/small", pattern(100, 1)}, {"a/cutoff", pattern(4096, 2)}, {"a/b/big", pattern(20000, 3)}};
  for (const auto& [path, data] : files) saveFile(source / path, data);
  const fs::path file = vesk::testing::testDir() / "foreign.ole";
  // Changing into the source directory first makes the names in the file relative to it. A failed
  // cd also gives a nonzero status, which run reports.
  run("cd " + quoted(source) + " && gsf createole " + quoted(file) + " empty a 2>/dev/null");

  ComPtr<ILockBytes> bytes = memoryBytes(loadFile(file));
  {
    ComPtr<IStorage> root = openStorage(bytes.get(), kReadWriteMode);
    ASSERT_TRUE(root);
    EXPECT_TRUE(readStream(root.get(), u"empty").empty());
    ComPtr<IStorage> a = subStorage(root.get(), u"a", false);
    EXPECT_EQ(readStream(a.get(), u"small"), files.at("a/small"));
    EXPECT_EQ(readStream(a.get(), u"cutoff"), files.at("a/cutoff"));
    EXPECT_EQ(readStream(subStorage(a.get(), u"b", false).get(), u"big"), files.at("a/b/big"));
    // The added stream makes the commit save a changed tree, in which the streams made by gsf have
    // to survive next to the new one.
    writeStream(a.get(), u"added", pattern(300, 4));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  const fs::path rewritten = vesk::testing::testDir() / "rewritten.ole";
  saveFile(rewritten, allBytes(bytes.get()));
  // The whole map is compared, so a lost, renamed or resized element fails. The empty stream must
  // stay listed with size 0, apart from the storages' -1.
  EXPECT_EQ(gsfList(rewritten), (std::map<std::string, long long>{{"a", -1},
                                                                  {"a/b", -1},
                                                                  {"a/b/big", 20000},
                                                                  {"a/cutoff", 4096},
                                                                  {"a/small", 100},
                                                                  {"a/added", 300},
                                                                  {"empty", 0}}));
  // The listing shows only sizes; reading the deepest stream back also proves that its data came
  // through the rewrite unchanged.
  const std::string big = run("gsf cat " + quoted(rewritten) + " a/b/big");
  EXPECT_EQ(Bytes(big.begin(), big.end()), files.at("a/b/big"));
}

}  // namespace
