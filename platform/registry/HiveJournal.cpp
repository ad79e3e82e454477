/*
 * Writes the edits of a tree as journal lines and applies such lines to a tree again. On the
 * writing side the Tree methods change a key, adjust contentBytes by the difference and append a
 * line to changes; journalGroup closes a run of lines with a commit line that holds the sequence
 * and a checksum. On the reading side replayJournal takes one group at a time, and applyLine looks
 * up the keys by id and calls the same Tree methods. A group is applied only after its checksum
 * has matched, so a half-written one does not touch the tree.
 */
#include "platform/registry/HiveJournal.h"

#include <algorithm>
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
  // Plain pointers into the tree: an entry left behind after its key is removed would dangle.
  std::unordered_map<std::uint64_t, Key*> keys_;
};

// Applies one edit line; `highest` is raised to the stamps and ids the line gives.
bool applyLine(Tree& tree, KeysById& keys, std::string_view line, std::uint64_t& highest) {
  const auto f = fields(line);
  // The second field is the id of an existing key; for add and drop that is the parent, not the
  // key that comes or goes.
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
    // The name must be new, because Tree::addSubkey hands back an existing key without making an
    // edit. The depth bound is the one that parseTree enforces on a hive file.
    if (!name || !security || !getNumber(f[3], id) || !getNumber(f[4], lastWrite) || key->depth >= kMaxKeyDepth ||
        key->findSubkey(*name) != nullptr)
      return false;
    Key& added = tree.addSubkey(*key, *name, id, *security);
    // The add line carries the last write but no stamps; they are 0 until a key line for this id
    // sets them.
    tree.setHeader(added, 0, 0, 0, lastWrite, added.security);
    highest = std::max(highest, id);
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
    highest = std::max({highest, values, names, security});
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
  // For sequence 42 the length is 18: 15 for the fixed part, 2 digits and the newline. It is set
  // only on success.
  length = end + 1;
  return sequence;
}

std::string journalGroup(std::string_view edits, std::uint64_t sequence) {
  // The edits must be empty or end with a newline; otherwise the commit word would not start a
  // line and groupEnd would pass over it.
  std::string group(edits);
  group += kCommit;
  putNumber(group, sequence);
  char crc[16];
  // Only the edit lines are summed, not the commit line. The sum is padded to 8 digits because
  // wholeGroup accepts no other width: 0x1a2b becomes 00001a2b.
  std::snprintf(crc, sizeof crc, " %08x\n", static_cast<unsigned>(checksum(edits)));
  group += crc;
  return group;
}

namespace {

// The commit line that closes the group starting at `from`: where it starts and where
// the line after it starts; nothing when no whole commit line follows.
struct GroupEnd {
  std::size_t commitAt = 0;
  std::size_t end = 0;
};

std::optional<GroupEnd> groupEnd(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) return std::nullopt;  // a torn last line
    if (text.substr(from, kCommit.size()) == kCommit) return GroupEnd{from, end + 1};
    from = end + 1;
  }
  return std::nullopt;
}

// The sequence of the group [from, bounds.end) when its commit line is well-formed
// and its edit lines match their checksum.
std::optional<std::uint64_t> wholeGroup(std::string_view text, std::size_t from, const GroupEnd& bounds) {
  const auto f = fields(text.substr(bounds.commitAt, bounds.end - 1 - bounds.commitAt));
  std::uint64_t sequence = 0;
  std::uint32_t crc = 0;
  // from_chars must stop exactly after the eighth digit: for 1234567x it stops after seven, and
  // the group is refused.
  if (f.size() != 3 || !getNumber(f[1], sequence) || f[2].size() != 8 ||
      std::from_chars(f[2].data(), f[2].data() + 8, crc, 16).ptr != f[2].data() + 8 ||
      crc != checksum(text.substr(from, bounds.commitAt - from)))
    return std::nullopt;
  return sequence;
}

bool isEditLine(std::string_view line) {
  for (const std::string_view what : {"set ", "unset ", "clear ", "add ", "drop ", "prune ", "key "})
    if (line.substr(0, what.size()) == what) return true;
  return false;
}

