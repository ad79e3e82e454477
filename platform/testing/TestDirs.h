#pragma once
// Every test runs with folders of its own: a fresh directory per test that holds
// the registry hives, the data root, the configuration and the temporary files.
// The test main points VESK_REGISTRY, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME,
// TMPDIR, FIREBIRD_LOCK and VESK_SEARCHD_HOME (the search daemon's folder) into it
// before each test starts.

#include <filesystem>

namespace vesk::testing {

// The current test's own directory (created before the test body runs).
const std::filesystem::path& testDir();

// A subdirectory of testDir(), created on first use.
std::filesystem::path testSubdir(const char* name);

// Makes a fresh directory for the named test and points the environment into it.
void enterTestDir(const char* suite, const char* test);

// Removes the test's directory unless it is to be kept.
void leaveTestDir(bool keep);

// At the end of the run: removes the run's root folder when no test directory was kept.
void finishRun();

}  // namespace vesk::testing
