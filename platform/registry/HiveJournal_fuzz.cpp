// Fuzz target: the replay of a hive's journal after one changed byte. The input picks a
// run of edits (each one group of the journal) and a byte of the journal to change.
// Replayed whole, the journal gives the edited tree; with the byte changed, the replay
// applies whole groups only: it ends on a tree the edits passed through, or says that
// what it partly applied is to be read again, and replaying the text it took on a
// fresh tree gives such a tree. A commit line's sequence lies outside the group's
// checksum: a change that raises it passes (it only skips numbers), so the tree may
// carry a higher sequence than the one it passed through, never a lower one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry/HiveFile.h"
#include "platform/registry/HiveJournal.h"

namespace {

using registry::Key;
using registry::Tree;

Tree baseTree() {
  static const std::string text = [] {
    Tree tree;
    tree.root.id = tree.nextStamp();
    tree.root.security = L"D:(A;CI;KA;;;SY)";
    bool created = false;
    Key& a = tree.root.addSubkey(L"Alpha", tree.nextStamp(), L"D:", created);
    a.values.add(registry::Value{L"one", 4, {1, 0, 0, 0}});
    a.addSubkey(L"Beta", tree.nextStamp(), L"D:", created);
    tree.root.addSubkey(L"Zeta", tree.nextStamp(), L"D:", created);
    return registry::serializeTree(tree);
  }();
  return *registry::parseTree(text);
}

// Every key of the tree, parents before their subkeys.
void collect(Key& key, std::vector<Key*>& keys) {
  keys.push_back(&key);
  for (auto& subkey : key.subkeys) collect(*subkey, keys);
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

const wchar_t* const kNames[] = {L"one", L"Two", L"x y%", L"", L"\u00e9t\u00e9", L"Beta", L"beta"};

void edit(Tree& tree, Input& input) {
  std::vector<Key*> keys;
  collect(tree.root, keys);
  Key& key = *keys[input.next() % keys.size()];
  const wchar_t* name = kNames[input.next() % std::size(kNames)];
  switch (input.next() % 8) {
    case 0:
    case 1: {
      std::vector<BYTE> data(input.next() % 12);
      for (BYTE& byte : data) byte = input.next();
      tree.setValue(key, name, input.next() % 8, std::move(data));
      break;
    }
    case 2: tree.removeValue(key, name); break;
    case 3: tree.clearValues(key); break;
    case 4: tree.addSubkey(key, name, tree.nextStamp(), L"D:"); break;
    case 5:
      if (&key != &tree.root) tree.removeSubkey(key, name);
      break;
    case 6: tree.touchValues(key); break;
    default: tree.setSecurity(key, input.next() % 2 == 0 ? L"D:(A;CI;KR;;;WD)" : L"D:"); break;
  }
}

// The tree's hive text without its sequence line.
std::string contents(const Tree& tree) {
  std::string text = registry::serializeTree(tree);
  const std::size_t line = text.find("\nsequence ");
  if (line != std::string::npos) text.erase(line, text.find('\n', line + 1) - line);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::size_t position = input.next() | (input.next() << 8);
  const std::uint8_t change = input.next() | 1;
  Tree live = baseTree();
  std::vector<std::string> states{contents(live)};
  std::vector<std::uint64_t> sequences{live.sequence};
  std::vector<std::size_t> boundaries{0};
  std::string journal;
  for (int group = 0; group < 6 && !input.empty(); ++group) {
    for (int edits = 1 + input.next() % 3; edits > 0; --edits) edit(live, input);
    if (live.changes.empty()) continue;
    journal += registry::journalGroup(live.changes, live.sequence);
    live.changes.clear();
    states.push_back(contents(live));
    sequences.push_back(live.sequence);
    boundaries.push_back(journal.size());
  }

  Tree whole = baseTree();
  const registry::JournalReplay all = registry::replayJournal(whole, journal);
  if (all.taken != journal.size() || all.damaged || contents(whole) != states.back() ||
      whole.sequence != sequences.back())
    std::abort();
  if (journal.empty()) return 0;

  std::string damaged = journal;
  damaged[position % damaged.size()] = static_cast<char>(damaged[position % damaged.size()] ^ change);
  Tree tree = baseTree();
  const registry::JournalReplay replay = registry::replayJournal(tree, damaged);
  if (std::find(boundaries.begin(), boundaries.end(), replay.taken) == boundaries.end()) std::abort();
  if (replay.treeSpoiled) {
    tree = baseTree();
    const registry::JournalReplay again =
        registry::replayJournal(tree, std::string_view(damaged).substr(0, replay.taken));
    if (again.taken != replay.taken || again.damaged) std::abort();
  }
  const std::size_t group = std::find(boundaries.begin(), boundaries.end(), replay.taken) - boundaries.begin();
  if (contents(tree) != states[group] || tree.sequence < sequences[group]) std::abort();
  return 0;
}
