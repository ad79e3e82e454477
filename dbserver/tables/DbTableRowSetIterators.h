/*
 * Turns a tree of nested row sets into one flat sequence of rows and finds the neighbour of a
 * given row without building a list. The template base holds the whole state: a stack of entered
 * aggregation levels, a stack of entered category levels, a cursor in the current leaf set, and a
 * position that tells which of them supplies the current row. Constructors place this state at an
 * end of the walk or by a key path. Steps then descend into a child, move along a level or climb
 * back through the stacks. The two concrete classes add the names used in error reports, and the
 * const one also serves as the result of endOfWalk and reversed.
 */
#pragma once
// Walks of a rowset tree in display order: a header row before the rows under it, each
// level in its sort order, forward or backward, optionally skipping the rows under
// collapsed headers. An iterator is valid until the tree changes; positions that must
// survive a change are kept as instance keys and turned into iterators again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>

#include "common/ErrorLocation.h"
#include "dbserver/tables/AggregationRowSet.h"
#include "dbserver/tables/CategoryRowSet.h"
#include "dbserver/tables/LeafRowSet.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace DbTableRowSetIterators {

// The first three values tell where the current row is read from, and the other three give no row.
// BeforeBegin and AtEnd can be left again by a step towards the rows, while Unset stays as it is.
enum class Position : std::int32_t {
  OnLeaf = 0,
  OnCategory = 1,
  OnAggregation = 2,
  BeforeBegin = 3,
  AtEnd = 4,
  Unset = 5
};

// Declared early because the base returns it by value from two methods, whose bodies follow once
// the class is complete.
class RowSetConstIterator;

namespace detail {
using LeafIndex = DbTableRowSet::LeafRowSet::Entries::index<rowSetIndex::InOrder>::type;
using LeafIterator = LeafIndex::const_iterator;
using CategoryIterator = DbTableRowSet::CategoryRowSet::Entries::index<rowSetIndex::InOrder>::type::const_iterator;
// The groups in display order.
using AggregationIterator =
    DbTableRowSet::AggregationRowSet::Entries::index<rowSetIndex::InOrder>::type::const_iterator;
// One category or aggregation content entered: its first item, the header being
// visited, its end.
template <class Iterator>
struct Level {
  // Comparing current alone is enough when stacks are compared from the outermost level inwards:
  // equal entries there lead to the same child set, whose begin and end are then the same too.
  Iterator begin, current, end;
  bool operator==(const Level& other) const { return current == other.current; }
};
}  // namespace detail

