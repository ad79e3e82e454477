#include "platform/registry/HiveJournal.h"

#include <boost/crc.hpp>

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/registry/HiveFile.h"
#include "platform/registry/HiveText.h"

namespace registry {

using namespace hivetext;

namespace {

constexpr std::string_view kJournalHeader = "vesk-journal 1 ";
constexpr std::string_view kCommit = "commit ";

std::uint32_t checksum(std::string_view text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return crc.checksum();
}

void startLine(std::string& out, std::string_view what, const Key& key) {
  out += what;
  out += ' ';
  putNumber(out, key.id);
}

std::size_t subtreeBytes(const Key& key) {
  std::size_t bytes = keyLineLength(key);
  for (const auto& value : key.values) bytes += valueLineLength(value);
  for (const auto& subkey : key.subkeys) bytes += subtreeBytes(*subkey);
  return bytes;
}

std::size_t valuesBytes(const Key& key) {
  std::size_t bytes = 0;
  for (const auto& value : key.values) bytes += valueLineLength(value);
  return bytes;
}

// The keys of a tree by id, for applying journal lines.
class KeysById {
 public:
  explicit KeysById(Key& root) { addTree(root); }
  Key* find(std::string_view field) const {
    std::uint64_t id = 0;
    if (!getNumber(field, id)) return nullptr;
    const auto at = keys_.find(id);
    return at != keys_.end() ? at->second : nullptr;
  }
  bool add(Key& key) { return keys_.emplace(key.id, &key).second; }
  // Forgets the key and every key below it, before they are removed.
  void forget(const Key& key) {
    keys_.erase(key.id);
    for (const auto& subkey : key.subkeys) forget(*subkey);
  }

 private:
  void addTree(Key& key) {
    keys_.emplace(key.id, &key);
    for (const auto& subkey : key.subkeys) addTree(*subkey);
  }
  std::unordered_map<std::uint64_t, Key*> keys_;
};

bool applyLine(Tree& tree, KeysById& keys, std::string_view line) {
  const auto f = fields(line);
  Key* key = f.size() >= 2 ? keys.find(f[1]) : nullptr;
  if (key == nullptr) return false;
  const std::string_view what = f[0];
  if (what == "set" && f.size() == 5) {
    auto name = getText(f[2]);
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!name || name->size() > kMaxValueNameLength || !getNumber(f[3], type) || !getData(f[4], data)) return false;
    tree.setValue(*key, *name, type, std::move(data));
    return true;
  }
  if (what == "unset" && f.size() == 3) {
    auto name = getText(f[2]);
    return name && tree.removeValue(*key, *name);
  }
  if (what == "clear" && f.size() == 2) {
    tree.clearValues(*key);
    return true;
  }
  if (what == "add" && f.size() == 6) {
    auto name = getText(f[2]);
    auto security = getText(f[5]);
    std::uint64_t id = 0;
    LONGLONG lastWrite = 0;
    if (!name || !security || !getNumber(f[3], id) || !getNumber(f[4], lastWrite) || key->depth >= kMaxKeyDepth ||
        key->findSubkey(*name) != nullptr)
      return false;
    Key& added = tree.addSubkey(*key, *name, id, *security);
    tree.setHeader(added, 0, 0, 0, lastWrite, added.security);
    return keys.add(added);
  }
  if (what == "drop" && f.size() == 3) {
    auto name = getText(f[2]);
    Key* subkey = name ? key->findSubkey(*name) : nullptr;
    if (subkey == nullptr) return false;
    keys.forget(*subkey);
    return tree.removeSubkey(*key, *name);
  }
  if (what == "prune" && f.size() == 2) {
    for (const auto& subkey : key->subkeys) keys.forget(*subkey);
    tree.clearSubkeys(*key);
    return true;
  }
  if (what == "key" && f.size() == 7) {
    std::uint64_t values = 0, names = 0, security = 0;
    LONGLONG lastWrite = 0;
    auto sddl = getText(f[6]);
    if (!sddl || !getNumber(f[2], values) || !getNumber(f[3], names) || !getNumber(f[4], security) ||
        !getNumber(f[5], lastWrite))
      return false;
    tree.setHeader(*key, values, names, security, lastWrite, std::move(*sddl));
    return true;
  }
  return false;
}

}  // namespace

std::string journalHeader(std::uint64_t hiveSequence) {
  std::string line(kJournalHeader);
  putNumber(line, hiveSequence);
  line += '\n';
  return line;
}

std::optional<std::uint64_t> parseJournalHeader(std::string_view text, std::size_t& length) {
  if (text.substr(0, kJournalHeader.size()) != kJournalHeader) return std::nullopt;
  const std::size_t end = text.find('\n');
  std::uint64_t sequence = 0;
  if (end == std::string_view::npos ||
      !getNumber(text.substr(kJournalHeader.size(), end - kJournalHeader.size()), sequence))
    return std::nullopt;
  length = end + 1;
  return sequence;
}

std::string journalGroup(std::string_view edits, std::uint64_t sequence) {
  std::string group(edits);
  group += kCommit;
  putNumber(group, sequence);
  char crc[16];
  std::snprintf(crc, sizeof crc, " %08x\n", static_cast<unsigned>(checksum(edits)));
  group += crc;
  return group;
}

