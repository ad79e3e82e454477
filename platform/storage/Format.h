#pragma once
// The on-disk records of the compound file format: the header, the directory entry and
// the special sector numbers. All integers are little-endian. Sector n starts at byte
// (n + 1) * sector size: the header occupies the first sector (512 bytes of it).

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "platform/wintypes.h"

namespace compoundFile {

inline constexpr ULONG kMaxRegularSector = 0xFFFFFFFA;
inline constexpr ULONG kDifatSector = 0xFFFFFFFC;
inline constexpr ULONG kFatSector = 0xFFFFFFFD;
inline constexpr ULONG kEndOfChain = 0xFFFFFFFE;
inline constexpr ULONG kFreeSector = 0xFFFFFFFF;
inline constexpr ULONG kNoEntry = 0xFFFFFFFF;

inline constexpr std::array<BYTE, 8> kSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
inline constexpr size_t kHeaderSize = 512;
inline constexpr size_t kHeaderDifatSlots = 109;
inline constexpr size_t kDirEntrySize = 128;
inline constexpr ULONG kMiniSectorSize = 64;
inline constexpr ULONG kMiniSectorShift = 6;
inline constexpr ULONG kMiniStreamCutoff = 4096;
inline constexpr USHORT kByteOrderMark = 0xFFFE;
inline constexpr USHORT kMinorVersion = 0x003E;
// The longest element name in UTF-16 units, without its terminator.
inline constexpr size_t kMaxNameLength = 31;

enum class EntryType : BYTE { Unallocated = 0, Storage = 1, Stream = 2, Root = 5 };
enum class EntryColor : BYTE { Red = 0, Black = 1 };

struct Header {
  USHORT minorVersion = kMinorVersion;
  USHORT majorVersion = 3;
  USHORT byteOrder = kByteOrderMark;
  USHORT sectorShift = 9;
  USHORT miniSectorShift = kMiniSectorShift;
  ULONG directorySectorCount = 0;
  ULONG fatSectorCount = 0;
  ULONG firstDirectorySector = kEndOfChain;
  ULONG transactionSignature = 0;
  ULONG miniStreamCutoff = kMiniStreamCutoff;
  ULONG firstMiniFatSector = kEndOfChain;
  ULONG miniFatSectorCount = 0;
  ULONG firstDifatSector = kEndOfChain;
  ULONG difatSectorCount = 0;
  std::array<ULONG, kHeaderDifatSlots> difat{};
};

struct DirEntry {
  std::u16string name;
  EntryType type = EntryType::Unallocated;
  EntryColor color = EntryColor::Black;
  ULONG left = kNoEntry;
  ULONG right = kNoEntry;
  ULONG child = kNoEntry;
  CLSID clsid{};
  DWORD stateBits = 0;
  ULONGLONG creationTime = 0;
  ULONGLONG modifiedTime = 0;
  ULONG startSector = kEndOfChain;
  ULONGLONG size = 0;
};

// False when the signature is not there.
bool hasSignature(std::span<const BYTE> bytes) noexcept;
// The header fields as stored; whether they make sense is the reader's judgement.
Header decodeHeader(std::span<const BYTE, kHeaderSize> bytes) noexcept;
void encodeHeader(const Header& header, std::span<BYTE, kHeaderSize> out) noexcept;

// False when the stored name is malformed (odd or oversized length, no terminator,
// empty, or a NUL inside); the rest of the entry is decoded as stored.
bool decodeDirEntry(std::span<const BYTE, kDirEntrySize> bytes, DirEntry& entry);
void encodeDirEntry(const DirEntry& entry, std::span<BYTE, kDirEntrySize> out) noexcept;

ULONG readU32(const BYTE* p) noexcept;
void writeU32(BYTE* p, ULONG value) noexcept;

}  // namespace compoundFile
