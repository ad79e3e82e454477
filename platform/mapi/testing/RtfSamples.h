#pragma once
// Texts for the compressed-RTF tests and benchmarks: RTF bodies of a given size made
// of words, control words and groups drawn by a fixed-seed generator, and random bytes.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vesk::testing {

// lineEnds: whether CR LF pairs appear between the words.
inline std::vector<std::uint8_t> rtfBody(std::size_t size, bool lineEnds = true, std::uint32_t seed = 1) {
  static const char* const kWords[] = {"the",  "mailbox", "cache",   "message", "folder", "store",  "body",
                                       "text", "subject", "meeting", "report",  "with",   "and",    "of",
                                       "a",    "reply",   "forward", "attach",  "today",  "Monday", "1999"};
  static const char* const kControls[] = {"\\par ",  "\\b ",   "\\b0 ",  "\\i ",    "\\i0 ", "\\f1 ",
                                          "\\fs20 ", "\\cf2 ", "\\tab ", "\\line ", "\\'e9", "\\u8364?"};
  std::mt19937 random(seed);
  std::string text =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times New Roman;}}"
      "{\\colortbl;\\red0\\green0\\blue0;\\red255\\green0\\blue0;}\\pard\\plain\\f0\\fs20 ";
  while (text.size() + 1 < size) {
    const unsigned pick = random() % 100;
    if (pick < 70) {
      text += kWords[random() % std::size(kWords)];
      text += ' ';
    } else if (pick < 95) {
      text += kControls[random() % std::size(kControls)];
    } else if (pick < 98) {
      text += "{\\*\\bkmkstart b" + std::to_string(random() % 1000) + "}";
    } else {
      text += lineEnds ? "\r\n" : "\\par ";
    }
  }
  text.resize(size > 0 ? size - 1 : 0);
  if (size > 0) text += '}';
  return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace vesk::testing
