#pragma once
// Reads the compound file on a lock bytes object into a tree of nodes whose streams
// read their data in place. Every structure is checked before it is trusted: header
// fields, the DIFAT, FAT and mini FAT chains (each sector belongs to at most one chain,
// so no walk can loop), the directory tree (each entry reached once, names unique per
// storage, nesting bounded) and stream sizes against their chains. A byte array that
// is no compound file gives STG_E_FILEALREADYEXISTS, a bad header STG_E_INVALIDHEADER,
// anything else malformed or truncated STG_E_DOCFILECORRUPT.

#include <memory>

#include "platform/com/ComPtr.h"
#include "platform/com/LockBytes.h"
#include "platform/storage/Image.h"
#include "platform/storage/Node.h"

namespace compoundFile {

struct LoadedFile {
  std::shared_ptr<Image> image;
  std::shared_ptr<Node> root;
  USHORT majorVersion = 3;
};

// Fails with StorageError.
LoadedFile readImage(const ComPtr<ILockBytes>& bytes);

}  // namespace compoundFile
