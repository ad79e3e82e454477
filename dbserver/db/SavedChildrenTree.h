#pragma once
// SavedChildrenTree: which saved versions of a message's sub-objects belong to which
// version of their parent. The top level of a message's tree holds its attachments;
// an attachment's tree holds at most its one embedded message; an embedded message's
// tree holds its attachments again.
//
// A value type without a lock of its own (its owner's object lock guards it). Copies
// share the children trees: no operation changes a subtree that another tree may hold
// (a saved entry gets a fresh copy of the tree given; an insertion below a shared
// subtree copies the levels on its way down), so a copy never sees the changes of
// another. Every check raises before anything changes: a failed change leaves the tree
// as it was.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/Guid.h"
#include "common/ObjectTypes.h"
#include "dbserver/db/ObjectKey.h"

class SavedChildrenTree;

struct SavedChild {
  // The version of the sub-object's saved shadow.
  std::uint64_t version = 0;
  // otEmbeddedMessage or otAttachment (otRecipient and otUnknown only in answers).
  std::uint32_t type = otUnknown;
  // Never null: an entry without sub-objects holds an empty tree.
  std::shared_ptr<const SavedChildrenTree> children;
};

class SavedChildrenTree {
 public:
  // At most this many entries on one level when the limit is checked.
  static constexpr std::size_t kMaxEntries = 950;

  using VersionLink = std::pair<std::uint64_t, std::uint64_t>;  // (parent version, child version)

  // ---- Queries (top level unless said otherwise) ---------------------------------
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  // The entry's type, or otUnknown when there is none.
  std::uint32_t getSubobjectType(const Guid& id) const;
  bool hasSubobjectOfType(std::uint32_t type) const;
  // Exactly one entry, an embedded message.
  bool hasEmbeddedMessage() const;
  // The entry exists with that version and its children equal the tree.
  bool isSameSubobject(const Guid& id, std::uint64_t version, const SavedChildrenTree& children) const;
  // MAPI_E_NOT_FOUND "Object not found" when absent.
  std::uint64_t getSubobjectVersion(const Guid& id) const;
  // Id and version of the single embedded message (the key's store base is left as
  // it is). No entry: MAPI_E_NOT_FOUND at warning severity; anything but one embedded
  // message: VESK_E_DATABASE.
  void getEmbeddedMessageId(ObjectKey& key) const;
  // A copy of the entry's children; MAPI_E_NOT_FOUND "Object not found" when absent.
  SavedChildrenTree getSubtree(const Guid& id) const;
  // The entry anywhere in the tree: this level first, then each entry's children in
  // id order, depth first.
  std::optional<SavedChild> findSubobject(const Guid& id) const;
  // The versions of the attachments, in id order.
  std::vector<std::uint64_t> getAttachmentVersions() const;
  // Every id of the tree: each entry in id order followed by the ids of its children.
  std::vector<Guid> getAllSubobjectIds() const;
  // For each entry in id order (topVersion, entry version), then the links of its
  // children with the entry's version as their parent's.
  std::vector<VersionLink> getVersionLinks(std::uint64_t topVersion) const;
  // The ids of the other tree's entries that this tree lacks (or holds as otUnknown),
  // in the other tree's order.
  std::vector<Guid> getMissingSubobjects(const SavedChildrenTree& other) const;

  friend bool operator==(const SavedChildrenTree& a, const SavedChildrenTree& b);
  friend bool operator!=(const SavedChildrenTree& a, const SavedChildrenTree& b) { return !(a == b); }

  // ---- Changes -------------------------------------------------------------------
  // Adds an entry. An embedded message first removes every entry (an attachment holds
  // one). Any other type: MAPI_E_COLLISION "Child already exists" for a present id;
  // with checkLimit, VESK_E_TOO_MANY_ATTACHMENTS once the level holds kMaxEntries.
  void saveNewSubobject(const ObjectKey& key, std::uint32_t type, const SavedChildrenTree& children, bool checkLimit);
  // Replaces an entry's version and children. An embedded message is saved as new;
  // recipients are refused; the entry must exist with the same type (E_INVALIDARG
  // "Unable to overwrite non-existing <type name>").
  void saveExistingSubobject(const ObjectKey& key, std::uint32_t type, const SavedChildrenTree& children);
  // saveNewSubobject with no children and no limit.
  void addSubobject(const ObjectKey& key, std::uint32_t type);
  // Building from database rows: adds at the top level when parentId is rootId, else
  // into the children of the parent's entry found anywhere in the tree.
  void insertSubobject(const Guid& rootId, const Guid& parentId, const ObjectKey& key, std::uint32_t type);
  // Removes the entry with its children; MAPI_E_NOT_FOUND at warning severity unless
  // it exists with that type.
  void deleteSubobject(const Guid& id, std::uint32_t type);
  void deleteSubobjectsOfType(std::uint32_t type);
  void clear() noexcept { entries_.clear(); }

 private:
  struct Entry {
    std::uint64_t version = 0;
    std::uint32_t type = otUnknown;
    std::shared_ptr<SavedChildrenTree> children;  // never null; shared with copies
  };
  using Entries = std::map<Guid, Entry>;

  // Adds below the parent's entry somewhere under this level, copying each shared
  // level on the way; false when the parent is not below this level.
  bool insertBelow(const Guid& parentId, const ObjectKey& key, std::uint32_t type);
  // The entry's children, made this tree's own first when another tree shares them.
  SavedChildrenTree& ownChildren(Entry& entry);

  void collectIds(std::vector<Guid>& out) const;
  void collectLinks(std::uint64_t parentVersion, std::vector<VersionLink>& out) const;
  static SavedChild toSavedChild(const Entry& entry) { return {entry.version, entry.type, entry.children}; }

  Entries entries_;
};
