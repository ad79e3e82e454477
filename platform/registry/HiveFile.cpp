/*
 * Turns a tree into the text of a hive file and back. Writing goes depth first, a key's values
 * before its subkeys, so that a depth number is enough to show the nesting in a flat list of
 * lines. Reading rebuilds it with a stack of the open keys and gives up at the first line that
 * breaks a rule, so a partly read tree is not returned.
 */
#include "platform/registry/HiveFile.h"

#include <vector>

#include "platform/registry/HiveText.h"

namespace registry {
using namespace hivetext;

namespace {

constexpr std::string_view kHeader = "vesk-hive 1";

void putKey(std::string& out, const Key& key, unsigned depth) {
  putKeyLine(out, key, depth);
  for (const auto& value : key.values) putValueLine(out, value);
  for (const auto& subkey : key.subkeys) putKey(out, *subkey, depth + 1);
}

}  // namespace

std::string serializeTree(const Tree& tree) {
  std::string out(kHeader);
  out += "\nsequence ";
  putNumber(out, tree.sequence);
  out += '\n';
  putKey(out, tree.root, 0);
  out += "end\n";
  return out;
}

// For sequence 42 this is 28: 12 for the first line, 12 for the sequence line and 4 for the end
// line, newlines counted.
std::size_t headerBytes(std::uint64_t sequence) {
  std::string lines(kHeader);
  lines += "\nsequence ";
  putNumber(lines, sequence);
  return lines.size() + std::string_view("\nend\n").size();
}

std::optional<std::uint64_t> parseSequence(std::string_view head) {
  const std::string prefix = std::string(kHeader) + "\nsequence ";
  if (head.substr(0, prefix.size()) != prefix) return std::nullopt;
  // The number counts only with its newline; otherwise a head cut inside 1234 could pass as 12.
  const std::size_t end = head.find('\n', prefix.size());
  std::uint64_t sequence = 0;
  if (end == std::string_view::npos || !getNumber(head.substr(prefix.size(), end - prefix.size()), sequence))
    return std::nullopt;
  return sequence;
}

std::optional<Tree> parseTree(std::string_view text) {
  Tree tree;
  std::vector<Key*> stack;  // the open keys, by depth
  bool ended = false;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;  // a torn last line
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (ended) return std::nullopt;
    const auto f = fields(line);
    switch (lineNumber++) {
      case 0:
        if (line != kHeader) return std::nullopt;
        continue;
      case 1:
        if (f.size() != 2 || f[0] != "sequence" || !getNumber(f[1], tree.sequence)) return std::nullopt;
        continue;
      default: break;
    }
    if (f[0] == "end" && f.size() == 1) {
      ended = true;
    } else if (f[0] == "key" && f.size() == 9) {
      std::size_t depth = 0;
      // The root comes first and once, and a key lies at most one level below the key before it.
      // With the root and one child open the stack holds 2, so depth 1 or 2 is accepted, 3 skips a
      // level and 0 would be a second root.
      if (!getNumber(f[1], depth) || depth > stack.size() || depth > kMaxKeyDepth || (depth == 0) != stack.empty())
        return std::nullopt;
      auto name = getText(f[2]);
      auto security = getText(f[8]);
      if (!name || !security) return std::nullopt;
      Key* key = &tree.root;
      if (depth > 0) {
        Key* parent = stack[depth - 1];
        bool created = false;
        // Siblings must rise strictly by compareNames, so a look at the last one also refuses a
        // repeated name.
        if (!parent->subkeys.empty() && compareNames(parent->subkeys.back()->name, *name) >= 0) return std::nullopt;
        key = &parent->addSubkey(*name, 0, *security, created);
      } else {
        key->name = *name;
        key->security = *security;
      }
      if (!getNumber(f[3], key->id) || !getNumber(f[4], key->valuesStamp) || !getNumber(f[5], key->namesStamp) ||
          !getNumber(f[6], key->securityStamp) || !getNumber(f[7], key->lastWrite))
        return std::nullopt;
      // Closes the keys at this depth and below: with three open, a key of depth 1 leaves only the
      // root and becomes the top, where its value lines find it.
      stack.resize(depth);
      stack.push_back(key);
    } else if (f[0] == "value" && f.size() == 4 && !stack.empty()) {
      auto name = getText(f[1]);
      DWORD type = 0;
      std::vector<BYTE> data;
      if (!name || name->size() > kMaxValueNameLength || !getNumber(f[2], type) || !getData(f[3], data))
        return std::nullopt;
      if (!stack.back()->values.add(Value{std::move(*name), type, std::move(data)})) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!ended) return std::nullopt;
  tree.contentBytes = text.size() - headerBytes(tree.sequence);
  return tree;
}

}  // namespace registry
