#pragma once
// Content: the bytes of one stream. Until it is first changed it reads them in place
// from the image it was found in; the first change (or an overwrite of that image)
// moves them into memory. Contents are shared between copies of a storage tree and
// copied before a change (see Node::writableContent).

#include <memory>
#include <vector>

#include "platform/storage/Image.h"

namespace compoundFile {

// The largest stream this engine writes.
inline constexpr ULONGLONG kMaxStreamSize = 0x7FFFFFFF;

class Content : public std::enable_shared_from_this<Content> {
 public:
  static std::shared_ptr<Content> empty();
  static std::shared_ptr<Content> inImage(std::shared_ptr<Image> image, Extent extent, ULONGLONG size);
  std::shared_ptr<Content> clone() const;

  ULONGLONG size() const noexcept { return size_; }
  // Bytes read, fewer than count at the end.
  ULONG read(ULONGLONG offset, void* out, ULONG count) const;
  // Writes, growing the content (zero-filled up to offset) when it ends beyond it.
  void write(ULONGLONG offset, const void* data, ULONG count);
  // New bytes are zeros. Sizes above kMaxStreamSize fail with STG_E_MEDIUMFULL.
  void resize(ULONGLONG size);

  void materialise();
  // The same bytes now lie at extent of image: the memory copy is dropped.
  void rebase(std::shared_ptr<Image> image, Extent extent);

  Content() = default;

 private:
  // Moves the first `keep` bytes into memory and drops the rest.
  void load(ULONGLONG keep);

  std::shared_ptr<Image> image_;
  Extent extent_;
  std::vector<BYTE> bytes_;
  ULONGLONG size_ = 0;
};

}  // namespace compoundFile
