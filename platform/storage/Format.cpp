/*
 * Translates the header and the directory entry between their fixed byte layouts and the structs
 * Header and DirEntry. Integers are assembled byte by byte, so neither the byte order of the host
 * nor the alignment of the pointer matters. The encoders zero the whole record first, which leaves
 * bytes that no field covers as zeros. The decoders take the fields as stored: only the signature
 * and an entry's name are judged here, and the caller has to check the rest.
 */
#include "platform/storage/Format.h"

#include <algorithm>
#include <cstring>

namespace compoundFile {
namespace {

USHORT readU16(const BYTE* p) noexcept { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
ULONGLONG readU64(const BYTE* p) noexcept {
  return static_cast<ULONGLONG>(readU32(p)) | (static_cast<ULONGLONG>(readU32(p + 4)) << 32);
}
void writeU16(BYTE* p, USHORT value) noexcept {
  p[0] = static_cast<BYTE>(value);
  p[1] = static_cast<BYTE>(value >> 8);
}
void writeU64(BYTE* p, ULONGLONG value) noexcept {
  writeU32(p, static_cast<ULONG>(value));
  writeU32(p + 4, static_cast<ULONG>(value >> 32));
}

// The first three fields are little-endian integers, while the last eight bytes are copied in
// order.
CLSID readClsid(const BYTE* p) noexcept {
  CLSID id{readU32(p), readU16(p + 4), readU16(p + 6), {}};
  std::copy(p + 8, p + 16, id.Data4);
  return id;
}
void writeClsid(BYTE* p, const CLSID& id) noexcept {
  writeU32(p, id.Data1);
  writeU16(p + 4, id.Data2);
  writeU16(p + 6, id.Data3);
  std::copy(id.Data4, id.Data4 + 8, p + 8);
}

}  // namespace

ULONG readU32(const BYTE* p) noexcept {
  // Each byte is widened to ULONG before the shift, because p[3] << 24 as an int could run into
  // the sign bit.
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}
void writeU32(BYTE* p, ULONG value) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}

bool hasSignature(std::span<const BYTE> bytes) noexcept {
  // The size is tested first so that std::equal does not read past the end of a short span.
  return bytes.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), bytes.begin());
}

Header decodeHeader(std::span<const BYTE, kHeaderSize> bytes) noexcept {
  const BYTE* p = bytes.data();
  Header h;
  // Bytes 8 to 23 and 34 to 39 belong to no field of Header and are passed over.
  h.minorVersion = readU16(p + 24);
  h.majorVersion = readU16(p + 26);
  h.byteOrder = readU16(p + 28);
  h.sectorShift = readU16(p + 30);
  h.miniSectorShift = readU16(p + 32);
  h.directorySectorCount = readU32(p + 40);
  h.fatSectorCount = readU32(p + 44);
  h.firstDirectorySector = readU32(p + 48);
  h.transactionSignature = readU32(p + 52);
  h.miniStreamCutoff = readU32(p + 56);
  h.firstMiniFatSector = readU32(p + 60);
  h.miniFatSectorCount = readU32(p + 64);
  h.firstDifatSector = readU32(p + 68);
  h.difatSectorCount = readU32(p + 72);
  // 109 slots of 4 bytes starting at 76 end at 512, exactly the end of the header.
  for (size_t i = 0; i < kHeaderDifatSlots; ++i) h.difat[i] = readU32(p + 76 + 4 * i);
  return h;
}

void encodeHeader(const Header& h, std::span<BYTE, kHeaderSize> out) noexcept {
  BYTE* p = out.data();
  std::memset(p, 0, kHeaderSize);
  std::copy(kSignature.begin(), kSignature.end(), p);
  writeU16(p + 24, h.minorVersion);
  writeU16(p + 26, h.majorVersion);
  writeU16(p + 28, h.byteOrder);
  writeU16(p + 30, h.sectorShift);
  writeU16(p + 32, h.miniSectorShift);
  writeU32(p + 40, h.directorySectorCount);
  writeU32(p + 44, h.fatSectorCount);
  writeU32(p + 48, h.firstDirectorySector);
  writeU32(p + 52, h.transactionSignature);
  writeU32(p + 56, h.miniStreamCutoff);
  writeU32(p + 60, h.firstMiniFatSector);
  writeU32(p + 64, h.miniFatSectorCount);
  writeU32(p + 68, h.firstDifatSector);
  writeU32(p + 72, h.difatSectorCount);
  for (size_t i = 0; i < kHeaderDifatSlots; ++i) writeU32(p + 76 + 4 * i, h.difat[i]);
}

bool decodeDirEntry(std::span<const BYTE, kDirEntrySize> bytes, DirEntry& entry) {
  const BYTE* p = bytes.data();
  // The cast keeps a byte that matches no enumerator, so callers must be ready for other values.
  entry.type = static_cast<EntryType>(p[66]);
  entry.color = static_cast<EntryColor>(p[67]);
  entry.left = readU32(p + 68);
  entry.right = readU32(p + 72);
  entry.child = readU32(p + 76);
  entry.clsid = readClsid(p + 80);
  entry.stateBits = readU32(p + 96);
  entry.creationTime = readU64(p + 100);
  entry.modifiedTime = readU64(p + 108);
  entry.startSector = readU32(p + 116);
  entry.size = readU64(p + 120);

  const USHORT nameBytes = readU16(p + 64);
  entry.name.clear();
  // The length is in bytes and includes the terminator: a name of 4 units stores 10. The limits
  // are 4 for one unit and 64 for 31 units.
  if (nameBytes % 2 != 0 || nameBytes < 4 || nameBytes > 2 * (kMaxNameLength + 1)) return false;
  const size_t length = nameBytes / 2 - 1;
  if (readU16(p + 2 * length) != 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const char16_t unit = readU16(p + 2 * i);
    if (unit == 0) return false;
    entry.name.push_back(unit);
  }
  return true;
}

void encodeDirEntry(const DirEntry& entry, std::span<BYTE, kDirEntrySize> out) noexcept {
  BYTE* p = out.data();
  std::memset(p, 0, kDirEntrySize);
  // A longer name is cut, as it would otherwise run into the length field at byte 64.
  const size_t length = std::min(entry.name.size(), kMaxNameLength);
  for (size_t i = 0; i < length; ++i) writeU16(p + 2 * i, entry.name[i]);
  // The terminator counted here was already written by the memset.
  writeU16(p + 64, entry.type == EntryType::Unallocated ? 0 : static_cast<USHORT>(2 * (length + 1)));
  p[66] = static_cast<BYTE>(entry.type);
  p[67] = static_cast<BYTE>(entry.color);
  writeU32(p + 68, entry.left);
  writeU32(p + 72, entry.right);
  writeU32(p + 76, entry.child);
  writeClsid(p + 80, entry.clsid);
  writeU32(p + 96, entry.stateBits);
  writeU64(p + 100, entry.creationTime);
  writeU64(p + 108, entry.modifiedTime);
  writeU32(p + 116, entry.startSector);
  writeU64(p + 120, entry.size);
}

}  // namespace compoundFile
