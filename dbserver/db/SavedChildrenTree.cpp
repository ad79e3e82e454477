// The tree of saved sub-object versions of a message.

#include "dbserver/db/SavedChildrenTree.h"

#include "common/ErrorLocation.h"
#include "common/ILogger.h"
#include "platform/hresults.h"

namespace {

// Stands in for the children of entries added without any. Saving copies it, so no entry ever
// holds this shared object itself.
const SavedChildrenTree& emptyTree() {
  static const SavedChildrenTree tree;
  return tree;
}

}  // namespace

// ---- Queries -----------------------------------------------------------------------

std::uint32_t SavedChildrenTree::getSubobjectType(const Guid& id) const {
  // An absent id and an entry stored as otUnknown give the same answer.
  const auto it = entries_.find(id);
  return it != entries_.end() ? it->second.type : static_cast<std::uint32_t>(otUnknown);
}

bool SavedChildrenTree::hasSubobjectOfType(std::uint32_t type) const {
  for (const auto& [id, entry] : entries_) {
    if (entry.type == type) return true;
  }
  return false;
}

bool SavedChildrenTree::hasEmbeddedMessage() const {
  // The size is tested first, so begin() is not dereferenced on an empty map.
  return entries_.size() == 1 && entries_.begin()->second.type == otEmbeddedMessage;
}

bool SavedChildrenTree::isSameSubobject(const Guid& id, std::uint64_t version,
                                        const SavedChildrenTree& children) const {
  const auto it = entries_.find(id);
  // The cheap version test comes before the deep comparison of the children. The entry's own type
  // takes no part.
  return it != entries_.end() && it->second.version == version && *it->second.children == children;
}

std::uint64_t SavedChildrenTree::getSubobjectVersion(const Guid& id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end())
    VESK_HERE("SavedChildrenTree::getSubobjectVersion").raise(MAPI_E_NOT_FOUND, L"Object not found");
  return it->second.version;
}

void SavedChildrenTree::getEmbeddedMessageId(ObjectKey& key) const {
  // An attachment without any entry is reported apart from one with the wrong content: a warning
  // here, a database error below. The key is written only after both checks.
  if (entries_.empty()) {
    VESK_HERE_SEVERITY("SavedChildrenTree::getEmbeddedMessageId", logSeverity::warning)
        .raise(MAPI_E_NOT_FOUND, L"Embedded message was not found");
  }
  if (!hasEmbeddedMessage()) {
    VESK_HERE("SavedChildrenTree::getEmbeddedMessageId")
        .raise(VESK_E_DATABASE, L"Attachment does not contain a single embedded message");
  }
  key.id = entries_.begin()->first;
  key.version = entries_.begin()->second.version;
}

SavedChildrenTree SavedChildrenTree::getSubtree(const Guid& id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) VESK_HERE("SavedChildrenTree::getSubtree").raise(MAPI_E_NOT_FOUND, L"Object not found");
  // Copies this one level of entries; the trees below stay shared until one side inserts into
  // them.
  return *it->second.children;
}

