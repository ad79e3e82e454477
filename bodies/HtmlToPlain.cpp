#include "bodies/HtmlToPlain.h"

#include <algorithm>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/stream.hpp>
#include <exception>
#include <iterator>
#include <memory>
#include <string>

#include "bodies/HtmlToPlainConvertor.h"
#include "bodies/HtmlToPlainFailure.h"
#include "bodies/RightTrimFilter.h"
#include "common/ErrorLocation.h"
#include "comsupport/CharsetCodePages.h"
#include "comsupport/ComStreamDevice.h"
#include "comsupport/StreamUtils.h"
#include "config/Log/NullLogger.h"

namespace htmlToPlain {
namespace {

constexpr unsigned kFacility = logFacility::convertor;

using Iterator = const char*;
constexpr std::ptrdiff_t kExcerptBytes = 100;

void logDebug(const boost::shared_ptr<ILogger>& logger, int line, const char* function, const wchar_t* text) {
  if (logger && logger->isEnabled(logSeverity::debug, kFacility))
    logger->log(logSeverity::debug, kFacility, __FILE__, line, function, text, S_OK);
}

// The plain stream's device, keeping the first failure it raised. The stream buffers
// swallow a failure that happens while they are flushed; the conversion raises the kept
// one again, so that the caller sees the stream's own error.
class KeptFailureSink {
 public:
  using char_type = wchar_t;
  using category = boost::iostreams::sink_tag;

  KeptFailureSink(IStream* stream, std::shared_ptr<std::exception_ptr> failure)
      : device_(stream), failure_(std::move(failure)) {}

  std::streamsize write(const wchar_t* text, std::streamsize count) {
    try {
      return device_.write(text, count);
    } catch (...) {
      if (!*failure_) *failure_ = std::current_exception();
      throw;
    }
  }

 private:
  streamUtils::ComStreamDeviceT<wchar_t> device_;
  std::shared_ptr<std::exception_ptr> failure_;  // shared by the copies the stream makes
};

// Parses [first, last) into `output` through the trailing-blank filter; true when the
// whole input was consumed. What was written reaches `output` also when it was not.
bool doConvert(const Iterator& first, const Iterator& last, std::wostream& output, UINT codePage,
               const std::wstring& subject, boost::shared_ptr<ILogger> logger, bool codePageVerified) {
  if (!logger) {
    const HRESULT hr = createNullLogger(logger);
    if (FAILED(hr)) VESK_HERE("doConvert").raise(hr);
  }

  boost::iostreams::filtering_wostream chain;
  chain.push(RightTrimFilter());
  chain.push(output);
  chain.exceptions(std::ios_base::badbit);  // a failing stream raises its own error

  bool whole = false;
  {
    PlainTextWriter writer(chain, codePage, codePageVerified, logger);
    const HtmlToPlainConvertor convertor(writer, first, last);
    logDebug(logger, __LINE__, "doConvert", L"HtmlToPlain conversion - start");
    const auto result = boost::spirit::classic::parse(first, last, convertor);
    writer.flush();
    whole = result.full;
    if (whole) {
      logDebug(logger, __LINE__, "doConvert", L"HtmlToPlain conversion - end");
    } else if (logger->isEnabled(logSeverity::warning, kFacility)) {
      // Every byte read is still buffered, so the bytes before the stop are reachable.
      const Iterator from = result.stop - std::min(result.stop - first, kExcerptBytes);
      const Iterator to = result.stop + std::min(last - result.stop, kExcerptBytes);
      logger->log(logSeverity::warning, kFacility, __FILE__, __LINE__, "doConvert",
                  failureText(subject, std::string(from, result.stop), std::string(result.stop, to), codePage), S_OK);
    }
  }
  chain.flush();
  return whole;
}

}  // namespace

void parseCodePage(PlainTextWriter& writer, const std::string& charset) {
  if (writer.codePageVerified()) {
    logDebug(writer.logger(), __LINE__, "parseCodePage",
             L"HtmlToPlain conversion - codepage by html ignored, caller's codepage verified from the bytes");
    return;
  }
  const UINT codePage = getCodePageFromCharset(charset.c_str());
  if (codePage == 0) return;
  writer.setCodePage(codePage);
  logDebug(writer.logger(), __LINE__, "parseCodePage", L"HtmlToPlain conversion - codepage by html");
}

bool convert(IStream* html, IStream* plain, UINT codePage, const std::wstring& subject,
             boost::shared_ptr<ILogger> logger, bool codePageVerified) {
  if (html == nullptr || plain == nullptr) VESK_HERE("htmlToPlain::convert").raise(E_INVALIDARG);
  const std::uint64_t htmlPosition = streamUtils::longPos(html);
  const std::uint64_t plainPosition = streamUtils::longPos(plain);

  const auto failure = std::make_shared<std::exception_ptr>();
  bool whole = false;
  try {
    boost::iostreams::stream<streamUtils::ComStreamDeviceT<char>> input{streamUtils::ComStreamDeviceT<char>(html)};
    boost::iostreams::stream<KeptFailureSink> output{KeptFailureSink(plain, failure)};
    // The raw bytes (no white space is skipped), read once and in order, all kept until
    // the conversion ends; the grammar walks them by pointer, which its look-ahead and
    // the memory of its scanners need to be cheap.
    const std::string bytes{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    whole = doConvert(bytes.data(), bytes.data() + bytes.size(), output, codePage, subject, std::move(logger),
                      codePageVerified);
    output.flush();
  } catch (...) {
    if (*failure) std::rethrow_exception(*failure);
    throw;
  }
  if (*failure) std::rethrow_exception(*failure);

  if (!whole) fallBack(html, plain, htmlPosition, plainPosition, codePage);
  return whole;
}

}  // namespace htmlToPlain
