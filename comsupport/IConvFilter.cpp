#include "comsupport/IConvFilter.h"

#include <string>
#include <utility>

#include "comsupport/CharsetCodePages.h"
#include "platform/text/Utf.h"

namespace streamUtils {
namespace {

bool isUtf16CodePage(std::uint32_t codePage) { return codePage == 1200 || codePage == 1201; }

// The source charset of the converter. The table names UTF-16 text "UCS-2", which has no
// surrogate pairs: iconv would refuse every character beyond the BMP, so it is read as UTF-16.
const char* sourceCharset(std::uint32_t codePage) {
  if (codePage == 1200) return "UTF-16LE";
  if (codePage == 1201) return "UTF-16BE";
  return iconvCharsetName(codePage);
}

}  // namespace

IConvException::IConvException() : std::runtime_error("Can't open iconv converter.") {}

IConvException::IConvException(int error)
    : std::runtime_error(std::string("iconv conversion failed: ") + std::strerror(error)) {}

IConvFilter::IConvFilter(std::wostream& output, std::uint32_t codePage) : output_(&output), codePage_(codePage) {}

IConvFilter::IConvFilter(const IConvFilter& other)
    : output_(other.output_), codePage_(other.codePage_), pending_(other.pending_) {}

void IConvFilter::open() {
  const char* source = sourceCharset(codePage_);
  if (source == nullptr) throw IConvException();
  // UTF-16 in the machine's order, without a byte-order mark.
  IconvConverter converter("UTF-16LE", source);
  if (!converter.valid()) throw IConvException();
  converter_ = std::move(converter);
}

std::streamsize IConvFilter::write(const char* bytes, std::streamsize count) {
  if (!converter_.valid()) open();
  if (bytes != nullptr && count > 0) pending_.append(bytes, static_cast<std::size_t>(count));
  // A unit of UTF-16 that iconv refuses (an unpaired surrogate) is skipped whole, so that
  // the text after it stays aligned.
  const std::size_t skipWidth = isUtf16CodePage(codePage_) ? 2 : 1;
  std::u16string units;
  try {
    units = iconvFilterDetail::decodePending(converter_, pending_, skipWidth,
                                             iconvConsumesInvalid(sourceCharset(codePage_)));
  } catch (const IConvException&) {
    converter_.close();
    throw;
  }
  if (!units.empty()) {
    const std::wstring text = utf::utf16ToWide(units, utf::Surrogates::Keep);
    output_->write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return count;
}

void IConvFilter::close() {
  try {
    if (!pending_.empty()) write(nullptr, 0);
  } catch (...) {
    pending_.clear();
    converter_.close();
    throw;
  }
  pending_.clear();
  converter_.close();
}

}  // namespace streamUtils