std::optional<SavedChild> SavedChildrenTree::findSubobject(const Guid& id) const {
  const auto it = entries_.find(id);
  // The answer shares ownership of the entry's children, so a later insertion there copies them
  // first and the answer keeps what it saw.
  if (it != entries_.end()) return toSavedChild(it->second);
  for (const auto& [childId, entry] : entries_) {
    if (auto found = entry.children->findSubobject(id)) return found;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> SavedChildrenTree::getAttachmentVersions() const {
  std::vector<std::uint64_t> versions;
  for (const auto& [id, entry] : entries_) {
    if (entry.type == otAttachment) versions.push_back(entry.version);
  }
  return versions;
}

std::vector<Guid> SavedChildrenTree::getAllSubobjectIds() const {
  std::vector<Guid> ids;
  collectIds(ids);
  return ids;
}

// Appends to one list through all levels, so each id stands before the ids of its children.
void SavedChildrenTree::collectIds(std::vector<Guid>& out) const {
  for (const auto& [id, entry] : entries_) {
    out.push_back(id);
    entry.children->collectIds(out);
  }
}

std::vector<SavedChildrenTree::VersionLink> SavedChildrenTree::getVersionLinks(std::uint64_t topVersion) const {
  std::vector<VersionLink> links;
  collectLinks(topVersion, links);
  return links;
}

// With top version 10, an attachment of version 11 and its embedded message of version 12 give
// (10, 11) and (11, 12).
void SavedChildrenTree::collectLinks(std::uint64_t parentVersion, std::vector<VersionLink>& out) const {
  for (const auto& [id, entry] : entries_) {
    out.emplace_back(parentVersion, entry.version);
    entry.children->collectLinks(entry.version, out);
  }
}

std::vector<Guid> SavedChildrenTree::getMissingSubobjects(const SavedChildrenTree& other) const {
  std::vector<Guid> missing;
  // Only the top levels are compared; an id that this tree holds deeper down still counts as
  // missing.
  for (const auto& [id, entry] : other.entries_) {
    if (getSubobjectType(id) == otUnknown) missing.push_back(id);
  }
  return missing;
}

bool operator==(const SavedChildrenTree& a, const SavedChildrenTree& b) {
  // Copies share their children trees, so this test often ends the recursion without walking a
  // subtree.
  if (&a == &b) return true;
  if (a.entries_.size() != b.entries_.size()) return false;
  // Both maps are sorted by id, so equal trees pair up entry by entry. The size test above keeps j
  // from running past its end.
  for (auto i = a.entries_.begin(), j = b.entries_.begin(); i != a.entries_.end(); ++i, ++j) {
    if (i->first != j->first || i->second.version != j->second.version || i->second.type != j->second.type) {
      return false;
    }
    if (*i->second.children != *j->second.children) return false;
  }
  return true;
}

// ---- Changes -----------------------------------------------------------------------

void SavedChildrenTree::saveNewSubobject(const ObjectKey& key, std::uint32_t type, const SavedChildrenTree& children,
                                         bool checkLimit) {
  // Copied before anything changes: a failed allocation leaves the tree as it was, and children
  // may even be part of the tree being changed.
  auto copy = std::make_shared<SavedChildrenTree>(children);
  if (type == otEmbeddedMessage) {
    // The new level is built aside and swapped in, so the old entries go only once the replacement
    // exists.
    Entries replaced;
    replaced.emplace(key.id, Entry{key.version, type, std::move(copy)});
    entries_.swap(replaced);
    return;
  }
  // Tested before the limit, so a duplicate on a full level is reported as a collision.
  if (entries_.count(key.id) != 0) {
    VESK_HERE("SavedChildrenTree::saveNewSubobject").raise(MAPI_E_COLLISION, L"Child already exists");
  }
  // With 949 entries one more is accepted; with 950 it is refused.
  if (checkLimit && entries_.size() >= kMaxEntries) {
    VESK_HERE("SavedChildrenTree::saveNewSubobject")
        .raise(VESK_E_TOO_MANY_ATTACHMENTS, L"It is impossible to create so much attachments in single message");
  }
  entries_.emplace(key.id, Entry{key.version, type, std::move(copy)});
}

void SavedChildrenTree::saveExistingSubobject(const ObjectKey& key, std::uint32_t type,
                                              const SavedChildrenTree& children) {
  // The old entry need not exist or have the same id, since the new message replaces the whole
  // level.
  if (type == otEmbeddedMessage) {
    saveNewSubobject(key, type, children, false);
    return;
  }
  if (type == otRecipient) {
    VESK_HERE("SavedChildrenTree::saveExistingSubobject").raise(E_INVALIDARG, L"Recipients not supported");
  }
  const auto it = entries_.find(key.id);
  if (it == entries_.end() || it->second.type != type) {
    VESK_HERE("SavedChildrenTree::saveExistingSubobject")
        .raiseFormatted(E_INVALIDARG, "Unable to overwrite non-existing %s", objectTypeName(type));
  }
  // The copy is made before the version is set, so a failed allocation cannot leave a new version
  // with old children. The pointer is replaced and the old tree left untouched, because copies may
  // still hold it.
  auto copy = std::make_shared<SavedChildrenTree>(children);
  it->second.version = key.version;
  it->second.children = std::move(copy);
}

void SavedChildrenTree::addSubobject(const ObjectKey& key, std::uint32_t type) {
  saveNewSubobject(key, type, emptyTree(), false);
}

void SavedChildrenTree::insertSubobject(const Guid& rootId, const Guid& parentId, const ObjectKey& key,
                                        std::uint32_t type) {
  // Catches only a clash with the parent or the root; a clash with a sibling is found where the
  // entry is added.
  if (key.id == parentId || key.id == rootId) {
    VESK_HERE("SavedChildrenTree::insertSubobject").raise(E_INVALIDARG, L"childId is not unique");
  }
  if (parentId == rootId) {
    addSubobject(key, type);
    return;
  }
  // A parent has to be inserted before its children, so the rows must arrive in that order.
  if (!insertBelow(parentId, key, type)) {
    VESK_HERE("SavedChildrenTree::insertSubobject").raise(E_INVALIDARG, L"parentId is not present");
  }
}

bool SavedChildrenTree::insertBelow(const Guid& parentId, const ObjectKey& key, std::uint32_t type) {
  const auto it = entries_.find(parentId);
  if (it != entries_.end()) {
    // Needed for embedded messages too, which addSubobject would let replace the present entry
    // silently. It runs before ownChildren, so a refused insertion copies nothing at this level.
    if (it->second.children->entries_.count(key.id) != 0) {
      VESK_HERE("SavedChildrenTree::insertSubobject").raise(MAPI_E_COLLISION, L"Child already exists");
    }
    ownChildren(it->second).addSubobject(key, type);
    return true;
  }
  for (auto& [id, entry] : entries_) {
    // Searching first means only the levels on the way to the parent are copied, while sibling
    // subtrees stay shared. The search result is gone before ownChildren counts owners; kept
    // alive, it would itself count as one and force a copy.
    if (entry.children->findSubobject(parentId)) return ownChildren(entry).insertBelow(parentId, key, type);
  }
  return false;
}

SavedChildrenTree& SavedChildrenTree::ownChildren(Entry& entry) {
  // The fresh copy shares its entries' children with the old tree, so their count rises above one
  // and the next level down is copied in turn when the insertion reaches it.
  if (entry.children.use_count() > 1) entry.children = std::make_shared<SavedChildrenTree>(*entry.children);
  return *entry.children;
}

void SavedChildrenTree::deleteSubobject(const Guid& id, std::uint32_t type) {
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.type != type) {
    VESK_HERE_SEVERITY("SavedChildrenTree::deleteSubobject", logSeverity::warning)
        .raiseFormatted(MAPI_E_NOT_FOUND, "Cannot delete non-existing %s with id=%s", objectTypeName(type),
                        id.toString());
  }
  // Drops only this tree's hold on the children; copies that share them keep them.
  entries_.erase(it);
}

void SavedChildrenTree::deleteSubobjectsOfType(std::uint32_t type) {
  // Works on this level alone, and finding no such entry is not an error, unlike in
  // deleteSubobject.
  std::erase_if(entries_, [type](const auto& item) { return item.second.type == type; });
}
