/*
 * Exercises a tree of child entries, each with an id, a version and a type, by building small
 * trees, changing them and comparing what the queries answer. The first test runs a table of
 * changes: a success is judged by the row's own check, a failure by its HRESULT, text and severity
 * and by the tree still equalling a copy taken beforehand. The other tests query one fixed
 * two-level tree and show that copies and handed-out subtrees keep their value when another tree
 * changes. Helpers at the top supply predictable ids, keys and trees.
 */
#include "dbserver/db/SavedChildrenTree.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/HResultException.h"
#include "common/ILogger.h"
#include "platform/hresults.h"

namespace {

// Ids whose memcmp order is their number's.
Guid id(std::uint8_t n) {
  // The other fifteen bytes become zero. Data1 lies lowest byte first in memory, so id(0x03)
  // prints as {00000003-0000-...}, which the refused deletion's text below relies on.
  std::uint8_t bytes[16] = {n};
  Guid guid;
  guid.setData(bytes, sizeof bytes);
  return guid;
}

ObjectKey key(std::uint8_t n, std::uint64_t version) { return {id(n), version, 7}; }

// Versions run from 1 to count, while the ids are newly created on each call. Tests therefore look
// only at the number and types of these entries, not at their ids.
SavedChildrenTree attachments(std::size_t count) {
  SavedChildrenTree tree;
  for (std::size_t i = 0; i < count; ++i) tree.addSubobject({Guid::create(), i + 1, 0}, otAttachment);
  return tree;
}

// Message 0x10 with attachment 0x01 (v10) holding embedded message 0x05 (v20), which
// holds attachment 0x02 (v30); and attachment 0x03 (v40). Built from rows as a load does.
SavedChildrenTree twoLevels(std::uint64_t embeddedVersion = 20) {
  SavedChildrenTree tree;
  const Guid root = id(0x10);
  // A row whose parent is the root lands at the top level. Rows for deeper entries must follow
  // their parent's row, or the insert is refused with "parentId is not present".
  tree.insertSubobject(root, root, key(0x01, 10), otAttachment);
  tree.insertSubobject(root, root, key(0x03, 40), otAttachment);
  // The version is a parameter so that the equality test can build a second tree that differs in
  // this entry alone.
  tree.insertSubobject(root, id(0x01), key(0x05, embeddedVersion), otEmbeddedMessage);
  tree.insertSubobject(root, id(0x05), key(0x02, 30), otAttachment);
  return tree;
}

// One row of the change table. With S_OK, `check` must be set, as it is called unconditionally and
// an empty std::function throws. With a failure code, `text` must not be null, as it is searched
// for in the message.
struct ChangeCase {
  const char* name;
  std::function<SavedChildrenTree()> before;
  std::function<void(SavedChildrenTree&)> change;
  HRESULT hr;                                           // S_OK: the change succeeds
  const wchar_t* text;                                  // the failure's text
  int severity;                                         // -1: a plain HResultException
  std::function<void(const SavedChildrenTree&)> check;  // after a success
};

// The first three rows pin the limit from both sides: 949 + 1 = 950 passes, 950 + 1 is refused,
// and the same step to 951 passes when the last argument is false.
TEST(SavedChildrenTree, ChangesAndTheirRefusals) {
  const Guid root = id(0x10);
  const std::vector<ChangeCase> cases = {
      {"the 950th entry is accepted", [] { return attachments(949); },
       [](SavedChildrenTree& t) { t.saveNewSubobject(key(1, 1), otAttachment, {}, true); }, S_OK, nullptr, -1,
       [](const SavedChildrenTree& t) { EXPECT_EQ(t.size(), 950u); }},
      {"the 951st entry is refused",
       [] { return attachments(950); },
       [](SavedChildrenTree& t) { t.saveNewSubobject(key(1, 1), otAttachment, {}, true); },
       VESK_E_TOO_MANY_ATTACHMENTS,
       L"It is impossible to create so much attachments in single message",
       -1,
       {}},
      {"no limit without the check", [] { return attachments(950); },
       [](SavedChildrenTree& t) { t.saveNewSubobject(key(1, 1), otAttachment, {}, false); }, S_OK, nullptr, -1,
       [](const SavedChildrenTree& t) { EXPECT_EQ(t.size(), 951u); }},
      {"a new embedded message replaces an attachment entry",
       [] {
         SavedChildrenTree t;
         t.addSubobject(key(1, 1), otAttachment);
         return t;
       },
       [](SavedChildrenTree& t) { t.saveNewSubobject(key(2, 5), otEmbeddedMessage, attachments(2), true); }, S_OK,
       nullptr, -1,
       [](const SavedChildrenTree& t) {
         EXPECT_TRUE(t.hasEmbeddedMessage());
         // Only the id and version are expected to be filled in. The third member goes in as 9 and
         // is still expected as 9, although the saved key carried 7.
         ObjectKey embedded{Guid(), 0, 9};
         t.getEmbeddedMessageId(embedded);
         EXPECT_EQ(embedded, (ObjectKey{id(2), 5, 9}));
         EXPECT_EQ(t.getSubtree(id(2)).size(), 2u);
       }},
      {"an existing entry saved again", [] { return twoLevels(); },
       [](SavedChildrenTree& t) { t.saveExistingSubobject(key(0x03, 41), otAttachment, attachments(1)); }, S_OK,
       nullptr, -1,
       [](const SavedChildrenTree& t) {
         // The entry started at version 40 without children, so both the version and the subtree
         // are replaced by the save.
         EXPECT_EQ(t.getSubobjectVersion(id(0x03)), 41u);
         EXPECT_EQ(t.getSubtree(id(0x03)).size(), 1u);
       }},
      {"an overwrite under another type",
       [] {
         // The id does exist here, but as an embedded message. The refusal equals that for a
         // missing id, so an overwrite has to match id and type together.
         SavedChildrenTree t;
         t.addSubobject(key(1, 1), otEmbeddedMessage);
         return t;
       },
       [](SavedChildrenTree& t) { t.saveExistingSubobject(key(1, 2), otAttachment, {}); },
       E_INVALIDARG,
       L"Unable to overwrite non-existing attachment",
       -1,
       {}},
      {"an overwrite of a missing entry",
       [] { return twoLevels(); },
       [](SavedChildrenTree& t) { t.saveExistingSubobject(key(0x09, 2), otAttachment, {}); },
       E_INVALIDARG,
       L"Unable to overwrite non-existing attachment",
       -1,
       {}},
      {"recipients are not saved",
       [] { return twoLevels(); },
       [](SavedChildrenTree& t) { t.saveExistingSubobject(key(0x03, 2), otRecipient, {}); },
       E_INVALIDARG,
       L"Recipients not supported",
       -1,
       {}},
      {"a second entry with one id",
       [] { return twoLevels(); },
       [](SavedChildrenTree& t) { t.saveNewSubobject(key(0x03, 2), otAttachment, {}, false); },
       MAPI_E_COLLISION,
       L"Child already exists",
       -1,
       {}},
      {"a child row before its parent's row",
       [] { return SavedChildrenTree(); },
       [root](SavedChildrenTree& t) { t.insertSubobject(root, id(0x01), key(0x05, 1), otEmbeddedMessage); },
       E_INVALIDARG,
       L"parentId is not present",
       -1,
       {}},
      {"a second row of one id below one parent",
       [] { return twoLevels(); },
       [root](SavedChildrenTree& t) { t.insertSubobject(root, id(0x05), key(0x02, 31), otAttachment); },
       MAPI_E_COLLISION,
       L"Child already exists",
       -1,
       {}},
      {"a row whose child is its parent",
       [] { return twoLevels(); },
       [root](SavedChildrenTree& t) { t.insertSubobject(root, id(0x05), key(0x05, 1), otAttachment); },
       E_INVALIDARG,
       L"childId is not unique",
       -1,
       {}},
      {"a row whose child is the root",
       [] { return twoLevels(); },
       [root](SavedChildrenTree& t) {
         // The parent is 0x05 and not the root, so this row differs from the one above: the
         // child's id repeats the root's instead of its direct parent's.
         t.insertSubobject(root, id(0x05), {root, 1, 0}, otAttachment);
       },
       E_INVALIDARG,
       L"childId is not unique",
       -1,
       {}},
      {"a deletion under another type",
       [] { return twoLevels(); },
       [](SavedChildrenTree& t) { t.deleteSubobject(id(0x03), otEmbeddedMessage); },
       MAPI_E_NOT_FOUND,
       L"Cannot delete non-existing embedded message with id={00000003-0000-0000-0000-000000000000}",
       logSeverity::warning,
       {}},
      {"a deletion takes the children along", [] { return twoLevels(); },
       [](SavedChildrenTree& t) { t.deleteSubobject(id(0x01), otAttachment); }, S_OK, nullptr, -1,
       [](const SavedChildrenTree& t) { EXPECT_EQ(t.getAllSubobjectIds(), std::vector<Guid>{id(0x03)}); }},
      {"deleting every entry of a type",
       [] {
         SavedChildrenTree t = attachments(3);
         t.insertSubobject(id(0x10), id(0x10), key(0x01, 1), otRecipient);
         return t;
       },
       [](SavedChildrenTree& t) { t.deleteSubobjectsOfType(otAttachment); }, S_OK, nullptr, -1,
       [](const SavedChildrenTree& t) {
         // Three attachments and one recipient went in, so only the recipient is left.
         EXPECT_EQ(t.size(), 1u);
         EXPECT_TRUE(t.hasSubobjectOfType(otRecipient));
         EXPECT_FALSE(t.hasSubobjectOfType(otAttachment));
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SavedChildrenTree tree = c.before();
    // Taken before the change as the reference for a refused one. This relies on copies being
    // independent, which the last test checks.
    const SavedChildrenTree before = tree;
    if (c.hr == S_OK) {
      c.change(tree);
      c.check(tree);
      continue;
    }
    try {
      c.change(tree);
      // ADD_FAILURE records the error without leaving the function, so the remaining rows still
      // run.
      ADD_FAILURE() << "no failure";
    } catch (const HResultException& e) {
      EXPECT_EQ(e.getHResult(), c.hr);
      EXPECT_NE(std::wstring(e.message()).find(c.text), std::wstring::npos) << e.what();
      // A plain HResultException makes the cast yield null and the value -1, so a row with -1 also
      // demands that no severity is attached.
      const auto* severe = dynamic_cast<const SeverityHResultException*>(&e);
      EXPECT_EQ(severe != nullptr ? severe->severity() : -1, c.severity);
    }
    EXPECT_TRUE(tree == before);
    EXPECT_EQ(tree.getAllSubobjectIds(), before.getAllSubobjectIds());
  }
}

TEST(SavedChildrenTree, QueriesOfATwoLevelTree) {
  const SavedChildrenTree tree = twoLevels();
  // Each entry in id order, followed by its children.
  EXPECT_EQ(tree.getAllSubobjectIds(), (std::vector<Guid>{id(0x01), id(0x05), id(0x02), id(0x03)}));
  // Each pair is the parent's version and the entry's own, with the argument standing for the root
  // message. Thus {1, 10} is attachment 0x01 below the message, {10, 20} its embedded message,
  // {20, 30} the attachment in that, and {1, 40} attachment 0x03.
  EXPECT_EQ(tree.getVersionLinks(1),
            (std::vector<SavedChildrenTree::VersionLink>{{1, 10}, {10, 20}, {20, 30}, {1, 40}}));
  EXPECT_TRUE(SavedChildrenTree().getVersionLinks(1).empty());
  // Top level only: version 30 belongs to the nested attachment and is absent.
  EXPECT_EQ(tree.getAttachmentVersions(), (std::vector<std::uint64_t>{10, 40}));

  // This lookup descends through the levels, as 0x02 lies two below the top. An unknown id gives
  // an empty optional, not an exception.
  const auto nested = tree.findSubobject(id(0x02));
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->version, 30u);
  EXPECT_EQ(nested->type, static_cast<std::uint32_t>(otAttachment));
  EXPECT_FALSE(tree.findSubobject(id(0x44)).has_value());
  EXPECT_EQ(tree.getSubobjectType(id(0x05)), static_cast<std::uint32_t>(otUnknown));  // top level only
  EXPECT_TRUE(tree.isSameSubobject(id(0x01), 10, tree.getSubtree(id(0x01))));
  EXPECT_FALSE(tree.isSameSubobject(id(0x01), 11, tree.getSubtree(id(0x01))));

  SavedChildrenTree fewer = tree;
  fewer.deleteSubobject(id(0x03), otAttachment);
  // The result holds what the argument has and the object lacks, so the direction of the call
  // matters.
  EXPECT_EQ(fewer.getMissingSubobjects(tree), std::vector<Guid>{id(0x03)});

  // Both lookups see the top level only. Since 0x05 sits below 0x01 they raise, whereas
  // getSubobjectType answers otUnknown for the same id.
  for (const auto& lookup : std::vector<std::function<void()>>{[&] { tree.getSubobjectVersion(id(0x05)); },
                                                               [&] { tree.getSubtree(id(0x05)); }}) {
    try {
      lookup();
      ADD_FAILURE() << "found";
    } catch (const HResultException& e) {
      EXPECT_EQ(e.getHResult(), MAPI_E_NOT_FOUND);
      EXPECT_NE(std::wstring(e.message()).find(L"Object not found"), std::wstring::npos);
    }
  }
  // Two distinct failures: an empty tree gives MAPI_E_NOT_FOUND at warning severity, while a tree
  // whose top level holds two attachments gives VESK_E_DATABASE.
  ObjectKey embedded;
  try {
    SavedChildrenTree().getEmbeddedMessageId(embedded);
    ADD_FAILURE() << "found";
  } catch (const SeverityHResultException& e) {
    EXPECT_EQ(e.getHResult(), MAPI_E_NOT_FOUND);
    EXPECT_EQ(e.severity(), logSeverity::warning);
  }
  try {
    tree.getEmbeddedMessageId(embedded);
    ADD_FAILURE() << "found";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), VESK_E_DATABASE);
    EXPECT_NE(std::wstring(e.message()).find(L"Attachment does not contain a single embedded message"),
              std::wstring::npos);
  }
}

