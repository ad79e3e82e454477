/*
 * Copies a snapshot of a storage tree into a destination that is reached only through COM
 * interfaces. copyElements recurses into child storages and hands each stream to copyContent,
 * which alternates a locked read with an unlocked write. A failure ends the copy, and nothing here
 * undoes what was already written.
 */
#include "platform/storage/ElementCopy.h"

#include <algorithm>

#include "platform/com/ComPtr.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {
namespace {

constexpr DWORD kChildMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

bool isExcluded(const CopyFilter& filter, const std::u16string& name) {
  return std::any_of(filter.excluded.begin(), filter.excluded.end(),
                     [&](const std::u16string& excluded) { return compareElementNames(excluded, name) == 0; });
}

}  // namespace

void copyElements(Document& document, const Node& from, IStorage* to, const CopyFilter& filter) {
  check(to->SetClass(from.clsid));
  for (const auto& [key, child] : from.children) {
    if (isExcluded(filter, child->name) || !(child->isStorage() ? filter.storages : filter.streams)) continue;
    if (!child->isStorage()) {
      ComPtr<IStream> stream;
      check(to->CreateStream(child->name.c_str(), kChildMode | STGM_CREATE, 0, 0, stream.put()));
      copyContent(document, *child->content, stream.get());
      continue;
    }
    ComPtr<IStorage> storage;
    // Opening comes first because it is what merges: STGM_CREATE on an existing storage would
    // replace it and lose its other children.
    if (FAILED(to->OpenStorage(child->name.c_str(), nullptr, kChildMode, nullptr, 0, storage.put()))) {
      check(to->CreateStorage(child->name.c_str(), kChildMode | STGM_CREATE, 0, 0, storage.put()));
    }
    // The filter applies to the top level only, so an excluded name is still copied when it occurs
    // deeper down.
    copyElements(document, *child, storage.get(), CopyFilter{});
  }
}

void copyContent(Document& document, const Content& from, IStream* to) {
  constexpr ULONG kChunk = 1 << 16;
  std::vector<BYTE> buffer(kChunk);
  for (ULONGLONG offset = 0;;) {
    ULONG got = 0;
    {
      std::lock_guard guard(document.mutex());
      got = from.read(offset, buffer.data(), kChunk);
    }
    if (got == 0) return;
    ULONG written = 0;
    check(to->Write(buffer.data(), got, &written));
    if (written != got) fail(STG_E_WRITEFAULT);
    offset += got;
  }
}

}  // namespace compoundFile
