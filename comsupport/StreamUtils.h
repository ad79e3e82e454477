#pragma once
// streamUtils: the stateless operations the server works on COM streams with. Each takes
// IStream pointers that the caller owns (neither AddRef nor Release) and raises
// HResultException, with a location naming the operation, for a null stream and for
// every failing COM call, so callers never check an HRESULT themselves.
//
// Text in streams: narrow text as its bytes, wide text as UTF-16 little-endian units; no
// byte-order mark, no terminator.

#include <cstddef>
#include <cstdint>
#include <string>

#include "comsupport/DataStream.h"
#include "comsupport/Utf8Detector.h"
#include "platform/com/Stream.h"

namespace streamUtils {

namespace detail {

// A null stream raises E_INVALIDARG.
void checkStream(IStream* stream);
// Reads up to `count` bytes; with `exact`, fewer raise STG_E_READFAULT. The bytes read.
ULONG readData(IStream* stream, void* buffer, ULONG count, bool exact);
// Writes `count` bytes (null bytes: nothing).
void writeStr(IStream* stream, const char* bytes, ULONG count);
// Writes `count` UTF-16 units.
void writeStr(IStream* stream, const char16_t* text, ULONG count);

}  // namespace detail

void rewind(IStream* stream);
void seek(IStream* stream, std::int64_t offset, DWORD origin);
// The current position.
std::uint64_t longPos(IStream* stream);
// Copies the rest of `source` to `destination` with one CopyTo; with `keepSourcePosition`
// the source is put back where it was. A stream copied onto itself raises E_INVALIDARG.
void copy(IStream* source, IStream* destination, bool keepSourcePosition);
// The size from Stat; 4 GiB or more raises MEM_E_INVALID_SIZE.
ULONG getStreamSize(IStream* stream);
// Zeroes the buffer and reads at most size - 1 bytes, so it always ends in a zero byte.
// The bytes read. A size of 0 raises size_cast's overflow error.
ULONG readToBuffer(IStream* stream, void* buffer, std::size_t size, bool exact);

// Appends the stream's bytes to `bytes`: from offset 0 with `fromStart`, else from its
// position, in pieces of 1024 bytes until a read gives none; with `keepPosition` the
// position is put back afterwards.
void appendToString(IStream* stream, std::string& bytes, bool keepPosition, bool fromStart);
// The whole stream's bytes, its position kept.
std::string copyToString(IStream* stream);

// Length 0 with a non-null text: up to its terminating zero. A null text writes nothing.
void writeString(IStream* stream, const char* text, LONG length);
void writeString(IStream* stream, const char16_t* text, LONG length);
void writeString(IStream* stream, const std::string& text);
void writeString(IStream* stream, const std::u16string& text);
// The program's own text, written as UTF-16.
void writeString(IStream* stream, const std::wstring& text);
void writeString(IStream* stream, const BYTE* bytes, std::size_t length);

// Judges the whole stream from offset 0 and leaves the position as it was, also when it
// raises. See detail::Utf8Detector for the judgement.
DetectedCodePage detectTextCodePage(IStream* stream, std::uint16_t defaultCodePage, std::uint16_t fallbackCodePage);

// Decodes `source` from its position to its end from `codePage` (0: 1252) and writes the
// text as UTF-16 at the destination's position, in pieces of 4096 bytes. Bytes invalid in
// the code page are skipped, an incomplete sequence at the end is dropped. A failing or
// short write into the destination raises (the text written so far stays). A code page
// iconv cannot open raises IConvException.
void multibyteToUnicode(IStream* source, IStream* destination, UINT codePage);

// A new DataStream over a storage of kind 0 (memory), 1 (temporary file) or 2 (adaptive),
// without content. Any other kind gives E_INVALIDARG and leaves `out` untouched.
HRESULT createStream(ULONG kind, IStream** out, bool readOnly, bool autoCommit, bool commitOnRelease) noexcept;

}  // namespace streamUtils
