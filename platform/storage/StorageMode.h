#pragma once
// The STGM mode word of a storage or stream, checked for what this engine supports.

#include "platform/wintypes.h"

namespace compoundFile {

struct StorageMode {
  DWORD bits = 0;
  bool canRead = false;
  bool canWrite = false;
  bool transacted = false;
  bool create = false;
};

enum class ModeUse { CreateRoot, OpenRoot, CreateStream, OpenStream, CreateStorage, OpenStorage };

// STG_E_INVALIDFLAG for unknown bits, two values of one group, or a flag that has no
// meaning for the use; STG_E_INVALIDFUNCTION for a valid combination this engine does
// not support (priority, conversion, single-writer mode, transacted streams, an element
// opened without STGM_SHARE_EXCLUSIVE).
HRESULT parseStorageMode(DWORD bits, ModeUse use, StorageMode& out);

// STG_E_ACCESSDENIED when an element asks for access its parent does not have.
HRESULT checkAccessWithin(const StorageMode& parent, const StorageMode& element);

}  // namespace compoundFile
