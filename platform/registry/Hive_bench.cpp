// Opening and writing a hive whose one key holds 64,000 values (and twice as many,
// to show that opening grows linearly and that a write costs the same at any size).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry/Hive.h"
#include "platform/registry/HiveFile.h"
#include "platform/winerror.h"

namespace {

// Each value holds the low 16 bits of its index, low byte first, so data repeats from index 65536
// on while the names stay distinct.
registry::Tree manyValues(int values) {
  registry::Tree tree;
  tree.root.id = tree.nextStamp();
  tree.root.security = registry::kDefaultKeySecurity;
  bool created = false;
  registry::Key& key = tree.root.addSubkey(L"Many", tree.nextStamp(), tree.root.security, created);
  for (int i = 0; i < values; ++i)
    key.setValue(L"value" + std::to_wstring(i), 4, {static_cast<BYTE>(i), static_cast<BYTE>(i >> 8), 0, 0});
  return tree;
}

// A folder of its own holding the hive file.
struct HiveFolder {
  std::filesystem::path path;
  explicit HiveFolder(int values) {
    // The process id keeps benchmark processes running at the same time out of each other's
    // folder.
    path = std::filesystem::temp_directory_path() / ("vesk-hive-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before a hive opens it.
    std::ofstream(path / "HKEY_CURRENT_USER.hive", std::ios::binary) << registry::serializeTree(manyValues(values));
  }
  ~HiveFolder() { std::filesystem::remove_all(path); }
};

void BM_ParseHive(benchmark::State& state) {
  // Built before the loop, so that only parsing is timed.
  const std::string text = registry::serializeTree(manyValues(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(registry::parseTree(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseHive)->Arg(64000)->Arg(128000)->Unit(benchmark::kMillisecond);

void BM_OpenHive(benchmark::State& state) {
  const HiveFolder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new Hive in each pass, so that no pass can use a tree an earlier one had loaded.
    registry::Hive hive(folder.path, registry::Root::CurrentUser);
    const LONG status = hive.read([](const registry::Tree& tree) -> LONG {
      // value63999 is the last value of the smaller hive and exists in the larger one too, so one
      // check serves both sizes.
      const registry::Key* key = tree.root.findSubkey(L"Many");
      return key != nullptr && key->findValue(L"value63999") != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (status != ERROR_SUCCESS) state.SkipWithError("the hive did not read back");
  }
}
BENCHMARK(BM_OpenHive)->Arg(64000)->Arg(128000)->Unit(benchmark::kMillisecond);

void BM_WriteIntoKey(benchmark::State& state) {
  const HiveFolder folder(static_cast<int>(state.range(0)));
  // Opened once outside the loop: the passes time writes into a hive that stays open. Declared
  // after the folder, it is destroyed before the folder is removed.
  registry::Hive hive(folder.path, registry::Root::CurrentUser);
  DWORD counter = 0;
  for (auto _ : state) {
    const LONG status = hive.write([&](registry::Tree& tree, bool& changed) -> LONG {
      // Makes the data differ from the pass before. The first pass adds the value, later ones
      // replace it.
      ++counter;
      registry::Key& many = *tree.root.findSubkey(L"Many");
      tree.setValue(many, L"counter", 4, {static_cast<BYTE>(counter), static_cast<BYTE>(counter >> 8), 0, 0});
      tree.touchValues(many);
      changed = true;
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) state.SkipWithError("the write failed");
  }
}
BENCHMARK(BM_WriteIntoKey)->Arg(1000)->Arg(64000)->Arg(128000)->Unit(benchmark::kMicrosecond);

}  // namespace
