#pragma once
// The judgement whether a stream of text bytes is UTF-8, fed in pieces. It counts the
// well-formed multi-byte sequences and the bytes that belong to none (overlong forms,
// surrogates and code points beyond U+10FFFF count as such), and notes a byte-order mark
// at the very start.

#include <cstddef>
#include <cstdint>

namespace streamUtils {

// The code page to read a text with, and whether the bytes were judged UTF-8 (then the
// code page is 65001).
struct DetectedCodePage {
  std::uint16_t codePage;
  bool isUtf8;

  friend bool operator==(const DetectedCodePage&, const DetectedCodePage&) = default;
};

namespace detail {

class Utf8Detector {
 public:
  void reset() noexcept { *this = Utf8Detector{}; }
  void feed(const std::uint8_t* bytes, std::size_t count) noexcept;

  // UTF-8 with a mark at the start, or with at least two sequences and more than twice
  // as many sequences as bad bytes. Otherwise `defaultCodePage`, except that a text
  // declared as UTF-8 with more than twice as many bad bytes as sequences takes
  // `fallbackCodePage` (when that is not 0).
  DetectedCodePage result(std::uint16_t defaultCodePage, std::uint16_t fallbackCodePage) const noexcept;

 private:
  void examineLead(std::uint8_t byte) noexcept;
  bool acceptsContinuation(std::uint8_t byte) const noexcept;

  std::uint64_t validSequences_ = 0;
  std::uint64_t invalidBytes_ = 0;
  std::uint32_t expected_ = 0;
  std::uint32_t seen_ = 0;
  std::uint8_t lead_ = 0;
  std::uint32_t bomPosition_ = 0;
  bool bomDecided_ = false;
  bool bomFound_ = false;
};

}  // namespace detail
}  // namespace streamUtils
