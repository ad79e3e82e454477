/*
 * Holds one open compound file and writes its tree back. create starts from a fresh root without
 * an image, open from what readImage loaded; changed sets dirty_, and write then replaces the file
 * and tracks separately whether a flush is still due. OpenMark holds the document and flags a node
 * as open, under the document's mutex.
 */
#include "platform/storage/Document.h"

#include "platform/com/Storage.h"
#include "platform/storage/ImageReader.h"
#include "platform/storage/ImageWriter.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {

std::shared_ptr<Document> Document::create(ComPtr<ILockBytes> bytes, const StorageMode& mode) {
  auto root = Node::makeStorage(u"Root Entry", currentFileTime());
  auto document = std::make_shared<Document>(std::move(bytes), nullptr, std::move(root), USHORT{3}, mode);
  // A document starts unchanged, so without this the write below would do nothing.
  document->changed();
  document->write(STGC_DEFAULT);
  return document;
}

std::shared_ptr<Document> Document::open(ComPtr<ILockBytes> bytes, const StorageMode& mode) {
  LoadedFile file = readImage(bytes);
  return std::make_shared<Document>(std::move(bytes), std::move(file.image), std::move(file.root), file.majorVersion,
                                    mode);
}

Document::Document(ComPtr<ILockBytes> bytes, std::shared_ptr<Image> image, std::shared_ptr<Node> root,
                   USHORT majorVersion, const StorageMode& mode)
    : bytes_(std::move(bytes)),
      image_(std::move(image)),
      root_(std::move(root)),
      majorVersion_(majorVersion),
      mode_(mode) {}

Document::~Document() {
  if (mode_.transacted) return;
  try {
    write(STGC_DEFAULT);
  } catch (...) {
    // The last release has nobody to report to; a caller who needs to know commits first.
  }
}

void Document::write(DWORD commitFlags) {
  std::lock_guard guard(mutex_);
  if (!mode_.canWrite) return;
  if (dirty_) {
    // Whatever still reads from the old image must be in memory before it is overwritten.
    if (image_) image_->releaseUsers();
    image_ = writeImage(bytes_, *root_, majorVersion_);
    // Reached only if writeImage did not throw, so the next call retries a failed write.
    dirty_ = false;
    unflushed_ = true;
  }
  // A commit that skipped the flush leaves unflushed_ set, so a later one flushes even without new
  // changes.
  if (unflushed_ && (commitFlags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE) == 0) {
    check(bytes_->Flush());
    unflushed_ = false;
  }
}

OpenMark::OpenMark(std::shared_ptr<Document> document, std::shared_ptr<Node> node)
    : document_(std::move(document)), node_(std::move(node)) {
  std::lock_guard guard(document_->mutex());
  node_->open = true;
}

OpenMark::~OpenMark() {
  // The guard ends with this body, before document_ is released, since that release may destroy
  // the document and its mutex.
  std::lock_guard guard(document_->mutex());
  node_->open = false;
}

}  // namespace compoundFile
