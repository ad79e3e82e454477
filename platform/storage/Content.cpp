/*
 * Keeps a stream's bytes in one of two places: while image_ is set they lie at extent_ in that
 * image, otherwise in bytes_, and size_ is valid for both. write and resize go through load, which
 * copies the bytes out and drops the image; rebase goes the other way once the bytes lie in an
 * image.
 */
#include "platform/storage/Content.h"

#include <algorithm>
#include <cstring>

#include "platform/storage/StorageError.h"

namespace compoundFile {

std::shared_ptr<Content> Content::empty() { return std::make_shared<Content>(); }

std::shared_ptr<Content> Content::inImage(std::shared_ptr<Image> image, Extent extent, ULONGLONG size) {
  auto content = std::make_shared<Content>();
  content->size_ = size;
  if (size > 0) content->rebase(std::move(image), std::move(extent));
  return content;
}

std::shared_ptr<Content> Content::clone() const {
  auto copy = std::make_shared<Content>(*this);
  // The copy reads the same image but is another object, so it registers on its own.
  if (copy->image_) copy->image_->addUser(copy);
  return copy;
}

ULONG Content::read(ULONGLONG offset, void* out, ULONG count) const {
  if (offset >= size_) return 0;
  const ULONG take = static_cast<ULONG>(std::min<ULONGLONG>(count, size_ - offset));
  if (image_) {
    image_->read(extent_, offset, static_cast<BYTE*>(out), take);
  } else {
    std::memcpy(out, bytes_.data() + offset, take);
  }
  return take;
}

void Content::write(ULONGLONG offset, const void* data, ULONG count) {
  if (count == 0) return;
  // Subtracting from the limit, once offset is known to be within it, avoids a sum that could
  // wrap.
  if (offset > kMaxStreamSize || count > kMaxStreamSize - offset) fail(STG_E_MEDIUMFULL);
  materialise();
  if (offset + count > size_) resize(offset + count);
  std::memcpy(bytes_.data() + offset, data, count);
}

void Content::resize(ULONGLONG size) {
  if (size > kMaxStreamSize) fail(STG_E_MEDIUMFULL);
  // Shrinking from 5000 to 100 bytes fetches only 100 from the image.
  load(std::min(size, size_));
  bytes_.resize(static_cast<size_t>(size));
  size_ = size;
}

void Content::materialise() { load(size_); }

void Content::load(ULONGLONG keep) {
  if (!image_) return;
  std::vector<BYTE> bytes(static_cast<size_t>(keep));
  // If this read throws, the members still describe the image.
  image_->read(extent_, 0, bytes.data(), bytes.size());
  bytes_ = std::move(bytes);
  size_ = keep;
  image_.reset();
  extent_ = {};
}

void Content::rebase(std::shared_ptr<Image> image, Extent extent) {
  if (size_ == 0) {
    image_.reset();
    extent_ = {};
    bytes_ = {};
    return;
  }
  image_ = std::move(image);
  extent_ = std::move(extent);
  bytes_ = {};
  image_->addUser(shared_from_this());
}

}  // namespace compoundFile
