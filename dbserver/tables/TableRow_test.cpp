/*
 * Checks rows and keys that are built and linked by hand, without a table or a store. The tests
 * set the weak links themselves and hold the targets in local shared pointers, so resetting such a
 * pointer shows what a row answers once its group header or content is gone. PathContent stands in
 * for the real content where a path is read. The last test leaves rows aside and checks how a
 * value array copies a caller's buffer or takes it over.
 */
#include "dbserver/tables/TableRow.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/tables/RowSetContent.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace DbTableRow;

// Guids made here differ only in their last byte; the braces set the rest to zero.
GUID objectGuid(std::uint8_t last) {
  GUID guid{};
  guid.Data4[7] = last;
  return guid;
}

// The tests compare the returned pointers, not the numbers, to see whether a list is shared; the
// numbers only tell the lists apart for a reader.
DbUtilities::PropValueArrayPtr longs(std::initializer_list<LONG> values) {
  std::vector<SPropValue> props;
  for (LONG v : values) props.push_back(SPropValue{PROP_TAG(PT_LONG, 0x6001), 0, {.l = v}});
  return std::make_shared<DbUtilities::PropValueArray>(static_cast<ULONG>(props.size()), props.data());
}

// A content under a header row: it puts the header's key in front of a path, then asks
// its own parent; its first key is fixed.
class PathContent : public DbTableRowSet::RowSetContent {
 public:
  PathContent(InstanceKey parentKey, std::shared_ptr<PathContent> parent, InstanceKey first)
      : parentKey_(parentKey), parent_(std::move(parent)), first_(first) {}

  void appendPath(std::deque<InstanceKey>& path) const override {
    // An empty parent key marks the outermost content and ends the recursion, even if a parent is
    // set.
    if (parentKey_.isEmpty()) return;
    path.push_front(parentKey_);
    if (parent_) parent_->appendPath(path);
  }
  // This and the other fixed overrides only make the class concrete; path() and ownerFirstKey()
  // call just appendPath and firstKey.
  void onChildChanged(const std::weak_ptr<TableRow>&, std::int32_t, std::int32_t) override {}
  void addRow(const TableRowPtr&, const std::weak_ptr<TableRow>&, const DbTableRowSet::RowSetContentPtr&,
              bool) override {}
  void collapseAll() override {}
  bool isEmpty() const override { return true; }
  void eraseRow(const TableRowPtr&, bool) override {}
  void moveRow(const TableRowPtr&, const TableRowPtr&, const std::weak_ptr<TableRow>&,
               const DbTableRowSet::RowSetContentPtr&) override {}
  InstanceKey firstKey() const override { return first_; }
  InstanceKey lastKey() const override { return first_; }
  ULONG totalRowCount() const override { return 0; }
  ULONG visibleRowCount() const override { return 0; }

 private:
  InstanceKey parentKey_;
  std::shared_ptr<PathContent> parent_;
  InstanceKey first_;
};

TEST(TableRow, InstanceKeysNameLeavesByObjectAndInstanceAndHeadersByNumber) {
  const auto a0 = std::make_shared<TableRowLeaf>(0, 0, Guid(objectGuid(1)), 5, 0, 0);
  const auto a1 = std::make_shared<TableRowLeaf>(0, 0, Guid(objectGuid(1)), 5, 1, 0);
  EXPECT_NE(a0->instanceKey, a1->instanceKey);
  EXPECT_EQ(a0->instanceKey, InstanceKey(objectGuid(1), 0));
  const auto h1 = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 0, 1);
  const auto h2 = std::make_shared<TableRowCategory>(TBL_COLLAPSED_CATEGORY, 1, 2);
  // Both headers share one sort list, so only their category numbers can make the keys differ.
  h1->sortKeys = h2->sortKeys = longs({7});
  EXPECT_NE(h1->instanceKey, h2->instanceKey);
  EXPECT_EQ(h2->instanceKey, InstanceKey(ULONG{2}));
  EXPECT_FALSE(h1->objectId.isSet());
  const TableKey none;
  EXPECT_TRUE(none.instanceKey.isEmpty());
  EXPECT_EQ(none.rowType, 0);
}

TEST(TableRow, ACopyCarriesItsGroupsRepresentativeValues) {
  auto group = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 0, 3);
  group->aggregationKeys = longs({99});
  // The link is weak, so a group that refers to itself can still be destroyed by the reset below.
  group->aggregationHead = group;
  auto leaf = std::make_shared<TableRowLeaf>(1, 0, Guid(objectGuid(2)), 8, 0, 4);
  // The leaf's own value 1 differs from the group's 99, so the checks show which list the copy
  // took.
  leaf->aggregationKeys = longs({1});
  leaf->sortKeys = longs({1, 2});
  leaf->aggregationHead = group;

  const TableKey copy(*leaf);
  EXPECT_EQ(copy.aggregationKeys, group->aggregationKeys);
  EXPECT_EQ(copy.sortKeys, leaf->sortKeys);  // shared, not copied
  EXPECT_EQ(copy.childNumber, 4);
  EXPECT_EQ(copy.instanceKey, leaf->instanceKey);
  EXPECT_EQ(group->representativeKeys(), group->aggregationKeys);

  // This drops the last strong reference. The leaf's link then locks to null, and the copy gets no
  // aggregation values although the leaf still has its own list.
  group.reset();
  const TableKey orphan(*leaf);
  EXPECT_FALSE(orphan.aggregationKeys);

  TableKey rebuilt;
  // With the leaf's key cleared, a plain copy would give an empty key; only a rebuild from object
  // 2 and instance 0 can pass the check.
  leaf->instanceKey.clear();
  rebuilt.assign(*leaf, true);
  EXPECT_EQ(rebuilt.instanceKey, InstanceKey(objectGuid(2), 0));
}