// Derived is the concrete class itself. It must supply kConstructor, kPrepareForward,
// kPrepareBackward and kMoveForward, which name the place in raised errors, and increment and
// decrement cast to it so that calls can be chained.
template <class Derived>
class AbstractRowSetIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = DbTableRow::TableRowPtr;
  using difference_type = std::ptrdiff_t;
  using pointer = const value_type*;
  using reference = value_type;

  static constexpr std::int32_t kForward = 0;
  static constexpr std::int32_t kBackward = 1;

  // Made but never placed: steps nowhere, gives no row.
  AbstractRowSetIterator() = default;
  // On the first (direction 0) or last (direction 1) row in display order; any other
  // direction raises E_INVALIDARG.
  AbstractRowSetIterator(DbTableRowSet::RowSetContentPtr root, std::int32_t direction, bool skipCollapsed)
      : root_(std::move(root)), direction_(direction), skipCollapsed_(skipCollapsed) {
    // The root is dereferenced here and must not be null. An empty root is fine: the forward case
    // ends at AtEnd and the backward case at BeforeBegin, each being the end of its own walk.
    if (direction_ == kForward) {
      prepareForward(*root_);
    } else if (direction_ == kBackward) {
      prepareBackward(*root_);
    } else {
      VESK_HERE(Derived::kConstructor).raiseFormatted(E_INVALIDARG, "Invalid direction: %d", direction_);
    }
  }
  // Selects the constructor that only records the end position. It reads nothing from the root and
  // leaves the stacks empty, so it also works with a null root.
  struct EndTag {};
  // Where a walk in that direction ends: after the last row, or before the first.
  AbstractRowSetIterator(DbTableRowSet::RowSetContentPtr root, std::int32_t direction, bool skipCollapsed, EndTag)
      : position_(direction == kForward ? Position::AtEnd : Position::BeforeBegin),
        root_(std::move(root)),
        direction_(direction),
        skipCollapsed_(skipCollapsed) {}
  // A forward iterator on the row named by its path, outermost header first; AtEnd when a
  // key of the path is not found.
  AbstractRowSetIterator(DbTableRowSet::RowSetContentPtr root, const std::deque<InstanceKey>& path, bool skipCollapsed)
      : root_(std::move(root)), direction_(kForward), skipCollapsed_(skipCollapsed) {
    // An empty path takes no step at all and leaves the position Unset.
    moveForward(*root_, path.begin(), path.end());
  }
  virtual ~AbstractRowSetIterator() = default;

  // A step in the iterator's own direction.
  virtual Derived& increment() {
    if (direction_ == kForward) {
      stepForward();
    } else {
      stepBackward();
    }
    return static_cast<Derived&>(*this);
  }
  // A step against it.
  virtual Derived& decrement() {
    if (direction_ == kBackward) {
      stepForward();
    } else {
      stepBackward();
    }
    return static_cast<Derived&>(*this);
  }
  Derived& operator++() { return increment(); }

  // The back of each stack is the innermost level, so the header returned is the one the iterator
  // stands on and not one it has passed through.
  DbTableRow::TableRowPtr operator*() const {
    switch (position_) {
      case Position::OnLeaf: return *leafCurrent_;
      case Position::OnCategory: return categoryStack_.back().current->header;
      case Position::OnAggregation: return aggregationStack_.back().current->header;
      default: return nullptr;
    }
  }

  // The direction is not compared.
  template <class Other>
  bool operator==(const AbstractRowSetIterator<Other>& other) const {
    // Identity of the root object counts, not equal contents, because the tree iterators below can
    // only be compared within the same containers.
    if (root_ != other.root_) return false;
    // In an empty tree the places before the first and after the last row coincide, so BeforeBegin
    // and AtEnd compare equal here although the positions differ.
    if (root_ && root_->isEmpty()) return true;
    if (skipCollapsed_ != other.skipCollapsed_) return false;
    if (position_ != other.position_) return false;
    if (position_ == Position::BeforeBegin || position_ == Position::AtEnd) return true;
    if (categoryStack_ != other.categoryStack_ || aggregationStack_ != other.aggregationStack_) return false;
    // The leaf cursor is compared only on a leaf. On a header it may still point at a row visited
    // earlier, which would make equal iterators look different.
    return position_ != Position::OnLeaf || leafCurrent_ == other.leafCurrent_;
  }

  // The end of a walk in this iterator's direction.
  RowSetConstIterator endOfWalk() const;
  // A copy walking the other way, stepped once in that direction.
  RowSetConstIterator reversed() const;

  Position position() const noexcept { return position_; }
  // The number of visible rows before the row the iterator stands on, taken from its
  // place in the tree (the entries before it on each level and the leaf offset); at the
  // end the visible row count, before the start or unset 0.
  ULONG visibleIndex() const {
    // Collapsed content is left out even when this iterator itself walks through it. Example:
    // header A is expanded with 3 visible rows, and the iterator stands on the second leaf row
    // under the next header B. A and its rows give 4, B gives 1 and the leaf rank gives 1, so the
    // index is 6.
    if (position_ == Position::AtEnd) return root_ ? root_->visibleRowCount() : 0;
    if (position_ == Position::BeforeBegin || position_ == Position::Unset) return 0;
    std::uint64_t index = 0;
    // The number of entered levels tells countLevel when it has reached the innermost one. Its
    // header is counted only if the iterator stands on a leaf below it; otherwise that header is
    // the current row itself and does not precede it.
    const std::size_t levels = aggregationStack_.size() + categoryStack_.size();
    std::size_t level = 0;
    const auto countLevel = [&](const auto& entry) {
      for (auto item = entry.begin; item != entry.current; ++item) {
        index += 1;
        if (isExpanded(*item->header)) index += item->child->visibleRowCount();
      }
      ++level;
      // The header of the entry entered precedes the rows below it.
      if (level < levels || position_ == Position::OnLeaf) index += 1;
    };
    for (const GroupLevel& entry : aggregationStack_) countLevel(entry);
    for (const Level& entry : categoryStack_) countLevel(entry);
    if (position_ == Position::OnLeaf) index += static_cast<std::uint64_t>(leafIndex_->rank(leafCurrent_));
    return static_cast<ULONG>(index);
  }
  // Goes forward along the leaf level it stands on as count increments would while they
  // stay on it: at most count rows and never onto the level's end. Answers the rows
  // moved; 0 when it stands on no leaf row or walks backward.
  std::size_t advanceWithinLeaf(std::size_t count) {
    if (position_ != Position::OnLeaf || direction_ != kForward || count == 0) return 0;
    const std::size_t at = leafIndex_->rank(leafCurrent_);
    // Standing on a leaf row means at is below size, so the subtraction cannot wrap. With 10 rows,
    // rank 7 and count 5 the step is min(5, 2) = 2, which lands on rank 9, the last row. Leaving
    // the level is then up to increment, which also has to unwind the stacks.
    const std::size_t step = std::min(count, leafIndex_->size() - at - 1);
    if (step > 0) leafCurrent_ = leafIndex_->nth(at + step);
    return step;
  }
  std::int32_t direction() const noexcept { return direction_; }
  bool skipCollapsed() const noexcept { return skipCollapsed_; }
  const DbTableRowSet::RowSetContentPtr& root() const noexcept { return root_; }

 protected:
  // A copy of an iterator of the other kind.
  template <class Other>
  explicit AbstractRowSetIterator(const AbstractRowSetIterator<Other>& other)
      : leafIndex_(other.leafIndex_),
        leafBegin_(other.leafBegin_),
        leafCurrent_(other.leafCurrent_),
        leafEnd_(other.leafEnd_),
        categoryStack_(other.categoryStack_),
        aggregationStack_(other.aggregationStack_),
        position_(other.position_),
        root_(other.root_),
        direction_(other.direction_),
        skipCollapsed_(other.skipCollapsed_) {}
  // Changes only the direction; the iterator stays on the same row.
  void flip() noexcept { direction_ = direction_ == kForward ? kBackward : kForward; }

 private:
  // Equality and the converting constructor read private members of a base made for another
  // Derived, which is a different class to the compiler.
  template <class Other>
  friend class AbstractRowSetIterator;

  using LeafIndex = detail::LeafIndex;
  using LeafIterator = detail::LeafIterator;
  using Level = detail::Level<detail::CategoryIterator>;
  using GroupLevel = detail::Level<detail::AggregationIterator>;

  // Answers -1 when the content is not a RowSetLevel, so that callers can report it in an error
  // instead of reading through a null pointer.
  static std::int32_t kindOf(const DbTableRowSet::RowSetContent& content) noexcept {
    const auto* level = dynamic_cast<const DbTableRowSet::RowSetLevel*>(&content);
    return level ? level->kind() : -1;
  }
  static bool isExpanded(const DbTableRow::TableRow& header) noexcept {
    return header.rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY);
  }
  // Names the row that comes before the first row of a level being left: the innermost header
  // still on a stack, or the place before the start when none is left. Categories are asked first
  // because they lie inside the aggregations.
  Position abovePosition() const noexcept {
    if (!categoryStack_.empty()) return Position::OnCategory;
    return aggregationStack_.empty() ? Position::BeforeBegin : Position::OnAggregation;
  }
  void clearStacks() noexcept {
    categoryStack_.clear();
    aggregationStack_.clear();
  }
  // Sets the leaf cursors to the first row but not position_. The caller must set that and may
  // move leafCurrent_. For an empty leaf set begin equals end, which callers test before they
  // dereference.
  void enterLeaf(const DbTableRowSet::LeafRowSet& leaf) {
    const auto& ordered = leaf.entries().template get<rowSetIndex::InOrder>();
    leafIndex_ = &ordered;
    leafBegin_ = leafCurrent_ = ordered.begin();
    leafEnd_ = ordered.end();
  }

  // Enters exactly one level and stops on its first row. For a category or aggregation this is a
  // header, whose children are entered by a later step. An empty set gives AtEnd, which would cut
  // the walk short inside the tree, so stepForward checks a child for emptiness before it calls
  // this.
  void prepareForward(const DbTableRowSet::RowSetContent& content) {
    switch (kindOf(content)) {
      case DbTableRowSet::RowSetLevel::kCategory: {
        const auto& ordered =
            static_cast<const DbTableRowSet::CategoryRowSet&>(content).entries().template get<rowSetIndex::InOrder>();
        if (ordered.empty()) {
          position_ = Position::AtEnd;
          return;
        }
        categoryStack_.push_back({ordered.begin(), ordered.begin(), ordered.end()});
        position_ = Position::OnCategory;
        return;
      }
      case DbTableRowSet::RowSetLevel::kLeaf:
        enterLeaf(static_cast<const DbTableRowSet::LeafRowSet&>(content));
        position_ = leafCurrent_ == leafEnd_ ? Position::AtEnd : Position::OnLeaf;
        return;
      case DbTableRowSet::RowSetLevel::kAggregation: {
        const auto& shown = static_cast<const DbTableRowSet::AggregationRowSet&>(content)
                                .entries()
                                .template get<rowSetIndex::InOrder>();
        if (shown.empty()) {
          position_ = Position::AtEnd;
          return;
        }
        aggregationStack_.push_back({shown.begin(), shown.begin(), shown.end()});
        position_ = Position::OnAggregation;
        return;
      }
      default:
        VESK_HERE(Derived::kPrepareForward)
            .raiseFormatted(E_INVALIDARG, "Invalid rowset type: %d", static_cast<int>(kindOf(content)));
    }
  }

  // Descends to the last row in display order, which lies at the deepest point: the last entry of
  // each level, then the last entry of its child. The levels passed stay on the stacks, so later
  // steps can climb back.
  void prepareBackward(const DbTableRowSet::RowSetContent& start) {
    const DbTableRowSet::RowSetContent* content = &start;
    for (;;) {
      const std::int32_t kind = kindOf(*content);
      // An aggregation is accepted only as the root of the tree; one met further down ends in the
      // error branch.
      if (kind == DbTableRowSet::RowSetLevel::kAggregation && content == root_.get()) {
        const auto& shown = static_cast<const DbTableRowSet::AggregationRowSet*>(content)
                                ->entries()
                                .template get<rowSetIndex::InOrder>();
        if (shown.empty()) {
          // Nothing lies below, so the header above is the last row. For an empty root there is
          // none and the result is BeforeBegin. This return also guards the std::prev that
          // follows.
          position_ = abovePosition();
          return;
        }
        aggregationStack_.push_back({shown.begin(), std::prev(shown.end()), shown.end()});
        const auto& item = *aggregationStack_.back().current;
        // When collapsed content is skipped, a header that is not expanded has no visible rows
        // after it, so it is itself the last row.
        if (skipCollapsed_ && !isExpanded(*item.header)) {
          position_ = Position::OnAggregation;
          return;
        }
        content = item.child.get();
      } else if (kind == DbTableRowSet::RowSetLevel::kCategory) {
        const auto& ordered =
            static_cast<const DbTableRowSet::CategoryRowSet*>(content)->entries().template get<rowSetIndex::InOrder>();
        if (ordered.empty()) {
          position_ = abovePosition();
          return;
        }
        categoryStack_.push_back({ordered.begin(), std::prev(ordered.end()), ordered.end()});
        const auto& item = *categoryStack_.back().current;
        if (skipCollapsed_ && !isExpanded(*item.header)) {
          position_ = Position::OnCategory;
          return;
        }
        content = item.child.get();
      } else if (kind == DbTableRowSet::RowSetLevel::kLeaf) {
        enterLeaf(*static_cast<const DbTableRowSet::LeafRowSet*>(content));
        if (leafCurrent_ == leafEnd_) {
          // An empty leaf set has no last row to stand on, so the walk stays on the header that
          // was pushed on the way down.
          position_ = abovePosition();
          return;
        }
        leafCurrent_ = std::prev(leafEnd_);
        position_ = Position::OnLeaf;
        return;
      } else {
        const auto where = VESK_HERE(Derived::kPrepareBackward);
        if (content != root_.get()) {
          where.raiseFormatted(E_INVALIDARG, "Invalid rowset type: %d, leaf rowset expected", static_cast<int>(kind));
        }
        where.raiseFormatted(E_INVALIDARG, "Invalid rowset type: %d", static_cast<int>(kind));
      }
    }
  }

  // Leaves the finished levels: on the next header of the innermost level that has one,
  // or AtEnd.
  void unwind() {
    // Advances the innermost header and drops a level that has run out, which lets its parent
    // advance in turn. After the last leaf of the last inner category, the inner level is popped
    // and the outer one moves to its next header.
    while (!categoryStack_.empty()) {
      Level& top = categoryStack_.back();
      if (++top.current != top.end) {
        position_ = Position::OnCategory;
        return;
      }
      categoryStack_.pop_back();
    }
    while (!aggregationStack_.empty()) {
      GroupLevel& top = aggregationStack_.back();
      if (++top.current != top.end) {
        position_ = Position::OnAggregation;
        return;
      }
      aggregationStack_.pop_back();
    }
    // Both stacks are empty here, and a step back starts afresh from the root.
    position_ = Position::AtEnd;
  }

  void stepForward() {
    switch (position_) {
      case Position::OnLeaf:
        // The cursor may rest on the end only for a moment: unwind moves the position off the leaf
        // before the iterator can be read.
        if (++leafCurrent_ == leafEnd_) unwind();
        return;
      case Position::OnCategory: {
        const auto& item = *categoryStack_.back().current;
        // A hidden or empty child is passed over. The header is still on top of the stack, so
        // unwind goes on to its next sibling, or climbs if there is none. Otherwise the first row
        // of the child follows directly.
        if ((skipCollapsed_ && item.header->rowType == static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY)) ||
            item.child->isEmpty()) {
          unwind();
        } else {
          prepareForward(*item.child);
        }
        return;
      }
      case Position::OnAggregation: {
        const auto& item = *aggregationStack_.back().current;
        if ((skipCollapsed_ && item.header->rowType == static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY)) ||
            item.child->isEmpty()) {
          unwind();
        } else {
          prepareForward(*item.child);
        }
        return;
      }
      case Position::BeforeBegin: prepareForward(*root_); return;
      default: return;
    }
  }

  // The mirror of stepForward. Since headers come before their rows, the row before a header is
  // the last row under its previous sibling, while the row before the first entry of a level is
  // the parent header.
  void stepBackward() {
    switch (position_) {
      case Position::OnLeaf:
        if (leafCurrent_ != leafBegin_) {
          --leafCurrent_;
        } else {
          // The header above is already on top of its stack, so naming it as the position is
          // enough and nothing is popped.
          position_ = abovePosition();
        }
        return;
      case Position::OnCategory: {
        Level& top = categoryStack_.back();
        // There is no earlier sibling, so this level is dropped and the parent header becomes the
        // current row.
        if (top.current == top.begin) {
          categoryStack_.pop_back();
          position_ = abovePosition();
          return;
        }
        --top.current;
        // The position already says OnCategory, so moving the cursor is the whole step. In the
        // other case prepareBackward sets the position anew, and if the child turns out empty it
        // comes back to this same header.
        if (skipCollapsed_ && !isExpanded(*top.current->header)) return;
        prepareBackward(*top.current->child);
        return;
      }
      case Position::OnAggregation: {
        GroupLevel& top = aggregationStack_.back();
        if (top.current == top.begin) {
          aggregationStack_.pop_back();
          position_ = abovePosition();
          return;
        }
        --top.current;
        if (skipCollapsed_ && !isExpanded(*top.current->header)) return;
        prepareBackward(*top.current->child);
        return;
      }
      case Position::AtEnd: prepareBackward(*root_); return;
      default: return;
    }
  }

  // Uses one key for each level, starting at the given content. Collapsed headers are not
  // consulted, so a path can lead to a row below one even when the iterator skips collapsed
  // content.
  void moveForward(const DbTableRowSet::RowSetContent& start, std::deque<InstanceKey>::const_iterator key,
                   std::deque<InstanceKey>::const_iterator end) {
    const DbTableRowSet::RowSetContent* content = &start;
    for (; key != end; ++key) {
      const std::int32_t kind = kindOf(*content);
      if (kind == DbTableRowSet::RowSetLevel::kLeaf) {
        const auto& leaf = *static_cast<const DbTableRowSet::LeafRowSet*>(content);
        const auto& byKey = leaf.entries().template get<rowSetIndex::ByKey>();
        const auto found = byKey.find(*key);
        if (found == byKey.end()) {
          // Levels pushed for the keys already matched must go, so that this AtEnd has the same
          // empty stacks as one reached by walking.
          clearStacks();
          position_ = Position::AtEnd;
          return;
        }
        enterLeaf(leaf);
        // The row is found through the key index, but the steps need the display order, so the
        // result is projected onto that index.
        leafCurrent_ = leaf.entries().template project<rowSetIndex::InOrder>(found);
        position_ = Position::OnLeaf;
        // A leaf set has nothing below it, so keys left in the path are ignored.
        return;
      }
      if (kind == DbTableRowSet::RowSetLevel::kAggregation) {
        const auto& groups = *static_cast<const DbTableRowSet::AggregationRowSet*>(content);
        const auto& byKey = groups.entries().template get<rowSetIndex::ByKey>();
        const auto found = byKey.find(*key);
        if (found == byKey.end()) {
          clearStacks();
          position_ = Position::AtEnd;
          return;
        }
        const auto& shown = groups.entries().template get<rowSetIndex::InOrder>();
        aggregationStack_.push_back(
            {shown.begin(), groups.entries().template project<rowSetIndex::InOrder>(found), shown.end()});
        position_ = Position::OnAggregation;
        // If the path ends here, the iterator stays on this header; otherwise the next key is
        // looked up in its child.
        content = found->child.get();
        continue;
      }
      if (kind != DbTableRowSet::RowSetLevel::kCategory) {
        VESK_HERE(Derived::kMoveForward)
            .raiseFormatted(E_INVALIDARG, "Invalid rowset type: %d", static_cast<int>(kind));
      }
      const auto& category = *static_cast<const DbTableRowSet::CategoryRowSet*>(content);
      const auto& byKey = category.entries().template get<rowSetIndex::ByKey>();
      const auto found = byKey.find(*key);
      if (found == byKey.end()) {
        clearStacks();
        position_ = Position::AtEnd;
        return;
      }
      const auto& ordered = category.entries().template get<rowSetIndex::InOrder>();
      categoryStack_.push_back(
          {ordered.begin(), category.entries().template project<rowSetIndex::InOrder>(found), ordered.end()});
      position_ = Position::OnCategory;
      content = found->child.get();
    }
  }

  // Points into the leaf set last entered and is null until then. It is kept for rank and nth,
  // which the plain cursors do not offer.
  const LeafIndex* leafIndex_ = nullptr;
  // Meaningful only while the position is OnLeaf. Climbing to a header does not reset them.
  LeafIterator leafBegin_{}, leafCurrent_{}, leafEnd_{};
  // The front is the outermost level and the back the innermost. Each current entry is the header
  // entered or, at the back, possibly the one being visited.
  std::deque<Level> categoryStack_;
  std::deque<GroupLevel> aggregationStack_;
  Position position_ = Position::Unset;
  // Shared ownership keeps the tree alive, and with it the sets that the cursors and stacks point
  // into.
  DbTableRowSet::RowSetContentPtr root_;
  std::int32_t direction_ = kForward;
  bool skipCollapsed_ = false;
};

