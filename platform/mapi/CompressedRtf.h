#pragma once
// The compressed-RTF format of message bodies: a 16-byte header (the size of what
// follows its first field, the text's size, the type, a CRC of the contents) and the
// contents, either the text itself ("MELA") or an LZ77 coding of it ("LZFu") over a
// 4,096-byte window that starts with a fixed RTF dictionary. Compressed contents are
// runs of one control byte (bit 0 first: 1 a reference, 0 a literal byte) and up to
// eight tokens; a reference is a big-endian word of a 12-bit window offset and the
// length less 2 in its low 4 bits, and the reference to the window's write position
// ends the contents.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace compressedRtf {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kCompressedType = 0x75465A4C;    // "LZFu"
inline constexpr std::uint32_t kUncompressedType = 0x414C454D;  // "MELA"
inline constexpr std::size_t kWindowSize = 4096;

// The text the window holds before the first byte is decoded.
std::string_view initialDictionary() noexcept;

struct Header {
  std::uint32_t compressedSize;  // bytes after this field: 12 + the contents
  std::uint32_t rawSize;         // bytes of the decoded text
  std::uint32_t type;
  std::uint32_t crc;  // of the contents when compressed, 0 otherwise

  std::size_t contentSize() const noexcept { return compressedSize - 12u; }
};

// CRC-32 (reflected polynomial 0xEDB88320) from 0 and without the final inversion,
// as the header carries it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) noexcept;

// Reads a header: MAPI_E_CORRUPT_DATA for an unknown type, a compressed size below 12,
// or a text size that the contents cannot produce (more than the contents for
// uncompressed data, more than 8 bytes per byte of contents for compressed data).
HRESULT readHeader(std::span<const std::uint8_t, kHeaderSize> bytes, Header& header) noexcept;

// Decodes contents (exactly header.contentSize() bytes) into text: MAPI_E_CORRUPT_DATA
// for a wrong CRC, a reference to window bytes not yet written, a text longer or
// shorter than the header says, or contents that end before the end reference;
// E_OUTOFMEMORY. Nothing is read past the contents.
HRESULT decodeContents(const Header& header, std::span<const std::uint8_t> contents,
                       std::vector<std::uint8_t>& text) noexcept;

// A whole stream (header and contents; bytes after the contents are ignored).
HRESULT decompress(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& text) noexcept;

// The compressed stream of a text; every reference is the longest match in the window
// (at most 17 bytes). Throws std::bad_alloc, and std::length_error for a text of 4 GiB
// or more.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> text);

}  // namespace compressedRtf
