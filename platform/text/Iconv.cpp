/*
 * Converts text either through a glibc iconv descriptor or through a built-in table, picked once
 * in the constructor. At most one of descriptor_ and table_ is set; toTable_ matters only with a
 * table and gives the direction. Both paths return 0 or an errno value and advance the caller's
 * pointers and counts, so a caller need not know which one runs.
 */
#include "platform/text/Iconv.h"

#include <strings.h>
#include <cerrno>
#include <utility>

#include "platform/text/CodePageNames.h"
#include "platform/text/SingleByteTables.h"

namespace {

// Compared after the alias lookup, so UCS-2-INTERNAL also counts as UTF-16LE.
bool isUtf16Le(const char* name) noexcept { return ::strcasecmp(glibcCharsetName(name), "UTF-16LE") == 0; }

}  // namespace

IconvConverter::IconvConverter(const char* to, const char* from) noexcept {
  if (to == nullptr || from == nullptr) {
    errno = EINVAL;
    return;
  }
  // Tables come first, so a name that has one never reaches iconv when the other side is UTF-16LE;
  // with another partner, such as UTF-8, iconv_open is tried.
  if (const SingleByteTable* table = singleByteTable(from); table != nullptr && isUtf16Le(to)) {
    table_ = table;
    return;
  }
  if (const SingleByteTable* table = singleByteTable(to); table != nullptr && isUtf16Le(from)) {
    table_ = table;
    toTable_ = true;
    return;
  }
  descriptor_ = iconv_open(glibcCharsetName(to), glibcCharsetName(from));
}

// The source is left with neither descriptor nor table, so its destructor closes nothing.
IconvConverter::IconvConverter(IconvConverter&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, invalid())),
      table_(std::exchange(other.table_, nullptr)),
      toTable_(other.toTable_) {}

IconvConverter& IconvConverter::operator=(IconvConverter&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, invalid());
    table_ = std::exchange(other.table_, nullptr);
    toTable_ = other.toTable_;
  }
  return *this;
}

IconvConverter::~IconvConverter() { close(); }

int IconvConverter::convert(const char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) noexcept {
  if (!valid()) return EBADF;
  if (table_ != nullptr) return convertByTable(in, inLeft, out, outLeft);
  // glibc declares the input as char** although it never writes through it.
  if (iconv(descriptor_, const_cast<char**>(in), inLeft, out, outLeft) != static_cast<std::size_t>(-1)) return 0;
  return errno;
}

// As iconv: stops with EILSEQ at a byte the code page leaves undefined or a unit it lacks,
// with EINVAL at half a unit at the end, with E2BIG when the output is full.
int IconvConverter::convertByTable(const char** in, std::size_t* inLeft, char** out,
                                   std::size_t* outLeft) const noexcept {
  if (in == nullptr || *in == nullptr || inLeft == nullptr) return 0;  // no shift state to end
  while (*inLeft > 0) {
    // A stop leaves the current character unread and nothing of it written, so after E2BIG the
    // caller can make room and go on. The low byte comes first: AC 20 is U+20AC.
    if (toTable_) {
      if (*inLeft < 2) return EINVAL;
      const auto unit =
          static_cast<char16_t>(static_cast<unsigned char>((*in)[0]) | static_cast<unsigned char>((*in)[1]) << 8);
      const auto byte = table_->byteOf(unit);
      if (!byte) return EILSEQ;
      if (*outLeft < 1) return E2BIG;
      *(*out)++ = static_cast<char>(*byte);
      --*outLeft;
      *in += 2;
      *inLeft -= 2;
    } else {
      const char16_t unit = table_->units[static_cast<unsigned char>(**in)];
      if (unit == SingleByteTable::kUndefined) return EILSEQ;
      if (*outLeft < 2) return E2BIG;
      *(*out)++ = static_cast<char>(unit & 0xFF);
      *(*out)++ = static_cast<char>(unit >> 8);
      *outLeft -= 2;
      ++*in;
      --*inLeft;
    }
  }
  return 0;
}

// May be called again: the descriptor is invalid after the first time, so the destructor does not
// close it twice.
void IconvConverter::close() noexcept {
  if (descriptor_ != invalid()) iconv_close(std::exchange(descriptor_, invalid()));
  table_ = nullptr;
}

bool iconvConsumesInvalid(const char* charset) noexcept {
  return charset != nullptr && ::strcasecmp(glibcCharsetName(charset), "CP949") == 0;
}