TEST(SavedChildrenTree, EqualityAndIndependentCopies) {
  const SavedChildrenTree tree = twoLevels();
  EXPECT_TRUE(tree == twoLevels());
  // Only the embedded message two levels down differs.
  EXPECT_TRUE(tree != twoLevels(21));

  // A copy shares the children, yet changes below them stay in the tree changed.
  SavedChildrenTree copy = tree;
  // The insert lands two levels down, beneath nodes shared with `tree`. In the id list 0x04 then
  // follows its sibling 0x02, still ahead of the top-level 0x03.
  copy.insertSubobject(id(0x10), id(0x05), key(0x04, 50), otAttachment);
  EXPECT_TRUE(copy != tree);
  EXPECT_TRUE(tree == twoLevels());
  EXPECT_EQ(copy.getAllSubobjectIds(), (std::vector<Guid>{id(0x01), id(0x05), id(0x02), id(0x04), id(0x03)}));

  // A subtree handed out keeps its value when the tree is changed.
  const auto found = tree.findSubobject(id(0x01));
  ASSERT_TRUE(found.has_value());
  SavedChildrenTree changed = tree;
  changed.insertSubobject(id(0x10), id(0x01), key(0x06, 60), otEmbeddedMessage);
  // The expected value is built anew instead of read from `tree`, so a change leaking through
  // shared children could not alter both sides alike.
  EXPECT_TRUE(*found->children == twoLevels().getSubtree(id(0x01)));
}

}  // namespace
