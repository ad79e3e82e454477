/*
 * Implements IStorage over a tree of nodes shared through a document, whose mutex guards the tree.
 * Methods check their arguments, take the mutex, get the working node from usable or writable, and
 * then change or read it. Changes are reported to the document, and Commit decides whether they
 * also go to the file. Copies and moves take a snapshot under the mutex and write it to the
 * destination after letting go. Failures are thrown or returned inside `guarded`, which makes them
 * HRESULTs.
 */
#include "platform/storage/StorageObject.h"

#include "platform/com/TaskMemory.h"
#include "platform/storage/ElementCopy.h"
#include "platform/storage/ElementEnumerator.h"
#include "platform/storage/ElementStat.h"
#include "platform/storage/ObjectCreation.h"
#include "platform/storage/StorageError.h"
#include "platform/storage/StreamObject.h"

namespace compoundFile {
namespace {

constexpr DWORD kKnownCommitFlags =
    STGC_OVERWRITE | STGC_ONLYIFCURRENT | STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE | STGC_CONSOLIDATE;

std::u16string parsedName(const OLECHAR* text) {
  std::u16string name;
  check(parseElementName(text, name));
  return name;
}

StorageMode parsedMode(DWORD bits, ModeUse use) {
  StorageMode mode;
  check(parseStorageMode(bits, use, mode));
  return mode;
}

// Compares node addresses, not names, over the whole subtree including its top. The caller holds
// the document's mutex.
bool isBelow(const Node& node, const Node* target) {
  if (&node == target) return true;
  for (const auto& [key, child] : node.children) {
    if (isBelow(*child, target)) return true;
  }
  return false;
}

}  // namespace

StorageObject::StorageObject(std::shared_ptr<Document> document, std::shared_ptr<Node> base, const StorageMode& mode,
                             size_t depth, bool root)
    : document_(std::move(document)), mode_(mode), depth_(depth), root_(root) {
  // CreateStorage and OpenStorage construct this object while holding the same mutex, so it has to
  // be one that a thread can take again.
  std::lock_guard guard(document_->mutex());
  // The mark takes `base` first, because the direct case below moves it into node_. In the
  // transacted case the mark keeps the original node, which Commit and Revert need.
  mark_ = std::make_unique<OpenMark>(document_, base);
  node_ = mode_.transacted ? base->deepCopy() : std::move(base);
}

StorageObject::~StorageObject() {
  std::lock_guard guard(document_->mutex());
  // Elements opened from an uncommitted copy can no longer reach the file.
  if (mode_.transacted) node_->detach();
  // Members are destroyed after the guard has gone, so the mark is dropped here while the mutex is
  // still held.
  mark_.reset();
}

// A transacted copy lies outside the parent's tree, so detaching that tree does not reach it. The
// base node kept by the mark does show it, which is why both nodes are tested; for a direct
// storage they are the same node. Callers hold the mutex for as long as they use the reference.
Node& StorageObject::usable() const {
  if (mark_->node()->detached || node_->detached) fail(STG_E_REVERTED);
  return *node_;
}

Node& StorageObject::writable() const {
  Node& node = usable();
  if (!mode_.canWrite) fail(STG_E_ACCESSDENIED);
  return node;
}

void StorageObject::insertChild(Node& node, std::shared_ptr<Node> element, bool replace) {
  const auto existing = node.children.find(element->name);
  if (existing != node.children.end()) {
    if (!replace) fail(STG_E_FILEALREADYEXISTS);
    // An element open anywhere below the old one blocks the replacement too, not just the old one
    // itself.
    if (existing->second->anyOpen()) fail(STG_E_ACCESSDENIED);
    existing->second->detach();
    node.children.erase(existing);
  }
  // The map key and the node's name must stay equal: lookups go by the key, while enumeration and
  // Stat report the name.
  const std::u16string key = element->name;
  node.children.emplace(key, std::move(element));
  childrenChanged(node);
}

// Stamps the storage whose list of children changed. Changes to class or state bits call the
// document directly and leave the modification time alone.
void StorageObject::childrenChanged(Node& node) {
  node.modifiedTime = currentFileTime();
  document_->changed();
}

// A null target, or an IStorage of another implementation, fails the cast and counts as outside.
// The document is compared before node_ is read, since this document's mutex does not cover the
// nodes of another file.
bool StorageObject::holdsStorage(const Node& node, IStorage* target) const {
  const auto* storage = dynamic_cast<const StorageObject*>(target);
  return storage != nullptr && storage->document_ == document_ && isBelow(node, storage->node_.get());
}

// The out pointer is cleared before anything can fail, so the caller finds null after an error.
// Name and mode are checked before the mutex is taken, as neither needs the tree.
HRESULT StorageObject::CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                    IStream** ppstm) {
  return guarded([&] {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    if (reserved1 != 0 || reserved2 != 0) return STG_E_INVALIDPARAMETER;
    const std::u16string name = parsedName(pwcsName);
    const StorageMode mode = parsedMode(grfMode, ModeUse::CreateStream);
    std::lock_guard guard(document_->mutex());
    Node& node = writable();
    check(checkAccessWithin(mode_, mode));
    auto element = Node::makeStream(name);
    // STGM_CREATE is what permits replacing an existing element, be it a stream or a storage.
    insertChild(node, element, mode.create);
    createObject<StreamObject>(ppstm, std::make_shared<OpenMark>(document_, element), mode, ULONGLONG{0});
    return S_OK;
  });
}

