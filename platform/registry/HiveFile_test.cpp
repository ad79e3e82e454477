/*
 * Checks that a tree survives being written and read back, and that broken texts are refused. Both
 * tests start from sampleTree, whose names and data hold characters and bytes that the text form
 * has to escape or could lose. The refusal cases are cut from its serialized text, so a change to
 * the sample can change them too.
 */
#include "platform/registry/HiveFile.h"

#include <gtest/gtest.h>

namespace registry {
namespace {

Tree sampleTree() {
  Tree tree;
  tree.root.id = tree.nextStamp();
  tree.root.security = L"D:(A;CI;KA;;;SY)";
  bool created = false;
  Key& odd = tree.root.addSubkey(L"name with spaces % and \u00e9\U0001F600", tree.nextStamp(), L"", created);
  odd.valuesStamp = tree.nextStamp();
  odd.lastWrite = 133000000000000000LL;
  odd.values.add(Value{L"", 1, {'a', 0, 0, 0}});
  odd.values.add(Value{L"line\nbreak\tand '", 3, {}});
  // The length 10 is given because a plain literal would end at the NUL and leave three
  // characters.
  odd.values.add(Value{std::wstring(L"nul\0inside", 10), 4, {0xFF, 0, 0x7F, 0x20}});
  // The refusal test looks for this key's line by its depth of 2 and its name.
  Key& deeper = odd.addSubkey(L"deeper", tree.nextStamp(), L"D:", created);
  deeper.namesStamp = 7;
  tree.root.addSubkey(L"Zeta", tree.nextStamp(), L"", created);
  return tree;
}

void expectSame(const Key& a, const Key& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.valuesStamp, b.valuesStamp);
  EXPECT_EQ(a.namesStamp, b.namesStamp);
  EXPECT_EQ(a.securityStamp, b.securityStamp);
  EXPECT_EQ(a.lastWrite, b.lastWrite);
  EXPECT_EQ(a.security, b.security);
  // ASSERT leaves the function when the counts differ, which keeps the loop from indexing past the
  // shorter list.
  ASSERT_EQ(a.values.size(), b.values.size());
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    EXPECT_EQ(a.values[i].name, b.values[i].name);
    EXPECT_EQ(a.values[i].type, b.values[i].type);
    EXPECT_EQ(a.values[i].data, b.values[i].data);
  }
  ASSERT_EQ(a.subkeys.size(), b.subkeys.size());
  for (std::size_t i = 0; i < a.subkeys.size(); ++i) expectSame(*a.subkeys[i], *b.subkeys[i]);
}

TEST(HiveFile, RoundTripsEveryNameDataAndStamp) {
  const Tree tree = sampleTree();
  const std::string text = serializeTree(tree);
  const auto back = parseTree(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sequence, tree.sequence);
  expectSame(back->root, tree.root);
  EXPECT_EQ(parseSequence(text), tree.sequence);
  EXPECT_EQ(serializeTree(*back), text);
}

TEST(HiveFile, RefusesTextThatIsNotAWholeHive) {
  const std::string text = serializeTree(sampleTree());
  const auto without = [&](const std::string& part) {
    std::string copy = text;
    // When the part is not in the text, find gives npos and erase throws, so a stale case fails
    // instead of testing the undamaged text.
    copy.erase(copy.find(part), part.size());
    return copy;
  };
  // Cutting 4 bytes takes off the whole end line, cutting 1 only its newline; 11 is the length of
  // the first line.
  const std::string damaged[] = {
      text.substr(0, text.size() - 4),                                                          // no closing line
      text.substr(0, text.size() - 1),                                                          // torn last line
      "vesk-hive 2" + text.substr(11),                                                          // another format
      without("key 2 'deeper"),                                                                 // a broken key line
      text + "value 'x 4 00\n",                                                                 // data after the end
      text.substr(0, text.find("value")) + "value 'x 4 0\n" + text.substr(text.find("value")),  // odd hex
      "",
  };
  for (const auto& bad : damaged) EXPECT_FALSE(parseTree(bad).has_value()) << bad;
}

}  // namespace
}  // namespace registry
