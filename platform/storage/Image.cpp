/*
 * Turns a position in a stream into a position in the file and reads the bytes there. For a mini
 * extent, read goes through the mini stream's own chain first; readFile then carries out each
 * piece. The image also tracks, by weak pointer, the contents that depend on it, so that
 * releaseUsers can have them load their data in time. It has no lock of its own, so callers must
 * serialise changes to that list.
 */
#include "platform/storage/Image.h"

#include <algorithm>

#include "platform/storage/Content.h"
#include "platform/storage/Format.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {

Image::Image(ComPtr<ILockBytes> bytes, ULONG sectorSize, std::vector<ULONG> miniContainer)
    : bytes_(std::move(bytes)), sectorSize_(sectorSize), miniContainer_(std::move(miniContainer)) {}

void Image::read(const Extent& extent, ULONGLONG offset, BYTE* out, size_t count) const {
  const ULONGLONG unit = extent.mini ? kMiniSectorSize : sectorSize_;
  while (count > 0) {
    const size_t index = static_cast<size_t>(offset / unit);
    const ULONGLONG within = offset % unit;
    if (index >= extent.sectors.size()) fail(STG_E_DOCFILECORRUPT);
    ULONGLONG fileOffset;
    size_t take;
    if (extent.mini) {
      // With 512-byte sectors, mini sector 10 starts at byte 640 of the mini stream, which is byte
      // 128 of container sector 1. If that is file sector 7, the file offset is 8 * 512 + 128 =
      // 4224.
      const ULONGLONG inContainer = ULONGLONG{extent.sectors[index]} * kMiniSectorSize + within;
      const size_t containerIndex = static_cast<size_t>(inContainer / sectorSize_);
      if (containerIndex >= miniContainer_.size()) fail(STG_E_DOCFILECORRUPT);
      fileOffset = (ULONGLONG{miniContainer_[containerIndex]} + 1) * sectorSize_ + inContainer % sectorSize_;
      take = static_cast<size_t>(std::min<ULONGLONG>(count, unit - within));
    } else {
      // Neighbouring sectors are read in one call.
      size_t last = index;
      // For sectors 5, 6, 9 of 512 bytes and a read of 1200 from offset 0, the first call takes
      // 1024 bytes at 3072 and the second 176 bytes at 5120.
      while (last + 1 < extent.sectors.size() && extent.sectors[last + 1] == extent.sectors[last] + 1 &&
             (last + 1 - index) * unit < within + count) {
        ++last;
      }
      fileOffset = (ULONGLONG{extent.sectors[index]} + 1) * sectorSize_ + within;
      take = static_cast<size_t>(std::min<ULONGLONG>(count, (last + 1 - index) * unit - within));
    }
    readFile(fileOffset, out, take);
    out += take;
    offset += take;
    count -= take;
  }
}

void Image::readFile(ULONGLONG offset, BYTE* out, size_t count) const {
  constexpr size_t kMaxCall = size_t{1} << 30;
  while (count > 0) {
    const ULONG ask = static_cast<ULONG>(std::min(count, kMaxCall));
    ULONG got = 0;
    ULARGE_INTEGER at;
    at.QuadPart = offset;
    check(bytes_->ReadAt(at, out, ask, &got));
    if (got != ask) fail(STG_E_READFAULT);
    out += got;
    offset += got;
    count -= got;
  }
}

void Image::addUser(const std::shared_ptr<Content>& content) {
  if (users_.size() >= pruneAt_) {
    std::erase_if(users_, [](const std::weak_ptr<Content>& user) { return user.expired(); });
    // The threshold follows the number of live users, so scans stay rare as the list grows: 40
    // survivors put the next one at 80.
    pruneAt_ = std::max<size_t>(kFirstPrune, 2 * users_.size());
  }
  users_.push_back(content);
}

void Image::releaseUsers() {
  for (const std::weak_ptr<Content>& user : users_) {
    if (const std::shared_ptr<Content> content = user.lock()) content->materialise();
  }
  users_.clear();
}

}  // namespace compoundFile
