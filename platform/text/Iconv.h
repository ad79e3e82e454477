#pragma once
// An owned glibc iconv converter. Charset names are taken as other iconv implementations
// spell them too: glibcCharsetName (CodePageNames.h) turns them into glibc's spelling first.

#include <iconv.h>

#include <cerrno>
#include <cstddef>

class IconvConverter {
 public:
  // No converter: valid() is false.
  IconvConverter() noexcept = default;
  // Opens a converter from `from` to `to`; on failure valid() is false and errno tells why.
  IconvConverter(const char* to, const char* from) noexcept;
  IconvConverter(IconvConverter&& other) noexcept;
  IconvConverter& operator=(IconvConverter&& other) noexcept;
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;
  ~IconvConverter();

  bool valid() const noexcept { return descriptor_ != invalid(); }

  // One iconv call: converts from in/inLeft into out/outLeft, advancing both. Returns 0 when
  // all input was converted, else the errno of the stop (E2BIG, EILSEQ, EINVAL, ...).
  // With null input it writes the sequence that returns a stateful encoding to its initial state.
  int convert(const char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) noexcept;

  // Closes the converter; valid() is false afterwards.
  void close() noexcept;

 private:
  static iconv_t invalid() noexcept { return reinterpret_cast<iconv_t>(-1); }
  iconv_t descriptor_ = invalid();
};

// After a converter reported an invalid sequence (EILSEQ) with the input at *in: whether it
// had already consumed the invalid bytes, as glibc's converters of some code pages do (949
// for one), so that *in stands at the next character, which must not be skipped. Found out
// by converting at most one character from there into *out (which needs room for two UTF-16
// units), advancing both: a converter that stands at the invalid bytes reports them again
// without consuming anything. `error` is what the probe's conversion stopped with (EILSEQ
// again when it met a further invalid sequence). Works with anything that has
// IconvConverter's convert.
struct IconvProbe {
  bool consumedInvalid;
  int error;
};

template <class Converter>
IconvProbe iconvProbeAfterInvalid(Converter& converter, const char** in, std::size_t* inLeft, char** out,
                                  std::size_t* outLeft) {
  if (*inLeft == 0) return {true, 0};
  const char* const start = *in;
  int error = 0;
  for (std::size_t room : {std::size_t{2}, std::size_t{4}}) {
    std::size_t probeRoom = room;
    char* probeOut = *out;
    error = converter.convert(in, inLeft, &probeOut, &probeRoom);
    *outLeft -= room - probeRoom;
    *out = probeOut;
    if (*in != start || error != E2BIG) break;
  }
  return {*in != start || error == 0 || error == EINVAL, error};
}
