// A stand-in for libFuzzer's driver under g++: runs every seed of the corpus folders
// and files named on the command line, then random mutations of them until the time
// is up. It understands the libFuzzer options the project uses:
//   -max_total_time=<seconds>   mutate for this long after the seeds (default 5)
//   -runs=<n>                   stop after n mutated runs
//   -seed=<n>                   seed of the random mutations (default: from the clock)
//   -artifact_prefix=<path>     where a crashing input is written (default "./")
// A crash or a sanitizer report writes the input to <prefix>crash-<hash> first.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present only when a sanitizer runtime is linked; without one the driver still writes
// the input on a fatal signal.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 1 << 20;

// The input being run, kept so that a crash can write it out.
const Bytes* gCurrent = nullptr;
std::string gArtifactPrefix = "./";

void writeCurrentInput() {
  if (gCurrent == nullptr) return;
  const std::string_view text(reinterpret_cast<const char*>(gCurrent->data()), gCurrent->size());
  const std::string path = gArtifactPrefix + "crash-" + std::to_string(std::hash<std::string_view>{}(text));
  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(gCurrent->data(), 1, gCurrent->size(), out);
    std::fclose(out);
    std::fprintf(stderr, "fuzz driver: input written to %s\n", path.c_str());
  }
}

void onFatalSignal(int sig) {
  writeCurrentInput();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const Bytes& input) {
  gCurrent = &input;
  // A copy of exactly the input's size, so that reads past it are seen by ASan.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  gCurrent = nullptr;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxInput) bytes.resize(kMaxInput);
  return bytes;
}

void collectSeeds(const std::filesystem::path& path, std::vector<Bytes>& seeds) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) seeds.push_back(readFile(file));
  } else if (std::filesystem::is_regular_file(path, ec)) {
    seeds.push_back(readFile(path));
  }
}

// One random change of the kinds a byte-level fuzzer makes.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  Bytes mutate(const std::vector<Bytes>& seeds) {
    Bytes input = seeds[pick(seeds.size())];
    const size_t steps = 1 + pick(8);
    for (size_t i = 0; i < steps; ++i) step(input, seeds);
    if (input.size() > kMaxInput) input.resize(kMaxInput);
    return input;
  }

 private:
  size_t pick(size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(rng_); }

  uint8_t interestingByte() {
    static constexpr uint8_t kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, '\\', '{', '}', '<', '>', '&', ';',
                                         '\'', '"', '(', ')', '@', '|', '!', ' ', '\n', '\r', '%', '?', ','};
    return pick(2) ? kBytes[pick(sizeof kBytes)] : static_cast<uint8_t>(pick(256));
  }

  void step(Bytes& input, const std::vector<Bytes>& seeds) {
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!input.empty()) input[pick(input.size())] = interestingByte();
        break;
      case 2:  // insert bytes
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), 1 + pick(4),
                     interestingByte());
        break;
      case 3: {  // erase a range
        if (input.empty()) break;
        const size_t at = pick(input.size());
        const size_t count = 1 + pick(std::min<size_t>(16, input.size() - at));
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 4: {  // duplicate a range
        if (input.empty()) break;
        const size_t at = pick(input.size());
        const size_t count = 1 + pick(std::min<size_t>(64, input.size() - at));
        const Bytes chunk(input.begin() + static_cast<std::ptrdiff_t>(at),
                          input.begin() + static_cast<std::ptrdiff_t>(at + count));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), chunk.begin(), chunk.end());
        break;
      }
      case 5:  // cut the end
        if (!input.empty()) input.resize(pick(input.size()));
        break;
      case 6: {  // splice another seed in
        const Bytes& other = seeds[pick(seeds.size())];
        if (other.empty()) break;
        const size_t from = pick(other.size());
        const size_t count = 1 + pick(std::min<size_t>(256, other.size() - from));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + count));
        break;
      }
      case 7: {  // an extreme little-endian integer
        if (input.size() < 4) break;
        const size_t at = pick(input.size() - 3);
        static constexpr uint32_t kValues[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x10000, 4096};
        const uint32_t value = kValues[pick(std::size(kValues))];
        std::memcpy(&input[at], &value, sizeof value);
        break;
      }
      default: {  // swap two bytes
        if (input.size() < 2) break;
        std::swap(input[pick(input.size())], input[pick(input.size())]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  double seconds = 5;
  long long maxRuns = -1;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) { return std::string(arg.substr(name.size())); };
    if (arg.starts_with("-max_total_time=")) {
      seconds = std::stod(value("-max_total_time="));
    } else if (arg.starts_with("-runs=")) {
      maxRuns = std::stoll(value("-runs="));
    } else if (arg.starts_with("-seed=")) {
      seed = std::stoull(value("-seed="));
    } else if (arg.starts_with("-artifact_prefix=")) {
      gArtifactPrefix = value("-artifact_prefix=");
    } else if (arg.starts_with("-")) {
      std::cerr << "fuzz driver: unknown option " << arg << "\n";
      return 2;
    } else {
      collectSeeds(argv[i], seeds);
    }
  }

  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(writeCurrentInput);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, onFatalSignal);

  if (seeds.empty()) seeds.emplace_back();
  for (const Bytes& input : seeds) run(input);

  Mutator mutator(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long long runs = 0;
  while ((maxRuns < 0 || runs < maxRuns) && std::chrono::steady_clock::now() < end) {
    run(mutator.mutate(seeds));
    ++runs;
  }
  std::cerr << "fuzz driver: " << seeds.size() << " seeds, " << runs << " mutated runs, seed " << seed << "\n";
  return 0;
}
