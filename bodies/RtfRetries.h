#pragma once
// What both retrying front ends of the RTF server share: the streams' positions put
// back before a retry, and the log lines of a failed attempt.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <exception>

#include "common/ILogger.h"
#include "platform/com/Stream.h"

namespace rtfRetries {

inline constexpr int kAttempts = 3;
inline constexpr unsigned kFacility = logFacility::mapiInterface;

// The positions of an input and an output stream when the conversion began.
class StreamMarks {
 public:
  // Raises HResultException when a position cannot be read.
  StreamMarks(IStream* in, IStream* out);

  // Puts both streams back and cuts the output there, so that nothing a failed attempt
  // wrote is left behind its end. Raises HResultException on failure.
  void restore() const;

 private:
  IStream* in_;
  IStream* out_;
  std::uint64_t inPosition_ = 0;
  std::uint64_t outPosition_ = 0;
};

// A failure HRESULT of attempt `attempt` (1-based): a warning before the last attempt,
// an error on it.
void logFailedCall(const boost::shared_ptr<ILogger>& logger, int attempt, const char* function, const wchar_t* text,
                   HRESULT hr);

// A raised failure of an attempt, at error severity.
void logRaised(const boost::shared_ptr<ILogger>& logger, const std::exception& error, const char* function);

}  // namespace rtfRetries