// Adds no behaviour of its own; the constants put this class's name into the errors the base
// raises.
class RowSetIterator : public AbstractRowSetIterator<RowSetIterator> {
 public:
  using AbstractRowSetIterator::AbstractRowSetIterator;
  static constexpr const char* kConstructor = "DbTableRowSetIterators::RowSetIterator::RowSetIterator";
  static constexpr const char* kPrepareForward =
      "DbTableRowSetIterators::RowSetIterator::prepareChildIteratorsForForwardTraversal";
  static constexpr const char* kPrepareBackward =
      "DbTableRowSetIterators::RowSetIterator::prepareChildIteratorsForBackwardTraversal";
  static constexpr const char* kMoveForward = "DbTableRowSetIterators::RowSetIterator::moveForward";
};

class RowSetConstIterator : public AbstractRowSetIterator<RowSetConstIterator> {
 public:
  using AbstractRowSetIterator::AbstractRowSetIterator;
  // The converting constructor of the base is protected, so this one makes it usable from outside.
  // It keeps position, direction and skipping as they were.
  template <class Other>
  explicit RowSetConstIterator(const AbstractRowSetIterator<Other>& other)
      : AbstractRowSetIterator<RowSetConstIterator>(other) {}
  static constexpr const char* kConstructor = "DbTableRowSetIterators::RowSetConstIterator::RowSetConstIterator";
  static constexpr const char* kPrepareForward =
      "DbTableRowSetIterators::RowSetConstIterator::prepareChildIteratorsForForwardTraversal";
  static constexpr const char* kPrepareBackward =
      "DbTableRowSetIterators::RowSetConstIterator::prepareChildIteratorsForBackwardTraversal";
  static constexpr const char* kMoveForward = "DbTableRowSetIterators::RowSetConstIterator::moveForward";

  // Does not step, so a caller that wants the neighbouring row must call increment afterwards, as
  // reversed does.
  void flipDirection() noexcept { flip(); }
};

template <class Derived>
RowSetConstIterator AbstractRowSetIterator<Derived>::endOfWalk() const {
  // Carries over root and skipping because equality compares both; with another skipping flag a
  // walk over a tree with rows would never meet its end.
  return RowSetConstIterator(root_, direction_, skipCollapsed_, typename RowSetConstIterator::EndTag{});
}

template <class Derived>
RowSetConstIterator AbstractRowSetIterator<Derived>::reversed() const {
  RowSetConstIterator copy(*this);
  // The flip has to come before the step, otherwise the copy would move the original way. From the
  // third row of a forward walk the result stands on the second and goes on to the first; from the
  // first row it is at BeforeBegin, which is already its end.
  copy.flipDirection();
  copy.increment();
  return copy;
}

}  // namespace DbTableRowSetIterators