// Whether the group at `from`, which is not whole, is damage rather than a torn tail. A
// killed writer leaves only its last group torn, so anything after that group's commit
// line is damage. So is a whole group inside it: a damaged commit line merges its group
// with the next, and the whole group then starts after a line that is no edit line.
bool isDamage(std::string_view text, std::size_t from, const std::optional<GroupEnd>& bounds) {
  if (!bounds) return false;  // no commit line follows: the writer was killed before it
  if (bounds->end < text.size()) return true;
  std::size_t line = from;
  while (line < bounds->commitAt) {
    const std::size_t next = text.find('\n', line) + 1;
    // Take two groups where the first commit word is garbled: groupEnd runs on to the second
    // commit line, and the checksum over both groups fails. The scan meets the garbled line, which
    // is no edit line, finds the lines after it whole up to the second commit, and reports damage.
    if (!isEditLine(text.substr(line, next - line)) && next < bounds->commitAt && wholeGroup(text, next, *bounds))
      return true;
    line = next;
  }
  return false;
}

}  // namespace

// The text must come without the journal's header line, which would be counted into the first
// group and break its checksum. taken moves on only after a group is applied whole, so on an early
// return it is the offset of the group that stopped the replay.
JournalReplay replayJournal(Tree& tree, std::string_view text) {
  std::optional<KeysById> keys;
  JournalReplay replay;
  while (replay.taken < text.size()) {
    const auto bounds = groupEnd(text, replay.taken);
    const auto sequence = bounds ? wholeGroup(text, replay.taken, *bounds) : std::nullopt;
    if (!sequence) {
      replay.damaged = isDamage(text, replay.taken, bounds);
      return replay;
    }
    // Built at the first whole group and kept for the later ones, since applyLine adds and forgets
    // keys as it goes; a text without a whole group is spared the walk.
    if (!keys) keys.emplace(tree.root);
    const std::string_view edits = text.substr(replay.taken, bounds->commitAt - replay.taken);
    std::size_t lineStart = 0;
    std::uint64_t highest = 0;
    while (lineStart < edits.size()) {
      const std::size_t lineEnd = edits.find('\n', lineStart);
      if (!applyLine(tree, *keys, edits.substr(lineStart, lineEnd - lineStart), highest)) {
        replay.damaged = true;
        replay.treeSpoiled = lineStart > 0;
        return replay;
      }
      lineStart = lineEnd + 1;
    }
    // The commit line's sequence is outside the checksum. The writer commits the sequence
    // its edits reached, so one below a stamp or id of the group is damage: taken, it
    // would hand those numbers out again.
    if (*sequence < tree.sequence || *sequence < highest) {
      replay.damaged = true;
      replay.treeSpoiled = !edits.empty();
      return replay;
    }
    tree.sequence = *sequence;
    // The edits made by applyLine wrote their lines into changes again; left there, they would
    // stand ahead of the next edits made to this tree.
    tree.changes.clear();
    replay.taken = bounds->end;
  }
  return replay;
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
  // Has to come before the data is moved into the key.
  putData(changes, data);
  changes += '\n';
  // Measured before the old value is replaced. When the data of a value grows from 1 byte to 2,
  // its line gains two hex digits and contentBytes rises by 2.
  if (const Value* old = key.values.find(name)) contentBytes -= valueLineLength(*old);
  key.values.set(name, type, std::move(data));
  contentBytes += valueLineLength(*key.values.find(name));
}

bool Tree::removeValue(Key& key, std::wstring_view name) {
  const Value* old = key.values.find(name);
  // Returns before a line is written, because replay takes an unset of a missing value as damage.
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
  // An existing key comes back as it is, with newId and security unused and no journal line, as
  // replay refuses to add a name twice.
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
  // Measured while the subtree still exists; the single drop line stands for all the keys below it
  // too.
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

// touchValues, touchNames and setSecurity all end here. The line carries the stamps, time and
// security in full, not just what changed. The security comes by value, so a caller can pass
// key.security itself.
void Tree::setHeader(Key& key, std::uint64_t valuesStamp, std::uint64_t namesStamp, std::uint64_t securityStamp,
                     LONGLONG lastWrite, std::wstring security) {
  // The old line is taken off before the fields change, as its length depends on them: a stamp
  // going from 9 to 10 adds one byte.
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

// Replay does not call this: the key line gives back the stamp and time chosen here instead of
// drawing new ones.
void Tree::touchValues(Key& key) {
  setHeader(key, nextStamp(), key.namesStamp, key.securityStamp, currentFileTime(), key.security);
}

void Tree::touchNames(Key& key) {
  setHeader(key, key.valuesStamp, nextStamp(), key.securityStamp, currentFileTime(), key.security);
}

// Leaves the last write as it was, unlike touchValues and touchNames.
void Tree::setSecurity(Key& key, std::wstring security) {
  setHeader(key, key.valuesStamp, key.namesStamp, nextStamp(), key.lastWrite, std::move(security));
}

}  // namespace registry
