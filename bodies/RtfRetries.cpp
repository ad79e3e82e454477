/*
 * Lets a conversion be tried again on the same two streams and logs why an attempt failed. The
 * marks must be taken before the first attempt, as restore() returns to the positions read then.
 * They hold plain pointers, so the streams must outlive them.
 */
#include "bodies/RtfRetries.h"

#include "common/ErrorLocation.h"
#include "common/ExceptionToHResult.h"
#include "comsupport/StreamUtils.h"

namespace rtfRetries {

StreamMarks::StreamMarks(IStream* in, IStream* out) : in_(in), out_(out) {
  // A null stream is allowed: it gets no mark, and restore() passes over it.
  if (in_ != nullptr) inPosition_ = streamUtils::longPos(in_);
  if (out_ != nullptr) outPosition_ = streamUtils::longPos(out_);
}

void StreamMarks::restore() const {
  if (in_ != nullptr) streamUtils::seek(in_, static_cast<std::int64_t>(inPosition_), STREAM_SEEK_SET);
  if (out_ == nullptr) return;
  streamUtils::seek(out_, static_cast<std::int64_t>(outPosition_), STREAM_SEEK_SET);
  ULARGE_INTEGER size{};
  size.QuadPart = outPosition_;
  const HRESULT hr = out_->SetSize(size);
  if (FAILED(hr)) VESK_HERE("StreamMarks::restore").raise(hr);
}

void logFailedCall(const boost::shared_ptr<ILogger>& logger, int attempt, const char* function, const wchar_t* text,
                   HRESULT hr) {
  if (!logger) return;
  // With three attempts, 1 and 2 give a warning and 3 an error.
  const int severity = attempt < kAttempts ? logSeverity::warning : logSeverity::error;
  if (logger->isEnabled(severity, kFacility)) logger->log(severity, kFacility, __FILE__, __LINE__, function, text, hr);
}

void logRaised(const boost::shared_ptr<ILogger>& logger, const std::exception& error, const char* function) {
  exceptionToHResult(logger, error, kFacility, __FILE__, __LINE__, function);
}

}  // namespace rtfRetries
