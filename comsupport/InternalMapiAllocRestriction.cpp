// Deep copies of restriction trees.
#include <cstring>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/InternalMapiAllocDetail.h"
#include "comsupport/MapiHolders.h"

namespace InternalMapiAlloc {

using detail::allocBlock;
using detail::arrayBytes;

namespace {

constexpr const char* kWhere = "InternalMapiAlloc::copySRestriction";

// Declared ahead because copyNode and copyInner call each other.
void copyNode(const SRestriction& source, SRestriction& destination, void* parent, ULONG depth,
              const MapiAllocFunctions& alloc);

// One new node linked to parent, copied from source.
SRestriction* copyInner(const SRestriction* source, void* parent, ULONG depth, const MapiAllocFunctions& alloc) {
  // A kind that needs an inner node can't do without it. The caller passes the depth already
  // raised by one, and the new node is linked to the chain's root, not to the node above it.
  if (source == nullptr) VESK_MAPI_REFUSE(kWhere);
  auto* node = allocBlock<SRestriction>(sizeof(SRestriction), parent, alloc);
  copyNode(*source, *node, parent, depth, alloc);
  return node;
}

// The value and all data it points to go on the same chain; copySProp refuses types that it can't
// copy.
SPropValue* copyValue(const SPropValue* source, void* parent, const MapiAllocFunctions& alloc) {
  if (source == nullptr) VESK_MAPI_REFUSE(kWhere);
  auto* value = allocBlock<SPropValue>(sizeof(SPropValue), parent, alloc);
  copySProp(source, value, parent, alloc);
  return value;
}

// The node's own bytes, then what it points to; depth is the node's depth (the root is 1).
void copyNode(const SRestriction& source, SRestriction& destination, void* parent, ULONG depth,
              const MapiAllocFunctions& alloc) {
  // Checked before the node is read, so recursion goes at most one level past the limit, however
  // deep the source is. A cycle in the source ends here too.
  if (depth > kMaxRestrictionDepth) VESK_HERE(kWhere).raise(MAPI_E_TOO_COMPLEX);
  // This brings over the kind, the counts and the scalars, but also the source's pointers. Each
  // kind with pointers must replace them below, and a new kind with a pointer needs a case of its
  // own.
  std::memcpy(&destination, &source, sizeof(SRestriction));
  switch (source.rt) {
    // AND and OR have the same layout, a count and a pointer, so both are handled through resAnd.
    case RES_AND:
    case RES_OR: {
      const SAndRestriction& from = source.res.resAnd;
      SAndRestriction& to = destination.res.resAnd;
      // An empty list ends with a null pointer even if the source had one beside its zero count.
      to.lpRes = nullptr;
      if (from.cRes == 0) break;
      if (from.lpRes == nullptr) VESK_MAPI_REFUSE(kWhere);
      auto* children = allocBlock<SRestriction>(arrayBytes(0, from.cRes, sizeof(SRestriction)), parent, alloc);
      // Siblings share one array block and one depth: three children of the root are all at depth
      // 2. Only nesting adds to the depth, not the number of nodes.
      for (ULONG i = 0; i < from.cRes; ++i) copyNode(from.lpRes[i], children[i], parent, depth + 1, alloc);
      to.lpRes = children;
      break;
    }
    case RES_NOT: destination.res.resNot.lpRes = copyInner(source.res.resNot.lpRes, parent, depth + 1, alloc); break;
    case RES_SUBRESTRICTION:
      destination.res.resSub.lpRes = copyInner(source.res.resSub.lpRes, parent, depth + 1, alloc);
      break;
    case RES_COUNT:
      destination.res.resCount.lpRes = copyInner(source.res.resCount.lpRes, parent, depth + 1, alloc);
      break;
    case RES_CONTENT: destination.res.resContent.lpProp = copyValue(source.res.resContent.lpProp, parent, alloc); break;
    case RES_PROPERTY:
      destination.res.resProperty.lpProp = copyValue(source.res.resProperty.lpProp, parent, alloc);
      break;
    // These kinds hold tags and numbers but no pointers, so the byte copy is complete.
    case RES_COMPAREPROPS:
    case RES_BITMASK:
    case RES_SIZE:
    case RES_EXIST: break;
    case RES_COMMENT:
    case RES_ANNOTATION: {
      // Comment and annotation share one layout.
      const SCommentRestriction& from = source.res.resComment;
      SCommentRestriction& to = destination.res.resComment;
      // Unlike NOT, a comment may lack an inner restriction. Its values are optional too, so both
      // pointers are set explicitly and none of the source's remains.
      to.lpRes = from.lpRes != nullptr ? copyInner(from.lpRes, parent, depth + 1, alloc) : nullptr;
      to.lpProp = nullptr;
      if (from.lpProp != nullptr && from.cValues != 0) {
        auto* values = allocBlock<SPropValue>(arrayBytes(0, from.cValues, sizeof(SPropValue)), parent, alloc);
        for (ULONG i = 0; i < from.cValues; ++i) copySProp(&from.lpProp[i], &values[i], parent, alloc);
        to.lpProp = values;
      }
      break;
    }
    default: VESK_MAPI_REFUSE(kWhere);
  }
}

}  // namespace

// With a parent the whole tree joins the parent's chain; without one the new root node heads it
// and one free releases the tree. The output is assigned after the last node has been copied.
void copySRestriction(const SRestriction* source, SRestriction** out, void* parent, const MapiAllocFunctions& alloc) {
  if (source == nullptr || out == nullptr) VESK_MAPI_REFUSE(kWhere);
  // The holder owns the node only when it is a root. A linked block goes with its parent and must
  // not be freed by itself, so after a failure the partial tree stays until the parent is freed.
  MapiBufferHolder<SRestriction> root(alloc.freeBuffer, allocBlock<SRestriction>(sizeof(SRestriction), parent, alloc),
                                      parent == nullptr);
  copyNode(*source, *root.get(), parent != nullptr ? parent : root.get(), 1, alloc);
  *out = root.release();
}

}  // namespace InternalMapiAlloc
