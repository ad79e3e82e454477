/*
 * Builds, copies and marks the node trees that storages work on. A copy gets new nodes but shares
 * the stream contents, and a shared content is cloned only when writableContent asks for it. The
 * open and detached flags stay with their node and are not copied.
 */
#include "platform/storage/Node.h"

#include <chrono>

namespace compoundFile {

std::shared_ptr<Node> Node::makeStorage(std::u16string name, FILETIME now) {
  auto node = std::make_shared<Node>();
  node->name = std::move(name);
  node->creationTime = now;
  node->modifiedTime = now;
  return node;
}

std::shared_ptr<Node> Node::makeStream(std::u16string name) {
  auto node = std::make_shared<Node>();
  node->name = std::move(name);
  node->content = Content::empty();
  return node;
}

std::shared_ptr<Node> Node::deepCopy() const {
  auto copy = std::make_shared<Node>();
  copy->name = name;
  copy->content = content;
  copy->assignFrom(*this);
  return copy;
}

void Node::assignFrom(const Node& from) {
  clsid = from.clsid;
  stateBits = from.stateBits;
  creationTime = from.creationTime;
  modifiedTime = from.modifiedTime;
  // The copies are built aside, so an allocation that fails halfway leaves the old children in
  // place.
  Children copied;
  for (const auto& [key, child] : from.children) copied.emplace(key, child->deepCopy());
  children = std::move(copied);
}

bool Node::anyOpen() const noexcept {
  if (open) return true;
  for (const auto& [key, child] : children) {
    if (child->anyOpen()) return true;
  }
  return false;
}

void Node::detach() noexcept {
  detached = true;
  for (const auto& [key, child] : children) child->detach();
}

Content& Node::writableContent() {
  // Another holder, such as a transacted copy or a snapshot, must keep the old bytes, so this node
  // alone gets the clone.
  if (content.use_count() > 1) content = content->clone();
  return *content;
}

FILETIME currentFileTime() noexcept {
  // 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
  constexpr LONGLONG kEpochDifference = 116444736000000000LL;
  const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>>(sinceUnixEpoch);
  return int64ToFileTime(ticks.count() + kEpochDifference);
}

}  // namespace compoundFile
