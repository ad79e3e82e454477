/*
 * Sorts bytes with a small state machine into ASCII, complete multi-byte sequences and bad bytes.
 * The state lives in members, so a sequence or a byte-order mark may straddle two feed calls.
 * Asking for the result only reads the counters, so feeding can go on afterwards.
 */
#include "comsupport/Utf8Detector.h"

namespace streamUtils::detail {
namespace {

constexpr std::uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
constexpr std::uint16_t kUtf8CodePage = 65001;

}  // namespace

// Meant for an open sequence, since lead_ is stale otherwise. After E0 the byte 9F is refused: the
// pair would encode a value below 0x800, which fits in two bytes.
bool Utf8Detector::acceptsContinuation(std::uint8_t byte) const noexcept {
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // The first continuation byte also rules out overlong forms, surrogates and code
  // points beyond U+10FFFF.
  if (seen_ == 0) {
    switch (lead_) {
      case 0xE0: low = 0xA0; break;
      case 0xED: high = 0x9F; break;
      case 0xF0: low = 0x90; break;
      case 0xF4: high = 0x8F; break;
      default: break;
    }
  }
  return byte >= low && byte <= high;
}

void Utf8Detector::examineLead(std::uint8_t byte) noexcept {
  if (byte <= 0x7F) return;
  if (byte >= 0xC2 && byte <= 0xDF) {
    expected_ = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    expected_ = 2;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    expected_ = 3;
  } else {
    ++invalidBytes_;
    return;
  }
  lead_ = byte;
  seen_ = 0;
}

void Utf8Detector::feed(const std::uint8_t* bytes, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    if (!bomDecided_) {
      if (byte == kByteOrderMark[bomPosition_]) {
        if (++bomPosition_ == sizeof(kByteOrderMark)) bomFound_ = bomDecided_ = true;
      } else {
        bomDecided_ = true;
      }
    }
    if (expected_ != 0) {
      if (acceptsContinuation(byte)) {
        if (++seen_ == expected_) {
          ++validSequences_;
          expected_ = seen_ = 0;
        }
        continue;
      }
      // Counts the lead and the continuations accepted so far, not the byte just refused, which
      // may start a new sequence. E2 82 41 adds 2, then 41 passes as ASCII.
      invalidBytes_ += 1 + seen_;
      expected_ = seen_ = 0;
    }
    examineLead(byte);
  }
}

DetectedCodePage Utf8Detector::result(std::uint16_t defaultCodePage, std::uint16_t fallbackCodePage) const noexcept {
  // A sequence still open counts as bad here without being closed, so a later feed can complete
  // it.
  const std::uint64_t pending = expected_ != 0 ? 1 + seen_ : 0;
  const std::uint64_t bad = invalidBytes_ + pending;
  if (bomFound_ || (validSequences_ >= 2 && validSequences_ > 2 * bad)) return {kUtf8CodePage, true};
  if (defaultCodePage == kUtf8CodePage && fallbackCodePage != 0 && bad >= 1 && bad > 2 * validSequences_) {
    return {fallbackCodePage, false};
  }
  return {defaultCodePage, false};
}

}  // namespace streamUtils::detail
