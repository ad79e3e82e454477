// Fuzz target: the reader of hive files. Any text is either refused or read into a tree
// that writes out as a hive which reads back into the same tree.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/HiveFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  registry::parseSequence(text);
  const auto tree = registry::parseTree(text);
  if (!tree) return 0;
  const std::string written = registry::serializeTree(*tree);
  const auto reread = registry::parseTree(written);
  if (!reread || registry::serializeTree(*reread) != written) std::abort();
  if (registry::parseSequence(written) != tree->sequence) std::abort();
  return 0;
}
