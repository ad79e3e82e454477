/*
 * Fills STATSTG records from nodes and makes the task-memory names for them; statOf leaves the
 * name null, and a caller that wants it adds the result of taskMemName, to be released with
 * CoTaskMemFree.
 */
#include "platform/storage/ElementStat.h"

#include <algorithm>

#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {

STATSTG statOf(const Node& node, DWORD grfMode) noexcept {
  STATSTG stat{};
  stat.type = node.isStorage() ? STGTY_STORAGE : STGTY_STREAM;
  // The content is touched for streams only; a storage reports size 0.
  stat.cbSize.QuadPart = node.isStorage() ? 0 : node.content->size();
  stat.mtime = node.modifiedTime;
  stat.ctime = node.creationTime;
  stat.grfMode = grfMode;
  stat.clsid = node.clsid;
  stat.grfStateBits = node.stateBits;
  return stat;
}

LPOLESTR taskMemName(std::u16string_view name) {
  // One more unit for the terminator: a name of 7 units takes 16 bytes.
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
  if (copy == nullptr) fail(STG_E_INSUFFICIENTMEMORY);
  std::copy(name.begin(), name.end(), copy);
  copy[name.size()] = 0;
  return copy;
}

HRESULT checkStatFlags(DWORD flags) noexcept {
  return flags == STATFLAG_DEFAULT || flags == STATFLAG_NONAME || flags == STATFLAG_NOOPEN ? S_OK : STG_E_INVALIDFLAG;
}

}  // namespace compoundFile
