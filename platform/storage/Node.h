#pragma once
// Node: one element of a compound file in memory, a storage with its children or a
// stream with its content. The storage objects work on a tree of nodes; a transacted
// storage works on a copy of its subtree that Commit copies back.

#include <map>
#include <memory>
#include <string>

#include "platform/storage/Content.h"
#include "platform/storage/ElementName.h"

namespace compoundFile {

// How deep storages may nest (the root is depth 0).
inline constexpr size_t kMaxNesting = 256;

struct Node {
  using Children = std::map<std::u16string, std::shared_ptr<Node>, ElementNameOrder>;

  static std::shared_ptr<Node> makeStorage(std::u16string name, FILETIME now);
  static std::shared_ptr<Node> makeStream(std::u16string name);

  bool isStorage() const noexcept { return !content; }

  // A copy of the subtree whose streams share their contents with this one; nothing in
  // the copy is open.
  std::shared_ptr<Node> deepCopy() const;
  // Takes the children, class, state bits and times of `from` (which is left as it was).
  void assignFrom(const Node& from);
  // True when this node or one below it is open.
  bool anyOpen() const noexcept;
  // Marks the subtree as gone: objects open on it answer STG_E_REVERTED.
  void detach() noexcept;
  // The content, copied first when another tree shares it.
  Content& writableContent();

  std::u16string name;
  CLSID clsid{};
  DWORD stateBits = 0;
  FILETIME creationTime{};
  FILETIME modifiedTime{};
  Children children;
  std::shared_ptr<Content> content;  // null for a storage
  bool open = false;
  bool detached = false;
};

// The current time as a FILETIME.
FILETIME currentFileTime() noexcept;

}  // namespace compoundFile
