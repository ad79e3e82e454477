#pragma once
// Image: a compound file as its lock bytes hold it, from which stream data is read in
// place. An Extent is where one stream lies in it: a chain of sectors, or of mini sectors
// inside the mini stream. Every chain was checked against the file when the image was
// read or written, so reads stay inside it.

#include <memory>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/LockBytes.h"

namespace compoundFile {

class Content;

struct Extent {
  bool mini = false;
  std::vector<ULONG> sectors;
};

class Image {
 public:
  // `miniContainer` is the chain of sectors that holds the mini stream.
  Image(ComPtr<ILockBytes> bytes, ULONG sectorSize, std::vector<ULONG> miniContainer);
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Reads count bytes at offset of the stream at extent; a short read of the lock bytes
  // fails with STG_E_READFAULT.
  void read(const Extent& extent, ULONGLONG offset, BYTE* out, size_t count) const;

  // Contents that read their data from this image.
  void addUser(const std::shared_ptr<Content>& content);
  // Moves the data of every content still read from here into memory: the image is
  // about to be overwritten.
  void releaseUsers();

 private:
  void readFile(ULONGLONG offset, BYTE* out, size_t count) const;

  ComPtr<ILockBytes> bytes_;
  ULONG sectorSize_;
  std::vector<ULONG> miniContainer_;
  static constexpr size_t kFirstPrune = 64;
  std::vector<std::weak_ptr<Content>> users_;
  size_t pruneAt_ = kFirstPrune;
};

}  // namespace compoundFile
