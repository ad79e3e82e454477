#pragma once
// An owned glibc iconv converter. Charset names are taken as other iconv implementations
// spell them too: glibcCharsetName (CodePageNames.h) turns them into glibc's spelling first.

#include <iconv.h>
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
