#pragma once
// Writes a tree of nodes as a whole new compound file over a lock bytes object: stream
// data first (each stream in consecutive sectors, small streams in the mini stream),
// then the mini stream, mini FAT, directory, FAT and DIFAT, the header last, and the
// byte array cut to the new size. Each storage's children get a balanced sibling tree
// coloured as a valid red-black tree. Every content must already be in memory or in
// another byte array: this one is overwritten.

#include <memory>

#include "platform/com/ComPtr.h"
#include "platform/com/LockBytes.h"
#include "platform/storage/Image.h"
#include "platform/storage/Node.h"

namespace compoundFile {

// Returns the new image; when every write succeeded, each stream's content is rebased
// onto it. Fails with StorageError.
std::shared_ptr<Image> writeImage(const ComPtr<ILockBytes>& bytes, const Node& root, USHORT majorVersion);

}  // namespace compoundFile
