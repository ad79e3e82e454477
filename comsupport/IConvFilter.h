#pragma once
// The decoder that the stream utilities run text streams through: a Boost.Iostreams sink
// that takes the bytes of a code page piece by piece, decodes them with iconv and writes
// the text to a wide standard stream. A multi-byte sequence split across two writes is kept
// pending and decoded whole once its end arrives.

#include <algorithm>
#include <boost/iostreams/categories.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/text/Iconv.h"

namespace streamUtils {

class IConvException : public std::runtime_error {
 public:
  // The converter could not be opened: the code page has no iconv name, or iconv refused it.
  IConvException();
  // The converter failed for a reason other than full output or a bad or incomplete sequence.
  explicit IConvException(int error);
};

class IConvFilter {
 public:
  using char_type = char;
  struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

  // Writes to `output` (not owned) the text decoded from bytes of `codePage`.
  IConvFilter(std::wostream& output, std::uint32_t codePage);
  // The same output, code page and pending bytes, with a converter of its own (opened on its
  // first write).
  IConvFilter(const IConvFilter& other);
  IConvFilter& operator=(const IConvFilter&) = delete;

  // Decodes what it can of the pending and the new bytes and writes the text; returns count.
  // Bytes that are not valid in the code page are skipped. Raises IConvException when no
  // converter can be opened, or when the converter fails otherwise (the undecoded bytes stay
  // pending; the converter is closed and the next write opens a new one).
  std::streamsize write(const char* bytes, std::streamsize count);

  // Decodes what is pending, drops an incomplete sequence at the end, closes the converter.
  void close();

 private:
  void open();

  std::wostream* output_;
  std::uint32_t codePage_;
  std::string pending_;
  IconvConverter converter_;
};

namespace iconvFilterDetail {

// Decodes the bytes of `pending` with `converter` (anything with IconvConverter's convert)
// into UTF-16, and leaves in `pending` only what is undecoded: an incomplete sequence at the
// end. Invalid sequences are skipped `skipWidth` bytes at a time and produce nothing; with
// `oneByOne` the converter is fed one character at a time (iconvConsumesInvalid), and an
// invalid sequence it consumed itself is not skipped again. Full output makes room and goes
// on. Any other failure raises IConvException and leaves `pending` as it was.
template <class Converter>
std::u16string decodePending(Converter& converter, std::string& pending, std::size_t skipWidth, bool oneByOne) {
  std::u16string units(pending.size(), u'\0');  // no code page decodes a byte to more than one unit
  const char* in = pending.data();
  std::size_t inLeft = pending.size();
  char* out = reinterpret_cast<char*>(units.data());
  std::size_t outLeft = units.size() * sizeof(char16_t);
  while (inLeft > 0) {
    const char* const start = in;
    const int error = oneByOne ? iconvConvertOneCharacter(converter, &in, &inLeft, &out, &outLeft)
                               : converter.convert(&in, &inLeft, &out, &outLeft);
    if (error == 0 && oneByOne) continue;
    if (error == 0 || error == EINVAL) break;
    if (error == EILSEQ) {
      if (oneByOne && in != start) continue;
      const std::size_t skipped = std::min(skipWidth, inLeft);
      in += skipped;
      inLeft -= skipped;
    } else if (error == E2BIG) {
      const std::size_t used = static_cast<std::size_t>(out - reinterpret_cast<char*>(units.data()));
      units.resize(units.size() + inLeft + 2);
      out = reinterpret_cast<char*>(units.data()) + used;
      outLeft = units.size() * sizeof(char16_t) - used;
    } else {
      throw IConvException(error);
    }
  }
  units.resize(units.size() - outLeft / sizeof(char16_t));
  pending.erase(0, static_cast<std::size_t>(in - pending.data()));
  return units;
}

}  // namespace iconvFilterDetail
}  // namespace streamUtils
