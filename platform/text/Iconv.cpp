#include "platform/text/Iconv.h"

#include <strings.h>
#include <cerrno>
#include <utility>

#include "platform/text/CodePageNames.h"

IconvConverter::IconvConverter(const char* to, const char* from) noexcept {
  if (to == nullptr || from == nullptr) {
    errno = EINVAL;
    return;
  }
  descriptor_ = iconv_open(glibcCharsetName(to), glibcCharsetName(from));
}

IconvConverter::IconvConverter(IconvConverter&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, invalid())) {}

IconvConverter& IconvConverter::operator=(IconvConverter&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, invalid());
  }
  return *this;
}

IconvConverter::~IconvConverter() { close(); }

int IconvConverter::convert(const char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) noexcept {
  if (!valid()) return EBADF;
  // glibc declares the input as char** although it never writes through it.
  if (iconv(descriptor_, const_cast<char**>(in), inLeft, out, outLeft) != static_cast<std::size_t>(-1)) return 0;
  return errno;
}

void IconvConverter::close() noexcept {
  if (valid()) iconv_close(std::exchange(descriptor_, invalid()));
}

bool iconvConsumesInvalid(const char* charset) noexcept {
  return charset != nullptr && ::strcasecmp(glibcCharsetName(charset), "CP949") == 0;
}
