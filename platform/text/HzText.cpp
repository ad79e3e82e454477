/*
 * Translates HZ byte by byte, keeping the shift state and a pending '~' between calls, so a text
 * may be split anywhere; finish must come last.
 */
#include "platform/text/HzText.h"

namespace {

char toGb(char c) noexcept { return c >= 0x21 && c <= 0x7E ? static_cast<char>(c | 0x80) : c; }

}  // namespace

void HzToGb::convert(std::string_view bytes, std::string& out) {
  for (const char c : bytes) byte(c, out);
}

void HzToGb::finish(std::string& out) {
  if (tilde_) out.push_back(gb_ ? toGb('~') : '~');
  tilde_ = false;
  gb_ = false;
}

// "~{VP~}" gives D6 D0: 56 and 50 with the high bit set.
void HzToGb::byte(char c, std::string& out) {
  if (tilde_) {
    tilde_ = false;
    if (c == '{' || c == '}') {
      gb_ = c == '{';
      return;
    }
    if (!gb_ && (c == '~' || c == '\n')) {
      if (c == '~') out.push_back('~');
      return;
    }
    // Any other byte after a '~': the '~' stands for itself.
    out.push_back(gb_ ? toGb('~') : '~');
  }
  if (c == '~') {
    tilde_ = true;
    return;
  }
  out.push_back(gb_ ? toGb(c) : c);
}
