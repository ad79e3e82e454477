#pragma once
// Document: one compound file open on a lock bytes object, shared by its root storage
// and every element opened in it. It holds the committed tree and writes it over the
// lock bytes on a commit, and, for a direct-mode root, once more when the last object
// of the file is gone. One recursive mutex guards the whole file.

#include <memory>
#include <mutex>

#include "platform/com/ComPtr.h"
#include "platform/com/LockBytes.h"
#include "platform/storage/Image.h"
#include "platform/storage/Node.h"
#include "platform/storage/StorageMode.h"

namespace compoundFile {

class Document {
 public:
  // A new, empty compound file written over the lock bytes at once.
  static std::shared_ptr<Document> create(ComPtr<ILockBytes> bytes, const StorageMode& mode);
  // The compound file the lock bytes hold; fails with the reader's errors.
  static std::shared_ptr<Document> open(ComPtr<ILockBytes> bytes, const StorageMode& mode);

  Document(ComPtr<ILockBytes> bytes, std::shared_ptr<Image> image, std::shared_ptr<Node> root, USHORT majorVersion,
           const StorageMode& mode);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  std::recursive_mutex& mutex() noexcept { return mutex_; }
  const std::shared_ptr<Node>& root() const noexcept { return root_; }
  const StorageMode& rootMode() const noexcept { return mode_; }
  ILockBytes* bytes() const noexcept { return bytes_.get(); }

  // Something in the file changed since it was last written.
  void changed() noexcept { dirty_ = true; }
  // Writes the committed tree when it changed, then flushes the lock bytes (unless the
  // flags hold STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE) when a write has not been
  // flushed yet. Nothing is written for a read-only file.
  void write(DWORD commitFlags);

 private:
  ComPtr<ILockBytes> bytes_;
  std::shared_ptr<Image> image_;
  std::shared_ptr<Node> root_;
  USHORT majorVersion_;
  StorageMode mode_;
  bool dirty_ = false;
  bool unflushed_ = false;
  std::recursive_mutex mutex_;
};

// Marks a node as open for as long as it lives: the node cannot be opened a second
// time, renamed or destroyed meanwhile.
class OpenMark {
 public:
  OpenMark(std::shared_ptr<Document> document, std::shared_ptr<Node> node);
  OpenMark(const OpenMark&) = delete;
  OpenMark& operator=(const OpenMark&) = delete;
  ~OpenMark();

  const std::shared_ptr<Document>& document() const noexcept { return document_; }
  const std::shared_ptr<Node>& node() const noexcept { return node_; }

 private:
  std::shared_ptr<Document> document_;
  std::shared_ptr<Node> node_;
};

}  // namespace compoundFile
