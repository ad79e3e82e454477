/*
 * Adapts a COM IStream to a Boost.Iostreams device for narrow or wide characters. The template's
 * read and write forward to readChars and writeChars overloads chosen by character type. The
 * narrow ones pass bytes through, while the wide ones convert between UTF-16 in the stream and
 * wchar_t in memory. The device keeps no buffer, so the position is the stream's own, and the wide
 * read has to step back when it has taken a unit too many. Failed stream calls are reported with
 * the name of the device method concerned.
 */
#include "comsupport/ComStreamDevice.h"

#include <algorithm>
#include <string>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "comsupport/HResultOf.h"
#include "platform/text/Utf.h"

namespace streamUtils {
namespace {

// Gives each instantiation its own method names for error messages, since the shared helpers
// cannot tell which device called them.
template <class Ch>
struct Locations;
template <>
struct Locations<char> {
  static constexpr const char* construct = "streamUtils::ComStreamDeviceT<char>::ComStreamDeviceT";
  static constexpr const char* read = "streamUtils::ComStreamDeviceT<char>::read";
  static constexpr const char* write = "streamUtils::ComStreamDeviceT<char>::write";
  static constexpr const char* seek = "streamUtils::ComStreamDeviceT<char>::seek";
};
template <>
struct Locations<wchar_t> {
  static constexpr const char* construct = "streamUtils::ComStreamDeviceT<wchar_t>::ComStreamDeviceT";
  static constexpr const char* read = "streamUtils::ComStreamDeviceT<wchar_t>::read";
  static constexpr const char* write = "streamUtils::ComStreamDeviceT<wchar_t>::write";
  static constexpr const char* seek = "streamUtils::ComStreamDeviceT<wchar_t>::seek";
};

// May return fewer bytes than asked for. The count starts at 0, so a stream that leaves it unset
// is taken as having delivered nothing.
ULONG readBytes(IStream& stream, void* buffer, ULONG count, const char* location) {
  ULONG done = 0;
  checkHResult(stream.Read(buffer, count, &done), VESK_HERE(location));
  return done;
}

ULONG writeBytes(IStream& stream, const void* buffer, ULONG count, const char* location) {
  ULONG done = 0;
  checkHResult(stream.Write(buffer, count, &done), VESK_HERE(location));
  return done;
}

std::streamsize readChars(IStream& stream, char* buffer, std::streamsize count) {
  const ULONG done = readBytes(stream, buffer, size_cast<ULONG>(count), Locations<char>::read);
  // Boost.Iostreams expects -1 at the end of the input, so a count of 0 is turned into that.
  return done == 0 ? -1 : static_cast<std::streamsize>(done);
}

std::streamsize writeChars(IStream& stream, const char* buffer, std::streamsize count) {
  return writeBytes(stream, buffer, size_cast<ULONG>(count), Locations<char>::write);
}

// Reads up to count UTF-16 units and returns the number of wide characters they make. A surrogate
// pair becomes one character, so the result can be smaller than count before the stream has ended.
std::streamsize readChars(IStream& stream, wchar_t* buffer, std::streamsize count) {
  const char* const location = Locations<wchar_t>::read;
  std::u16string units(size_cast<std::size_t>(count), u'\0');
  const ULONG bytes = readBytes(stream, units.data(), size_cast<ULONG>(count * 2), location);
  if (bytes == 0) return -1;
  units.resize(bytes / 2);  // a trailing odd byte is dropped
  // The last unit may be the first half of a pair cut by the requested length. After an odd byte
  // count the stream does not stand at a unit boundary, so no further unit is fetched then.
  if (!units.empty() && utf::isHighSurrogate(units.back()) && bytes % 2 == 0) {
    // The pair's second unit is the next one of the stream; a unit that is not its
    // partner is left there.
    char16_t next = 0;
    if (readBytes(stream, &next, 2, location) == 2) {
      if (utf::isLowSurrogate(next)) {
        units.push_back(next);
      } else {
        LARGE_INTEGER back{};
        // The offset is in bytes: one UTF-16 unit back, so that the next read begins with it.
        back.QuadPart = -2;
        checkHResult(stream.Seek(back, STREAM_SEEK_CUR, nullptr), VESK_HERE(location));
      }
    }
  }
  const std::wstring text = utf::utf16ToWide(units, utf::Surrogates::Keep);
  // The text fits the buffer: each character uses at least one unit, and the one extra unit that
  // may be fetched joins the unit before it.
  std::copy(text.begin(), text.end(), buffer);
  return static_cast<std::streamsize>(text.size());
}

// Returns wide characters, not units or bytes, since the caller uses the result to find where to
// go on in its own buffer.
std::streamsize writeChars(IStream& stream, const wchar_t* buffer, std::streamsize count) {
  const std::wstring_view text(buffer, size_cast<std::size_t>(count));
  const std::u16string units = utf::wideToUtf16(text, utf::Surrogates::Keep);
  const ULONG bytes = writeBytes(stream, units.data(), size_cast<ULONG>(units.size() * 2), Locations<wchar_t>::write);
  if (bytes == units.size() * 2) return count;
  // Only the characters whose units all went count as written.
  std::size_t unitsLeft = bytes / 2;
  std::streamsize written = 0;
  for (const wchar_t c : text) {
    const std::size_t width = static_cast<char32_t>(c) > 0xFFFF ? 2 : 1;
    if (width > unitsLeft) break;
    unitsLeft -= width;
    ++written;
  }
  return written;
}

}  // namespace

// A null stream is refused here, so the other methods use the pointer without a test.
template <class Ch>
ComStreamDeviceT<Ch>::ComStreamDeviceT(IStream* stream) : stream_(stream) {
  if (!stream_) VESK_HERE(Locations<Ch>::construct).raise(E_INVALIDARG);
}

template <class Ch>
std::streamsize ComStreamDeviceT<Ch>::read(Ch* buffer, std::streamsize count) {
  return readChars(*stream_, buffer, count);
}

template <class Ch>
std::streamsize ComStreamDeviceT<Ch>::write(const Ch* buffer, std::streamsize count) {
  return writeChars(*stream_, buffer, count);
}

// Offset and result are byte positions of the stream for both character types; for wchar_t they
// are not character counts.
template <class Ch>
boost::iostreams::stream_offset ComStreamDeviceT<Ch>::seek(boost::iostreams::stream_offset offset,
                                                           std::ios_base::seekdir way) {
  DWORD origin = STREAM_SEEK_SET;
  if (way == std::ios_base::beg) {
    origin = STREAM_SEEK_SET;
  } else if (way == std::ios_base::cur) {
    origin = STREAM_SEEK_CUR;
  } else if (way == std::ios_base::end) {
    origin = STREAM_SEEK_END;
  } else {
    VESK_HERE(Locations<Ch>::seek).raise(E_INVALIDARG);
  }
  // A relative move may be negative, so it is passed as a signed value, while the new position
  // comes back unsigned.
  LARGE_INTEGER move{};
  move.QuadPart = offset;
  ULARGE_INTEGER position{};
  checkHResult(stream_->Seek(move, origin, &position), VESK_HERE(Locations<Ch>::seek));
  return static_cast<boost::iostreams::stream_offset>(position.QuadPart);
}

// The template bodies are only in this source file, so the two supported character types are
// instantiated here.
template class ComStreamDeviceT<char>;
template class ComStreamDeviceT<wchar_t>;

}  // namespace streamUtils