TEST(TableRow, VisibilityFollowsTheHeadersAbove) {
  auto outer = std::make_shared<TableRowCategory>(TBL_COLLAPSED_CATEGORY, 0, 1);
  auto inner = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 1, 2);
  inner->parent = outer;
  auto leaf = std::make_shared<TableRowLeaf>(2, 0, Guid(objectGuid(1)), 1, 0, 0);
  leaf->parent = inner;
  EXPECT_TRUE(outer->isVisible());  // a top-level row, whatever its own type
  EXPECT_FALSE(inner->isVisible());
  EXPECT_FALSE(leaf->isVisible());  // under an expanded header inside a collapsed one

  // Both headers are collapsed now, so the two calls below can be told apart by the depth they
  // reach.
  inner->rowType = TBL_COLLAPSED_CATEGORY;
  leaf->expandUpTo(0);  // only the outer header lies at depth 0
  EXPECT_EQ(outer->rowType, static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY));
  EXPECT_EQ(inner->rowType, static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY));
  EXPECT_FALSE(leaf->isVisible());
  // Level 1 also reaches the inner header at depth 1; with the outer one already expanded, the
  // whole way up to the top is open.
  leaf->expandUpTo(1);
  EXPECT_TRUE(leaf->isVisible());
}

TEST(TableRow, ThePathReadsFromTheOutermostHeaderDown) {
  auto outer = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 0, 1);
  auto inner = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 1, 2);
  // The root has an empty parent key and adds nothing. The trace is: the leaf's key, then content
  // puts header 2 in front, then middle puts header 1 in front, then root stops.
  auto root = std::make_shared<PathContent>(InstanceKey(), nullptr, InstanceKey());
  auto middle = std::make_shared<PathContent>(outer->instanceKey, root, InstanceKey());
  auto content = std::make_shared<PathContent>(inner->instanceKey, middle, InstanceKey(ULONG{7}));
  auto leaf = std::make_shared<TableRowLeaf>(2, 0, Guid(objectGuid(1)), 1, 0, 0);
  // Only the owner link is set, not the parent link, because path() finds the headers through the
  // contents.
  leaf->owner = content;
  EXPECT_EQ(leaf->path(), (std::deque<InstanceKey>{outer->instanceKey, inner->instanceKey, leaf->instanceKey}));
  EXPECT_EQ(leaf->ownerFirstKey(), InstanceKey(ULONG{7}));
  // The leaf's owner link does not keep the content alive, so after this the path shrinks to the
  // leaf's own key and the first key is empty.
  content.reset();
  EXPECT_TRUE(leaf->ownerFirstKey().isEmpty());
  EXPECT_EQ(leaf->path(), std::deque<InstanceKey>{leaf->instanceKey});
}

TEST(TableRow, ValueListsCopyOrTakeTheirValuesOver) {
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  MapiBufferHolder<SPropValue> holder(alloc.freeBuffer);
  InternalMapiAlloc::allocSProp(holder.out(), 2, nullptr, alloc);
  char16_t text[] = u"subject";
  holder.get()[0] = SPropValue{PROP_TAG(PT_UNICODE, 0x0037), 0, {.lpszW = text}};
  holder.get()[1] = SPropValue{PROP_TAG(PT_LONG, 0x0E08), 0, {.l = 5}};

  // With true the array makes its own copy, text included: the holder keeps its buffer and the
  // string lies at another address.
  const DbUtilities::PropValueArray copied(2, holder, true);
  EXPECT_TRUE(holder);
  EXPECT_NE(copied[0].Value.lpszW, text);
  EXPECT_EQ(std::u16string(copied[0].Value.lpszW), u"subject");
  // The address is noted before the takeover, because the holder is empty afterwards.
  SPropValue* const buffer = holder.get();
  const DbUtilities::PropValueArray taken(2, holder, false);
  EXPECT_FALSE(holder);
  EXPECT_EQ(taken.values(), buffer);
  EXPECT_EQ(taken[1].Value.l, 5);
  // A count of zero goes with a null pointer and gives an empty array.
  const DbUtilities::PropValueArray empty(0, nullptr);
  EXPECT_EQ(empty.count(), 0u);
}

}  // namespace
