/*
 * Checks the deep copy of restriction trees with one sample tree that holds every kind the copier
 * accepts. Source and copy are rendered as text and compared, and the blocks of the copy must
 * belong to the expected root. Faults planted inside the tree, trees past the depth limit and
 * failing allocations must leave no root alive. The nodes live in the fixture, so a tree is valid
 * only until the fixture builds the next one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/testing/MapiText.h"
#include "comsupport/testing/SampleValues.h"
#include "comsupport/testing/TrackingAllocator.h"

namespace {

using namespace InternalMapiAlloc;
using vesk::testing::expectCleanOnEveryFailure;
using vesk::testing::expectKeptIn;
using vesk::testing::MapiText;
using vesk::testing::SampleValues;
using vesk::testing::textOf;
using vesk::testing::TrackingAllocator;

class RestrictionCopy : public vesk::testing::MapiMemoryTest {
 protected:
  // All pointers and counts start at zero, so a node that is not filled in further is malformed
  // for the kinds that need a pointer.
  SRestriction node(ULONG rt) {
    SRestriction r{};
    r.rt = rt;
    return r;
  }
  SPropValue* value(std::size_t index) { return &samples.all()[index]; }

  // A tree with every kind of restriction, nested under one AND.
  SRestriction everyKind() {
    // The six leaves are spread over the inner nodes: 0 and 1 under OR, 5 under NOT, 2 under the
    // subrestriction, 3 under the count, 4 under the comment.
    SRestriction& content = leaves[0] = node(RES_CONTENT);
    // The tag is taken from the value itself, so node and value name the same property whatever
    // sample sits at that index.
    content.res.resContent = SContentRestriction{FL_SUBSTRING | FL_IGNORECASE, value(14)->ulPropTag, value(14)};
    SRestriction& property = leaves[1] = node(RES_PROPERTY);
    property.res.resProperty = SPropertyRestriction{RELOP_GE, value(16)->ulPropTag, value(16)};
    SRestriction& compare = leaves[2] = node(RES_COMPAREPROPS);
    compare.res.resCompareProps = SComparePropsRestriction{RELOP_NE, PR_ENTRYID, PR_INSTANCE_KEY};
    SRestriction& bitmask = leaves[3] = node(RES_BITMASK);
    bitmask.res.resBitMask = SBitMaskRestriction{BMR_NEZ, PR_ACCESS, 0x30};
    SRestriction& size = leaves[4] = node(RES_SIZE);
    size.res.resSize = SSizeRestriction{RELOP_LT, PR_ENTRYID, 44};
    SRestriction& exist = leaves[5] = node(RES_EXIST);
    exist.res.resExist = SExistRestriction{0, PR_ACCESS, 0};

    SRestriction& either = inner[0] = node(RES_OR);
    either.res.resOr = SOrRestriction{2, &leaves[0]};
    SRestriction& negation = inner[1] = node(RES_NOT);
    negation.res.resNot = SNotRestriction{0, &leaves[5]};
    SRestriction& sub = inner[2] = node(RES_SUBRESTRICTION);
    sub.res.resSub = SSubRestriction{PR_ENTRYID, &leaves[2]};
    SRestriction& count = inner[3] = node(RES_COUNT);
    count.res.resCount = SCountRestriction{3, &leaves[3]};
    SRestriction& comment = inner[4] = node(RES_COMMENT);
    // Two values, at indexes 27 and 28, together with an inner node: both optional parts of a
    // comment are present here.
    comment.res.resComment = SCommentRestriction{2, &leaves[4], value(27)};
    SRestriction& annotation = inner[5] = node(RES_ANNOTATION);
    // The counterpart without an inner restriction, which must copy to a null pointer and not be
    // refused.
    annotation.res.resAnnotation = SAnnotationRestriction{1, nullptr, value(15)};
    SRestriction& emptyAnd = inner[6] = node(RES_AND);
    emptyAnd.res.resAnd = SAndRestriction{0, nullptr};

    // The root is returned by value but points into the fixture's inner array. A test can
    // therefore change inner after this call and see the change in the tree it already holds.
    SRestriction root = node(RES_AND);
    root.res.resAnd = SAndRestriction{7, inner};
    return root;
  }

  // NOT nodes nested depth deep (the root counts as 1), ending in an exist restriction.
  const SRestriction* chain(std::size_t depth) {
    // Depth must be at least 1. For 3 the vector holds NOT, NOT, EXIST, each NOT pointing to its
    // neighbour; for 1 it holds just the EXIST. The next call reassigns the vector and invalidates
    // the chain returned before.
    deep.assign(depth, node(RES_NOT));
    deep.back() = node(RES_EXIST);
    for (std::size_t i = 0; i + 1 < depth; ++i) deep[i].res.resNot.lpRes = &deep[i + 1];
    return deep.data();
  }

  SampleValues samples;
  SRestriction leaves[6];
  SRestriction inner[7];
  std::vector<SRestriction> deep;
};

// The message must name copySRestriction as well, so this serves for refusals raised by the
// restriction code itself, not for those from the value copier.
template <class Action>
void expectRefused(Action action, HRESULT expected) {
  try {
    action();
    ADD_FAILURE() << "not refused";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), expected);
    EXPECT_NE(std::wstring(e.message()).find(L"InternalMapiAlloc::copySRestriction"), std::wstring::npos)
        << e.message();
  }
}

TEST_F(RestrictionCopy, CopiesEveryKindNestedAsANewRootOrIntoTheParent) {
  const SRestriction source = everyKind();
  const std::string expected = textOf(source, &MapiText::restriction).text;
  ASSERT_NE(expected.find("@"), std::string::npos);

  SRestriction* root = nullptr;
  copySRestriction(&source, &root, nullptr, alloc);
  const MapiText rootCopy = textOf(*root, &MapiText::restriction);
  EXPECT_EQ(rootCopy.text, expected);
  expectKeptIn(rootCopy, {root});
  // Index 6 is the empty AND, whose list must stay null and not become an empty block.
  EXPECT_EQ(root->res.resAnd.lpRes[6].res.resAnd.lpRes, nullptr);
  EXPECT_EQ(TrackingAllocator::liveRoots(), 1u);

  SRestriction* linked = nullptr;
  // The second copy is linked to the root of the first, so the single free at the end releases
  // both trees.
  copySRestriction(&source, &linked, root, alloc);
  EXPECT_EQ(TrackingAllocator::rootOf(linked), root);
  expectKeptIn(textOf(*linked, &MapiText::restriction), {root});
  EXPECT_EQ(alloc.freeBuffer(root), S_OK);
}

TEST_F(RestrictionCopy, RefusesMalformedNodesAnywhereInTheTree) {
  // In order: a NOT without inner node, a content node without value, an AND that counts 2
  // children but has no list, an unknown kind, and a property node whose value has a type that
  // copySProp refuses.
  SRestriction bad[5] = {node(RES_NOT), node(RES_CONTENT), node(RES_AND), node(99), node(RES_PROPERTY)};
  bad[2].res.resAnd = SAndRestriction{2, nullptr};
  SPropValue unsupported{PROP_TAG(PT_SRESTRICTION, 1), 0, {}};
  bad[4].res.resProperty = SPropertyRestriction{RELOP_EQ, unsupported.ulPropTag, &unsupported};
  for (SRestriction& fault : bad) {
    SCOPED_TRACE(fault.rt);
    // The tree is rebuilt for each fault, and then the NOT at index 1 is redirected from its leaf
    // to the fault. The root is at depth 1, so the fault sits at depth 3, after the OR and its
    // values have been copied.
    SRestriction source = everyKind();
    inner[1].res.resNot.lpRes = &fault;  // deep inside: AND > NOT > fault
    SRestriction* copy = nullptr;
    try {
      copySRestriction(&source, &copy, nullptr, alloc);
      ADD_FAILURE() << "not refused";
    } catch (const HResultException& e) {
      EXPECT_EQ(e.getHResult(), E_INVALIDARG);
    }
    EXPECT_EQ(copy, nullptr);
    // No parent was given, so the partial tree was a root of its own and must have been released
    // by the copier.
    EXPECT_EQ(TrackingAllocator::liveRoots(), 0u);
  }
  SRestriction* copy = nullptr;
  // The same fault as the root node, and then no source at all; neither may depend on being
  // nested.
  expectRefused([&] { copySRestriction(&bad[0], &copy, nullptr, alloc); }, E_INVALIDARG);
  expectRefused([&] { copySRestriction(nullptr, &copy, nullptr, alloc); }, E_INVALIDARG);
}

TEST_F(RestrictionCopy, TreesDeeperThanTheLimitAreTooComplex) {
  SRestriction* copy = nullptr;
  // Exactly the limit is still accepted, since the copier refuses depths greater than it.
  copySRestriction(chain(kMaxRestrictionDepth), &copy, nullptr, alloc);
  const SRestriction* walk = copy;
  // The count starts at 1 for the root and grows with each NOT passed, so it ends at the depth of
  // the final EXIST.
  std::size_t depth = 1;
  while (walk->rt == RES_NOT) walk = walk->res.resNot.lpRes, ++depth;
  EXPECT_EQ(depth, kMaxRestrictionDepth);
  alloc.freeBuffer(copy);

  expectRefused([&] { copySRestriction(chain(kMaxRestrictionDepth + 1), &copy, nullptr, alloc); }, MAPI_E_TOO_COMPLEX);
  // Far past any stack: refused as quickly, without walking the whole tree.
  expectRefused([&] { copySRestriction(chain(200000), &copy, nullptr, alloc); }, MAPI_E_TOO_COMPLEX);

  // Depth counts through every kind that nests: AND, comment and annotation included.
  std::vector<SRestriction> mixed(kMaxRestrictionDepth + 1, node(RES_COMMENT));
  // One node more than the limit, with the EXIST last, so that the final node is the one too deep.
  mixed.back() = node(RES_EXIST);
  for (std::size_t i = 0; i + 1 < mixed.size(); ++i) {
    // Even positions stay comments and odd ones become an AND with one child. If either kind
    // failed to raise the depth, the tree would count as shallower than the limit and be accepted.
    if (i % 2 == 0) {
      mixed[i].res.resComment = SCommentRestriction{0, &mixed[i + 1], nullptr};
    } else {
      mixed[i].rt = RES_AND;
      mixed[i].res.resAnd = SAndRestriction{1, &mixed[i + 1]};
    }
  }
  expectRefused([&] { copySRestriction(mixed.data(), &copy, nullptr, alloc); }, MAPI_E_TOO_COMPLEX);
  // The accepted copy was freed above, so any root left here would come from a refused tree.
  EXPECT_EQ(TrackingAllocator::liveRoots(), 0u);
}

TEST_F(RestrictionCopy, FailedAllocationsLeaveNoRootBehind) {
  const SRestriction source = everyKind();
  expectCleanOnEveryFailure([&] {
    // The holder receives the tree on a run that succeeds, so that run leaves nothing behind
    // either.
    MapiBufferHolder<SRestriction> copy(alloc.freeBuffer);
    copySRestriction(&source, copy.out(), nullptr, alloc);
  });
}

}  // namespace
