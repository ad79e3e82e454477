#pragma once
// The text form of a hive file, one line per key and per value, keys in depth-first
// order:
//   vesk-hive 1
//   sequence <n>
//   key <depth> <name> <id> <values stamp> <names stamp> <security stamp> <last write> <security>
//   value <name> <type> <data as hex, "-" when empty>
//   end
// Texts are UTF-8, written as "'" followed by the text with every byte up to 0x20,
// "%" and 0x7F as "%XX". The closing "end" line shows that the file is whole.

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/RegistryTree.h"

namespace registry {

std::string serializeTree(const Tree& tree);
// Nothing when the text is not a whole, well-formed hive, or when it goes beyond
// the limits of a tree (key depth, value name length).
std::optional<Tree> parseTree(std::string_view text);
// The length of a hive file's lines other than those of its keys and values.
std::size_t headerBytes(std::uint64_t sequence);
// The sequence number from the first lines of a hive file.
std::optional<std::uint64_t> parseSequence(std::string_view head);

}  // namespace registry