HRESULT StorageObject::OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                                  IStream** ppstm) {
  return guarded([&] {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    if (reserved1 != nullptr || reserved2 != 0) return STG_E_INVALIDPARAMETER;
    const std::u16string name = parsedName(pwcsName);
    const StorageMode mode = parsedMode(grfMode, ModeUse::OpenStream);
    std::lock_guard guard(document_->mutex());
    // Opening needs no write access to this storage; the next check limits the stream to the
    // access this storage has.
    Node& node = usable();
    check(checkAccessWithin(mode_, mode));
    const auto found = node.children.find(name);
    // A storage of that name is reported as not found, just like a missing element.
    if (found == node.children.end() || found->second->isStorage()) return STG_E_FILENOTFOUND;
    if (found->second->open) return STG_E_ACCESSDENIED;
    createObject<StreamObject>(ppstm, std::make_shared<OpenMark>(document_, found->second), mode, ULONGLONG{0});
    return S_OK;
  });
}

HRESULT StorageObject::CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                     IStorage** ppstg) {
  return guarded([&] {
    if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
    *ppstg = nullptr;
    if (reserved1 != 0 || reserved2 != 0) return STG_E_INVALIDPARAMETER;
    const std::u16string name = parsedName(pwcsName);
    const StorageMode mode = parsedMode(grfMode, ModeUse::CreateStorage);
    std::lock_guard guard(document_->mutex());
    Node& node = writable();
    check(checkAccessWithin(mode_, mode));
    // The root has depth 0, so a storage at depth 255 can still create a child and one at depth
    // 256 cannot. Copying, detaching and the open check recurse once per level, so the limit also
    // bounds their stack use.
    if (depth_ + 1 > kMaxNesting) return STG_E_INVALIDFUNCTION;
    auto element = Node::makeStorage(name, currentFileTime());
    insertChild(node, element, mode.create);
    createObject<StorageObject>(ppstg, document_, element, mode, depth_ + 1, false);
    return S_OK;
  });
}

HRESULT StorageObject::OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                   DWORD reserved, IStorage** ppstg) {
  return guarded([&] {
    if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
    *ppstg = nullptr;
    if (pstgPriority != nullptr || snbExclude != nullptr || reserved != 0) return STG_E_INVALIDPARAMETER;
    const std::u16string name = parsedName(pwcsName);
    const StorageMode mode = parsedMode(grfMode, ModeUse::OpenStorage);
    std::lock_guard guard(document_->mutex());
    Node& node = usable();
    check(checkAccessWithin(mode_, mode));
    const auto found = node.children.find(name);
    if (found == node.children.end() || !found->second->isStorage()) return STG_E_FILENOTFOUND;
    // Only the storage's own flag counts here. A stream still open below it does not stop the
    // storage from being opened again, though it does stop a removal or rename.
    if (found->second->open) return STG_E_ACCESSDENIED;
    createObject<StorageObject>(ppstg, document_, found->second, mode, depth_ + 1, false);
    return S_OK;
  });
}

// Excluding IID_IStream or IID_IStorage switches off that kind of element; other interface ids are
// ignored. The name list ends with a null entry, and a null list excludes nothing.
HRESULT StorageObject::CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) {
  return guarded([&] {
    if (pstgDest == nullptr || (ciidExclude > 0 && rgiidExclude == nullptr)) return STG_E_INVALIDPOINTER;
    CopyFilter filter;
    for (DWORD i = 0; i < ciidExclude; ++i) {
      if (rgiidExclude[i] == IID_IStream) filter.streams = false;
      if (rgiidExclude[i] == IID_IStorage) filter.storages = false;
    }
    for (SNB name = snbExclude; name != nullptr && *name != nullptr; ++name) filter.excluded.emplace_back(*name);
    std::shared_ptr<Node> snapshot;
    {
      std::lock_guard guard(document_->mutex());
      const Node& node = usable();
      if (!mode_.canRead) return STG_E_ACCESSDENIED;
      if (holdsStorage(node, pstgDest)) return STG_E_ACCESSDENIED;
      // The snapshot shares the stream contents, so it is cheap, and a later change made through
      // writableContent clones the content instead of altering what is being copied.
      snapshot = node.deepCopy();
    }
    // The mutex is free by now. Holding it while calling into another file could deadlock with a
    // copy running the other way.
    copyElements(*document_, *snapshot, pstgDest, filter);
    return S_OK;
  });
}

