/*
 * Records edits made through a Tree, wraps them with journalGroup and replays the text on a fresh
 * copy of the same starting tree, then compares what replayJournal reports and what the tree
 * holds. The edit lines gather in the tree's changes, which a test clears after closing a group
 * when it goes on editing that tree. One test compares whole serialized trees after intact
 * journals; the other two cut or alter the text and check where replay stops and whether it calls
 * that damage.
 */
#include "platform/registry/HiveJournal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/registry/HiveFile.h"

namespace registry {
namespace {

// A tree as a hive reads it from its file, with a few keys and values.
std::string baseText() {
  Tree tree;
  tree.root.id = tree.nextStamp();
  tree.root.security = L"D:(A;CI;KA;;;SY)";
  bool created = false;
  Key& a = tree.root.addSubkey(L"Alpha", tree.nextStamp(), L"D:", created);
  a.values.add(Value{L"one", 4, {1, 0, 0, 0}});
  a.values.add(Value{L"two words%", 1, {'t', 0, 0, 0}});
  Key& b = a.addSubkey(L"Beta", tree.nextStamp(), L"D:", created);
  b.values.add(Value{L"", 3, {}});
  b.addSubkey(L"Gamma", tree.nextStamp(), L"D:", created);
  tree.root.addSubkey(L"Zeta", tree.nextStamp(), L"D:", created);
  return serializeTree(tree);
}

// Parses the same text at each call, so that every tree starts with the same key ids. Edit lines
// name keys by id: lines recorded on one tree fit another only because of this.
Tree baseTree() {
  static const std::string text = baseText();
  return *parseTree(text);
}

// The path must exist: the result of find is dereferenced unchecked.
Key& at(Tree& tree, const std::vector<std::wstring>& path) { return *tree.find(path); }

TEST(HiveJournal, EditsReplayToTheSameTreeAndKeepItsFileLength) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> edit;
  };
  const Case cases[] = {
      {"a new value",
       [](Tree& t) {
         // The line break in the name is written as %0A, so it cannot end the edit line early.
         t.setValue(at(t, {L"Alpha"}), L"new \u00e9\n", 7, {1, 2, 3});
       }},
      {"a value changed in place",
       [](Tree& t) { t.setValue(at(t, {L"Alpha"}), L"ONE", 3, std::vector<BYTE>(300, 0xAB)); }},
      {"a value removed and set again",
       [](Tree& t) {
         t.removeValue(at(t, {L"Alpha"}), L"one");
         t.setValue(at(t, {L"Alpha"}), L"one", 4, {});
       }},
      {"values cleared", [](Tree& t) { t.clearValues(at(t, {L"Alpha"})); }},
      {"a subkey added with a value below",
       [](Tree& t) {
         // In the second round Delta is already there, so the same edit also runs against an
         // existing subkey.
         Key& added = t.addSubkey(at(t, {L"Alpha", L"Beta"}), L"Delta", t.nextStamp(), L"D:(A;;KA;;;BA)");
         t.setValue(added, L"v", 4, {9, 0, 0, 0});
         t.touchNames(at(t, {L"Alpha", L"Beta"}));
       }},
      {"a subkey dropped with all below it",
       [](Tree& t) {
         // The name differs in case from the stored Beta. The key created next has a new id, and
         // the second round's lines must reach that one.
         t.removeSubkey(at(t, {L"Alpha"}), L"beta");
         t.addSubkey(at(t, {L"Alpha"}), L"Beta", t.nextStamp(), L"D:");
       }},
      {"subkeys pruned", [](Tree& t) { t.clearSubkeys(t.root); }},
      {"stamps and security",
       [](Tree& t) {
         t.touchValues(at(t, {L"Zeta"}));
         t.setSecurity(at(t, {L"Zeta"}), L"D:(A;CI;KR;;;WD)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree live = baseTree();
    std::string journal;
    for (int change = 0; change < 2; ++change) {  // the edit twice, as two groups
      c.edit(live);
      journal += journalGroup(live.changes, live.sequence);
      // Without this the second group would repeat the first group's lines.
      live.changes.clear();
      // The size the tree reports must follow each edit exactly; a value going from 4 to 300 data
      // bytes, for instance, lengthens its line by 2 * 296 = 592 hex digits.
      EXPECT_EQ(live.fileBytes(), serializeTree(live).size());
    }
    Tree replayed = baseTree();
    const JournalReplay replay = replayJournal(replayed, journal);
    ASSERT_EQ(replay.taken, journal.size());
    EXPECT_FALSE(replay.damaged);
    // The text compared includes ids, stamps and the sequence, so a replay that gave the right
    // values under other numbers would fail here.
    EXPECT_EQ(serializeTree(replayed), serializeTree(live));
    EXPECT_EQ(replayed.fileBytes(), serializeTree(live).size());
  }
}

TEST(HiveJournal, OnlyWholeGroupsApplyAndDamageIsRefused) {
  Tree live = baseTree();
  live.setValue(at(live, {L"Alpha"}), L"first", 4, {1, 0, 0, 0});
  const std::string first = journalGroup(live.changes, live.sequence);
  live.changes.clear();
  live.setValue(at(live, {L"Zeta"}), L"second", 4, {2, 0, 0, 0});
  const std::string second = journalGroup(live.changes, live.sequence);
  const std::string journal = first + second;
  // Every torn tail (a writer killed part way) is ignored, whole groups apply.
  for (std::size_t length = 0; length <= journal.size(); ++length) {
    Tree tree = baseTree();
    // With groups of, say, 40 and 41 bytes, lengths 0 to 39 take nothing, 40 to 80 take 40, and
    // only 81 takes both.
    const std::size_t expected = length == journal.size() ? journal.size() : length >= first.size() ? first.size() : 0;
    const JournalReplay replay = replayJournal(tree, std::string_view(journal).substr(0, length));
    ASSERT_EQ(replay.taken, expected) << length;
    EXPECT_FALSE(replay.damaged) << length;
    EXPECT_EQ(at(tree, {L"Alpha"}).findValue(L"first") != nullptr, expected > 0);
  }
  // A last group whose lines do not match their checksum ends what applies, as a tail
  // a power loss tore.
  std::string flipped = journal;
  // The byte lies in the second group's edit line, so its commit line stays whole and only the
  // checksum tells.
  flipped[first.size() + 10] ^= 1;
  Tree tree = baseTree();
  const JournalReplay replay = replayJournal(tree, flipped);
  EXPECT_EQ(replay.taken, first.size());
  EXPECT_FALSE(replay.damaged);
  // A whole group that does not fit the tree is damage.
  Tree other = baseTree();
  other.setValue(other.root, L"x", 4, {});
  // Replaces the space and the first digit of the key's id, so that "set 1" would become "set
  // 999". The checksum is computed afterwards and matches: the group fails only when its line
  // looks for the key.
  other.changes.replace(other.changes.find(' '), 2, " 999");
  const JournalReplay unfit = replayJournal(tree, journalGroup(other.changes, other.sequence));
  EXPECT_EQ(unfit.taken, 0u);
  EXPECT_TRUE(unfit.damaged);

  std::size_t length = 0;
  // The text after the first line is left alone: length stops at the line break, where the first
  // group starts.
  EXPECT_EQ(parseJournalHeader(journalHeader(42) + "set", length), 42u);
  EXPECT_EQ(length, journalHeader(42).size());
  // Without its line break the first line may be cut short, and 42 could be the start of a longer
  // number.
  EXPECT_EQ(parseJournalHeader("vesk-journal 1 42", length), std::nullopt);
  EXPECT_EQ(parseJournalHeader("vesk-hive 1\n", length), std::nullopt);
}

TEST(HiveJournal, DamageBeforeTheLastGroupIsToldFromATornTail) {
  Tree live = baseTree();
  std::vector<std::string> groups;
  for (const wchar_t* name : {L"first", L"second", L"third"}) {
    live.setValue(at(live, {L"Alpha"}), name, 4, {1, 0, 0, 0});
    // Gives the group a stamp of its own, which the sequence in its commit line must not fall
    // below.
    live.touchValues(at(live, {L"Alpha"}));
    groups.push_back(journalGroup(live.changes, live.sequence));
    live.changes.clear();
  }
  const std::string journal = groups[0] + groups[1] + groups[2];
  const std::size_t second = groups[0].size();
  const std::size_t third = second + groups[1].size();
  // The search runs backwards from the line break that ends the second group, so it finds that
  // group's commit line and not the last one's.
  const std::size_t secondCommit = journal.rfind("commit ", third - 1);
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    std::size_t taken;
    bool damaged;
  };
  // The first five changes harm the middle group while more follows, so replay stops at second and
  // reports damage; the last three harm only the end, which counts as torn. The two merging
  // changes are the hard ones: the joined lines run to the end of the text and look like a last
  // group with a bad checksum, yet must be told from it.
  const Case cases[] = {
      {"a byte of the middle group's edits", [&](std::string& t) { t[second + 6] ^= 1; }, second, true},
      {"its commit word, merging it with the last group", [&](std::string& t) { t[secondCommit + 3] = 'x'; }, second,
       true},
      {"a digit of its checksum", [&](std::string& t) { t[third - 2] = t[third - 2] == '0' ? '1' : '0'; }, second,
       true},
      {"its commit line's end, merging it with the last group", [&](std::string& t) { t[third - 1] = ' '; }, second,
       true},
      {"a line of it lost", [&](std::string& t) { t.erase(second, t.find('\n', second) + 1 - second); }, second, true},
      {"a byte of the last group", [&](std::string& t) { t[third + 6] ^= 1; }, third, false},
      {"the last group cut short", [&](std::string& t) { t.resize(t.size() - 5); }, third, false},
      {"the last group's commit word", [&](std::string& t) { t[t.rfind("commit ") + 1] = 'x'; }, third, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = journal;
    c.change(text);
    Tree tree = baseTree();
    const JournalReplay replay = replayJournal(tree, text);
    EXPECT_EQ(replay.taken, c.taken);
    EXPECT_EQ(replay.damaged, c.damaged);
    // A group that fails its checksum must be turned away before any of its lines reaches the
    // tree.
    EXPECT_FALSE(replay.treeSpoiled);
    EXPECT_NE(at(tree, {L"Alpha"}).findValue(L"first"), nullptr);
    // Taken is either second, where only the first group applied, or third, where the first two
    // did.
    EXPECT_EQ(at(tree, {L"Alpha"}).findValue(L"second") != nullptr, c.taken > second);
    EXPECT_EQ(at(tree, {L"Alpha"}).findValue(L"third"), nullptr);
  }
  // The commit line's sequence is outside the checksum: the middle group's lowered by one
  // (still above the group before it) falls below the stamp its edits gave, which the
  // hive would hand out again. It is damage, and the group's edits are to be read again.
  {
    std::string text = journal;
    // Skips the seven characters of "commit " to reach the sequence.
    const std::size_t number = secondCommit + 7;
    const std::size_t end = text.find(' ', number);
    text.replace(number, end - number, std::to_string(std::stoull(text.substr(number, end - number)) - 1));
    Tree tree = baseTree();
    const JournalReplay replay = replayJournal(tree, text);
    EXPECT_EQ(replay.taken, second);
    EXPECT_TRUE(replay.damaged);
    // Unlike a checksum failure, this one shows only once the edits have been applied.
    EXPECT_TRUE(replay.treeSpoiled);
  }
  // A whole group that fails part way has changed the tree: it is to be read again.
  Tree other = live;
  other.setValue(at(other, {L"Zeta"}), L"x", 4, {});
  // The set line before this one applies; no key has the id 999, so the group fails at its second
  // step.
  other.changes += "drop 999 Nothing\n";
  Tree tree = baseTree();
  const JournalReplay spoiled = replayJournal(tree, journal + journalGroup(other.changes, other.sequence));
  EXPECT_EQ(spoiled.taken, journal.size());
  EXPECT_TRUE(spoiled.damaged);
  EXPECT_TRUE(spoiled.treeSpoiled);
}

}  // namespace
}  // namespace registry
