#pragma once
// streamUtils::ComStreamDeviceT: a seekable Boost.Iostreams device over an IStream, so
// that a boost::iostreams::stream turns a COM stream into a standard stream of char or
// wchar_t. Copies share the stream and hold a reference each. Failing COM calls raise
// HResultException.
//
// The wide device keeps UTF-16 in the stream (the form of text in streams): it writes
// each character as its one or two UTF-16 units, little-endian, and reads units back into
// characters, joining surrogate pairs. Offsets of seek are bytes of the stream.

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>
#include <ios>

#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"

namespace streamUtils {

template <class Ch>
class ComStreamDeviceT {
 public:
  using char_type = Ch;
  using category = boost::iostreams::seekable_device_tag;

  // A null stream raises E_INVALIDARG.
  explicit ComStreamDeviceT(IStream* stream);

  // The characters read, -1 at the end of the stream (no byte read).
  std::streamsize read(Ch* buffer, std::streamsize count);
  // The characters written.
  std::streamsize write(const Ch* buffer, std::streamsize count);
  // The new byte position.
  boost::iostreams::stream_offset seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way);

 private:
  ComPtr<IStream> stream_;
};

extern template class ComStreamDeviceT<char>;
extern template class ComStreamDeviceT<wchar_t>;

}  // namespace streamUtils