// Works in three steps: snapshot the element under the mutex, write it to the destination without
// the mutex, then for a move take the original out. Because removal comes last, a failed copy
// leaves the source where it was.
HRESULT StorageObject::MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                                     DWORD grfFlags) {
  return guarded([&] {
    if (pstgDest == nullptr) return STG_E_INVALIDPOINTER;
    if (grfFlags == STGMOVE_SHALLOWCOPY) return STG_E_INVALIDFUNCTION;
    if (grfFlags != STGMOVE_MOVE && grfFlags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
    const bool move = grfFlags == STGMOVE_MOVE;
    const std::u16string name = parsedName(pwcsName);
    const std::u16string newName = parsedName(pwcsNewName);
    std::shared_ptr<Node> element;
    std::shared_ptr<Node> snapshot;
    {
      std::lock_guard guard(document_->mutex());
      // A move changes this storage and so needs write access, while a copy needs only the read
      // access tested next.
      const Node& node = move ? writable() : usable();
      if (!mode_.canRead) return STG_E_ACCESSDENIED;
      const auto found = node.children.find(name);
      if (found == node.children.end()) return STG_E_FILENOTFOUND;
      element = found->second;
      // A copy may be taken of an element that is open; a move may not, since it would pull the
      // node from under its user.
      if (move && element->anyOpen()) return STG_E_ACCESSDENIED;
      if (element->isStorage() && holdsStorage(*element, pstgDest)) return STG_E_ACCESSDENIED;
      snapshot = element->deepCopy();
    }
    if (snapshot->isStorage()) {
      ComPtr<IStorage> storage;
      // Without STGM_CREATE an existing element of the new name is not replaced, and the call
      // fails before the source is touched.
      check(pstgDest->CreateStorage(newName.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, storage.put()));
      copyElements(*document_, *snapshot, storage.get(), CopyFilter{});
      // The full mask makes all 32 state bits equal to the source's, including those that are 0
      // there.
      check(storage->SetStateBits(snapshot->stateBits, 0xFFFFFFFF));
    } else {
      ComPtr<IStream> stream;
      check(pstgDest->CreateStream(newName.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.put()));
      copyContent(*document_, *snapshot->content, stream.get());
    }
    if (move) {
      std::lock_guard guard(document_->mutex());
      Node& node = writable();
      const auto found = node.children.find(name);
      // Other calls may have removed, renamed, replaced or opened the element while the mutex was
      // free. Only the very node that was copied, and only if still closed, is taken out.
      if (found != node.children.end() && found->second == element && !element->anyOpen()) {
        element->detach();
        node.children.erase(found);
        childrenChanged(node);
      }
    }
    return S_OK;
  });
}

// A transacted storage first copies its working tree into its base node and goes on using the
// working tree. Below a transacted root the changes stop there, in the root's own copy, and reach
// the file when the root commits. With a direct root, a commit at any level writes the file.
HRESULT StorageObject::Commit(DWORD grfCommitFlags) {
  return guarded([&] {
    if ((grfCommitFlags & ~kKnownCommitFlags) != 0) return STG_E_INVALIDFLAG;
    std::lock_guard guard(document_->mutex());
    const Node& node = usable();
    // A storage without write access has nothing to commit, so this counts as success.
    if (!mode_.canWrite) return S_OK;
    if (mode_.transacted) {
      mark_->node()->assignFrom(node);
      document_->changed();
    }
    if (root_ || !document_->rootMode().transacted) document_->write(grfCommitFlags);
    return S_OK;
  });
}

HRESULT StorageObject::Revert() {
  return guarded([&] {
    std::lock_guard guard(document_->mutex());
    // Called for its check alone: a storage that is gone answers STG_E_REVERTED even when it is
    // direct and has nothing to undo.
    usable();
    if (mode_.transacted) {
      // The old copy has to be detached before node_ lets go of it, or objects opened from it
      // would go on working on a tree that can no longer be committed.
      node_->detach();
      node_ = mark_->node()->deepCopy();
    }
    return S_OK;
  });
}

HRESULT StorageObject::EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) {
  return guarded([&] {
    if (ppenum == nullptr) return STG_E_INVALIDPOINTER;
    *ppenum = nullptr;
    if (reserved1 != 0 || reserved2 != nullptr || reserved3 != 0) return STG_E_INVALIDPARAMETER;
    std::lock_guard guard(document_->mutex());
    const Node& node = usable();
    // Names and stats are gathered under the mutex, so the enumerator shows the children as they
    // were at this moment, whatever is added or removed later.
    auto elements = std::make_shared<std::vector<ElementRecord>>();
    elements->reserve(node.children.size());
    for (const auto& [key, child] : node.children) elements->push_back({child->name, statOf(*child, 0)});
    createObject<ElementEnumerator>(ppenum, std::move(elements), size_t{0});
    return S_OK;
  });
}

