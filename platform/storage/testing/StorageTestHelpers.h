/*
 * Gives the storage tests a short way from bytes to content and back: memoryBytes makes the
 * backing array, openStorage and subStorage open storages on it, and writeStream and readStream
 * move whole streams. Failures are reported as gtest failures inside the helper, and the caller
 * carries on, so a returned pointer can be null and returned data empty or short.
 */
#pragma once
// Helpers of the storage tests: byte arrays in memory, deterministic data, and whole
// streams written and read through IStorage.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Storage.h"
#include "platform/hresults.h"
#include "platform/storage/Docfile.h"
#include "platform/storage/MemoryLockBytes.h"

namespace storageTest {

using Bytes = std::vector<BYTE>;

inline constexpr DWORD kCreateMode = 0x08001012;     // simple, create, exclusive, read-write
inline constexpr DWORD kReadMode = 0x08000010;       // simple, exclusive, read
inline constexpr DWORD kReadWriteMode = 0x08000012;  // simple, exclusive, read-write
// Elements are opened exclusively, so a test has to release a stream before it opens the same one
// again.
inline constexpr DWORD kChildMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
inline constexpr DWORD kChildReadMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

inline ComPtr<ILockBytes> memoryBytes(const Bytes& initial = {}) {
  ComPtr<ILockBytes> bytes;
  EXPECT_EQ(createMemoryLockBytes(initial, bytes.put()), S_OK);
  return bytes;
}

// Fetches everything with one ReadAt, whose count is a ULONG, so it suits arrays below 4 GiB.
inline Bytes allBytes(ILockBytes* bytes) {
  STATSTG stat{};
  EXPECT_EQ(bytes->Stat(&stat, STATFLAG_NONAME), S_OK);
  Bytes out(static_cast<size_t>(stat.cbSize.QuadPart));
  ULONG got = 0;
  ULARGE_INTEGER at{};
  EXPECT_EQ(bytes->ReadAt(at, out.data(), static_cast<ULONG>(out.size()), &got), S_OK);
  EXPECT_EQ(got, out.size());
  return out;
}

// Bytes that differ with the seed and the position, so misplaced sectors show.
inline Bytes pattern(size_t size, unsigned seed) {
  // The same size and seed give the same bytes, so a test can rebuild its expected data instead of
  // keeping it.
  Bytes out(size);
  unsigned state = seed * 2654435761u + 1;
  for (BYTE& b : out) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, as the low bits of such a generator repeat after few steps. With seed 0
    // the state goes from 1 to 1103527590, and the first byte is 198.
    b = static_cast<BYTE>(state >> 16);
  }
  return out;
}

// Replaces a stream of that name. It returns void because ASSERT_EQ needs that.
inline void writeStream(IStorage* storage, const std::u16string& name, const Bytes& data) {
  ComPtr<IStream> stream;
  ASSERT_EQ(storage->CreateStream(name.c_str(), kChildMode | STGM_CREATE, 0, 0, stream.put()), S_OK);
  // An empty vector may have a null data pointer, which Write refuses; the stream just created is
  // already empty.
  if (data.empty()) return;
  ULONG written = 0;
  ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(data.size()), &written), S_OK);
  ASSERT_EQ(written, data.size());
}

// Starts at the stream's current position and moves it to the end. An empty read is the end mark,
// so a short one doesn't stop the loop.
inline Bytes readAll(IStream* stream) {
  Bytes out;
  BYTE chunk[7000];
  for (;;) {
    ULONG got = 0;
    EXPECT_EQ(stream->Read(chunk, sizeof chunk, &got), S_OK);
    if (got == 0) return out;
    out.insert(out.end(), chunk, chunk + got);
  }
}

inline Bytes readStream(IStorage* storage, const std::u16string& name) {
  ComPtr<IStream> stream;
  EXPECT_EQ(storage->OpenStream(name.c_str(), nullptr, kChildReadMode, 0, stream.put()), S_OK);
  // A failed open gives empty bytes instead of a call on a null pointer.
  return stream ? readAll(stream.get()) : Bytes{};
}

inline ComPtr<IStorage> subStorage(IStorage* parent, const std::u16string& name, bool create, DWORD mode = kChildMode) {
  ComPtr<IStorage> storage;
  const HRESULT hr = create ? parent->CreateStorage(name.c_str(), mode, 0, 0, storage.put())
                            : parent->OpenStorage(name.c_str(), nullptr, mode, nullptr, 0, storage.put());
  EXPECT_EQ(hr, S_OK);
  return storage;
}

inline ComPtr<IStorage> openStorage(ILockBytes* bytes, DWORD mode) {
  ComPtr<IStorage> storage;
  EXPECT_EQ(StgOpenStorageOnILockBytes(bytes, nullptr, mode, nullptr, 0, storage.put()), S_OK);
  return storage;
}

}  // namespace storageTest
