#pragma once
// An owned glibc iconv converter. Charset names are taken as other iconv implementations
// spell them too: glibcCharsetName (CodePageNames.h) turns them into glibc's spelling first.
// Between UTF-16LE and a code page of SingleByteTables.h the converter is that table,
// with the same results as an iconv converter.

#include <iconv.h>

#include <cerrno>
#include <cstddef>

struct SingleByteTable;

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

  bool valid() const noexcept { return descriptor_ != invalid() || table_ != nullptr; }

  // One iconv call: converts from in/inLeft into out/outLeft, advancing both. Returns 0 when
  // all input was converted, else the errno of the stop (E2BIG, EILSEQ, EINVAL, ...).
  // With null input it writes the sequence that returns a stateful encoding to its initial state.
  int convert(const char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) noexcept;

  // Closes the converter; valid() is false afterwards.
  void close() noexcept;

 private:
  static iconv_t invalid() noexcept { return reinterpret_cast<iconv_t>(-1); }
  int convertByTable(const char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) const noexcept;

  iconv_t descriptor_ = invalid();
  const SingleByteTable* table_ = nullptr;
  bool toTable_ = false;  // UTF-16LE to the table's code page
};

// True for a converter that may consume an invalid sequence before it reports it, leaving
// the input past it: glibc's converter of code page 949 does so for some undefined pairs
// (A2 E8 for one). Such a converter is fed one character at a time
// (iconvConvertOneCharacter), so that a report after consumed input is known to stand for
// the bytes it consumed.
bool iconvConsumesInvalid(const char* charset) noexcept;

// One character from *in, for a stateless converter: feeds it 1, then 2, 3 and 4 bytes until
// it takes them, so that no complete character comes before a report. Returns what convert
// returns; on EILSEQ the input has moved exactly when the converter consumed the invalid
// bytes. Works with anything that has IconvConverter's convert.
template <class Converter>
int iconvConvertOneCharacter(Converter& converter, const char** in, std::size_t* inLeft, char** out,
                             std::size_t* outLeft) {
  constexpr std::size_t kLongestCharacter = 4;
  const std::size_t available = *inLeft;
  for (std::size_t fed = 1;; ++fed) {
    const char* const start = *in;
    std::size_t left = fed < available ? fed : available;
    const std::size_t given = left;
    const int error = converter.convert(in, &left, out, outLeft);
    *inLeft = available - (given - left);
    if (error != EINVAL || *in != start || fed >= available || fed >= kLongestCharacter) return error;
  }
}