HRESULT StorageObject::DestroyElement(const OLECHAR* pwcsName) {
  return guarded([&] {
    const std::u16string name = parsedName(pwcsName);
    std::lock_guard guard(document_->mutex());
    Node& node = writable();
    const auto found = node.children.find(name);
    if (found == node.children.end()) return STG_E_FILENOTFOUND;
    if (found->second->anyOpen()) return STG_E_ACCESSDENIED;
    found->second->detach();
    node.children.erase(found);
    childrenChanged(node);
    return S_OK;
  });
}

HRESULT StorageObject::RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) {
  return guarded([&] {
    const std::u16string oldName = parsedName(pwcsOldName);
    const std::u16string newName = parsedName(pwcsNewName);
    std::lock_guard guard(document_->mutex());
    Node& node = writable();
    const auto found = node.children.find(oldName);
    if (found == node.children.end()) return STG_E_FILENOTFOUND;
    const auto clash = node.children.find(newName);
    // Names compare without regard to case, so renaming "one" to "ONE" finds the element itself,
    // which is no clash.
    if (clash != node.children.end() && clash != found) return STG_E_FILEALREADYEXISTS;
    if (found->second->anyOpen()) return STG_E_ACCESSDENIED;
    // A key cannot be changed while it is in the map. Taking the entry out, changing name and key
    // together and putting it back keeps the same node and its subtree.
    auto handle = node.children.extract(found);
    handle.mapped()->name = newName;
    handle.key() = newName;
    node.children.insert(std::move(handle));
    childrenChanged(node);
    return S_OK;
  });
}

HRESULT StorageObject::SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                       const FILETIME* pmtime) {
  return guarded([&] {
    std::lock_guard guard(document_->mutex());
    Node& node = writable();
    // A null name means this storage itself; otherwise one of its direct children is the target.
    Node* target = &node;
    if (pwcsName != nullptr) {
      const auto found = node.children.find(parsedName(pwcsName));
      if (found == node.children.end()) return STG_E_FILENOTFOUND;
      target = found->second.get();
    }
    // The format keeps no access time, and no times at all for streams.
    if (target->isStorage()) {
      if (pctime != nullptr) target->creationTime = *pctime;
      if (pmtime != nullptr) target->modifiedTime = *pmtime;
      document_->changed();
    }
    return S_OK;
  });
}

HRESULT StorageObject::SetClass(REFCLSID clsid) {
  return guarded([&] {
    std::lock_guard guard(document_->mutex());
    writable().clsid = clsid;
    document_->changed();
    return S_OK;
  });
}

HRESULT StorageObject::SetStateBits(DWORD grfStateBits, DWORD grfMask) {
  return guarded([&] {
    std::lock_guard guard(document_->mutex());
    Node& node = writable();
    // Only bits set in the mask change: with 0x12 stored, value 0xF5 and mask 0x0F give 0x10 |
    // 0x05 = 0x15.
    node.stateBits = (node.stateBits & ~grfMask) | (grfStateBits & grfMask);
    document_->changed();
    return S_OK;
  });
}

HRESULT StorageObject::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  return guarded([&] {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    check(checkStatFlags(grfStatFlag));
    std::lock_guard guard(document_->mutex());
    const Node& node = usable();
    // Filled in a local first, so the caller's struct is left as it was if allocating the name
    // fails.
    STATSTG stat = statOf(node, mode_.bits);
    // The root reports an empty name. The name is a task memory allocation that the caller has to
    // free.
    if (grfStatFlag != STATFLAG_NONAME) stat.pwcsName = taskMemName(root_ ? std::u16string_view{} : node.name);
    *pstatstg = stat;
    return S_OK;
  });
}

}  // namespace compoundFile