std::optional<std::size_t> replayJournal(Tree& tree, std::string_view text) {
  std::optional<KeysById> keys;
  std::size_t taken = 0;
  std::size_t start = 0;
  while (true) {
    // Find the commit line that closes the group starting at taken.
    std::size_t commitAt = std::string_view::npos;
    std::size_t end = std::string_view::npos;
    while (start < text.size()) {
      end = text.find('\n', start);
      if (end == std::string_view::npos) return taken;  // a torn last line
      if (text.substr(start, kCommit.size()) == kCommit) {
        commitAt = start;
        break;
      }
      start = end + 1;
    }
    if (commitAt == std::string_view::npos) return taken;
    const auto f = fields(text.substr(commitAt, end - commitAt));
    std::uint64_t sequence = 0;
    std::uint32_t crc = 0;
    const std::string_view edits = text.substr(taken, commitAt - taken);
    if (f.size() != 3 || !getNumber(f[1], sequence) || f[2].size() != 8 ||
        std::from_chars(f[2].data(), f[2].data() + 8, crc, 16).ptr != f[2].data() + 8 || crc != checksum(edits))
      return taken;  // not a group a writer finished
    if (!keys) keys.emplace(tree.root);
    std::size_t lineStart = 0;
    while (lineStart < edits.size()) {
      const std::size_t lineEnd = edits.find('\n', lineStart);
      if (!applyLine(tree, *keys, edits.substr(lineStart, lineEnd - lineStart))) return std::nullopt;
      lineStart = lineEnd + 1;
    }
    if (sequence < tree.sequence) return std::nullopt;
    tree.sequence = sequence;
    tree.changes.clear();
    taken = end + 1;
    start = taken;
  }
}

// The edits of Tree: each keeps contentBytes and writes its journal line.

std::size_t Tree::fileBytes() const { return headerBytes(sequence) + contentBytes; }

void Tree::measure() { contentBytes = subtreeBytes(root); }

void Tree::setValue(Key& key, std::wstring_view name, DWORD type, std::vector<BYTE> data) {
  startLine(changes, "set", key);
  changes += ' ';
  putText(changes, name);
  changes += ' ';
  putNumber(changes, type);
  changes += ' ';
  putData(changes, data);
  changes += '\n';
  if (const Value* old = key.values.find(name)) contentBytes -= valueLineLength(*old);
  key.values.set(name, type, std::move(data));
  contentBytes += valueLineLength(*key.values.find(name));
}

bool Tree::removeValue(Key& key, std::wstring_view name) {
  const Value* old = key.values.find(name);
  if (old == nullptr) return false;
  contentBytes -= valueLineLength(*old);
  startLine(changes, "unset", key);
  changes += ' ';
  putText(changes, name);
  changes += '\n';
  key.values.remove(name);
  return true;
}

void Tree::clearValues(Key& key) {
  contentBytes -= valuesBytes(key);
  startLine(changes, "clear", key);
  changes += '\n';
  key.values.clear();
}

Key& Tree::addSubkey(Key& parent, std::wstring_view name, std::uint64_t newId, const std::wstring& security) {
  bool created = false;
  Key& key = parent.addSubkey(name, newId, security, created);
  if (!created) return key;
  contentBytes += keyLineLength(key);
  startLine(changes, "add", parent);
  changes += ' ';
  putText(changes, key.name);
  changes += ' ';
  putNumber(changes, key.id);
  changes += ' ';
  changes += std::to_string(key.lastWrite);
  changes += ' ';
  putText(changes, key.security);
  changes += '\n';
  return key;
}

bool Tree::removeSubkey(Key& parent, std::wstring_view name) {
  const Key* key = parent.findSubkey(name);
  if (key == nullptr) return false;
  contentBytes -= subtreeBytes(*key);
  startLine(changes, "drop", parent);
  changes += ' ';
  putText(changes, name);
  changes += '\n';
  return parent.removeSubkey(name);
}

void Tree::clearSubkeys(Key& key) {
  for (const auto& subkey : key.subkeys) contentBytes -= subtreeBytes(*subkey);
  startLine(changes, "prune", key);
  changes += '\n';
  key.subkeys.clear();
}

void Tree::setHeader(Key& key, std::uint64_t valuesStamp, std::uint64_t namesStamp, std::uint64_t securityStamp,
                     LONGLONG lastWrite, std::wstring security) {
  contentBytes -= keyLineLength(key);
  key.valuesStamp = valuesStamp;
  key.namesStamp = namesStamp;
  key.securityStamp = securityStamp;
  key.lastWrite = lastWrite;
  key.security = std::move(security);
  contentBytes += keyLineLength(key);
  startLine(changes, "key", key);
  for (std::uint64_t n : {key.valuesStamp, key.namesStamp, key.securityStamp}) {
    changes += ' ';
    putNumber(changes, n);
  }
  changes += ' ';
  changes += std::to_string(key.lastWrite);
  changes += ' ';
  putText(changes, key.security);
  changes += '\n';
}

void Tree::touchValues(Key& key) {
  setHeader(key, nextStamp(), key.namesStamp, key.securityStamp, currentFileTime(), key.security);
}

void Tree::touchNames(Key& key) {
  setHeader(key, key.valuesStamp, nextStamp(), key.securityStamp, currentFileTime(), key.security);
}

void Tree::setSecurity(Key& key, std::wstring security) {
  setHeader(key, key.valuesStamp, key.namesStamp, nextStamp(), key.lastWrite, std::move(security));
}

}  // namespace registry
