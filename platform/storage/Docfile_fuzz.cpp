// Fuzz target: a compound file read from outside bytes is opened, walked (every storage
// and stream, read whole), changed (a stream written, one element renamed, one deleted,
// a storage created), committed and opened again. Refusals are fine; a crash, a leak or
// a sanitizer report is a fault, and so is a committed file that cannot be opened again.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Storage.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/storage/Docfile.h"
#include "platform/storage/MemoryLockBytes.h"

namespace {

constexpr DWORD kRootMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kChildMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr int kMaxDepth = 8;
constexpr int kMaxElements = 256;

// Reads every element below `storage`, at most `budget` of them; notes the name of the
// last element seen in `someName`.
void walk(IStorage* storage, int depth, int& budget, std::u16string& someName) {
  ComPtr<IEnumSTATSTG> elements;
  if (storage->EnumElements(0, nullptr, 0, elements.put()) != S_OK) return;
  STATSTG stat{};
  while (budget-- > 0 && elements->Next(1, &stat, nullptr) == S_OK) {
    const std::u16string name = stat.pwcsName != nullptr ? stat.pwcsName : u"";
    CoTaskMemFree(stat.pwcsName);
    someName = name;
    if (stat.type == STGTY_STORAGE && depth < kMaxDepth) {
      ComPtr<IStorage> child;
      if (storage->OpenStorage(name.c_str(), nullptr, kChildMode, nullptr, 0, child.put()) == S_OK) {
        walk(child.get(), depth + 1, budget, someName);
      }
    } else if (stat.type == STGTY_STREAM) {
      ComPtr<IStream> stream;
      if (storage->OpenStream(name.c_str(), nullptr, kChildMode, 0, stream.put()) != S_OK) continue;
      BYTE chunk[4096];
      ULONG got = 0;
      while (stream->Read(chunk, sizeof chunk, &got) == S_OK && got > 0) {
      }
    }
  }
}

void change(IStorage* root, const std::u16string& someName) {
  ComPtr<IStream> stream;
  if (root->CreateStream(u"fuzz stream", kChildMode | STGM_CREATE, 0, 0, stream.put()) == S_OK) {
    const std::vector<BYTE> data(5000, 0x5A);
    ULONG written = 0;
    stream->Write(data.data(), static_cast<ULONG>(data.size()), &written);
    stream.reset();
  }
  ComPtr<IStorage> storage;
  if (root->CreateStorage(u"fuzz storage", kChildMode | STGM_CREATE, 0, 0, storage.put()) == S_OK) storage.reset();
  if (!someName.empty()) {
    root->RenameElement(someName.c_str(), u"fuzz renamed");
    root->DestroyElement(u"fuzz renamed");
  }
}

std::vector<BYTE> contents(ILockBytes* bytes) {
  STATSTG stat{};
  if (bytes->Stat(&stat, STATFLAG_NONAME) != S_OK) return {};
  std::vector<BYTE> out(static_cast<std::size_t>(stat.cbSize.QuadPart));
  ULONG got = 0;
  bytes->ReadAt(ULARGE_INTEGER{}, out.data(), static_cast<ULONG>(out.size()), &got);
  out.resize(got);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ComPtr<ILockBytes> bytes;
  if (createMemoryLockBytes(std::span<const BYTE>(data, size), bytes.put()) != S_OK) return 0;
  {
    ComPtr<IStorage> root;
    if (StgOpenStorageOnILockBytes(bytes.get(), nullptr, kRootMode, nullptr, 0, root.put()) != S_OK) return 0;
    int budget = kMaxElements;
    std::u16string someName;
    walk(root.get(), 0, budget, someName);
    change(root.get(), someName);
    if (root->Commit(STGC_DEFAULT) != S_OK) return 0;
  }
  const std::vector<BYTE> committed = contents(bytes.get());
  ComPtr<ILockBytes> again;
  if (createMemoryLockBytes(committed, again.put()) != S_OK) return 0;
  ComPtr<IStorage> reopened;
  if (StgOpenStorageOnILockBytes(again.get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, reopened.put()) !=
      S_OK) {
    std::abort();  // a file this engine committed must open again
  }
  int budget = kMaxElements;
  std::u16string someName;
  walk(reopened.get(), 0, budget, someName);
  return 0;
}
