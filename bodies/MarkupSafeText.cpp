/*
 * Tells how far the bytes from a position are text even where they look like markup, so that a
 * caller can jump over them. The flags of the shape choose which kinds of stretch are tried; with
 * none set the answer is null. Nothing is remembered between calls, so `at` must stand where a
 * character or an escape starts.
 */
#include "bodies/MarkupSafeText.h"

namespace markupSafeText {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kShiftOut = 0x0E;
constexpr char kShiftIn = 0x0F;

bool inRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

bool isGraphic(char byte) { return inRange(static_cast<unsigned char>(byte), 0x21, 0x7E); }

// Johab's lead bytes and the trail bytes each takes: Hangul syllables 84-D3 with 41-7E and
// 81-FE; symbols and Hanja D8-DE and E0-F9 with 31-7E and 91-FE.
bool isJohabPair(unsigned char lead, unsigned char trail) {
  if (inRange(lead, 0x84, 0xD3)) return inRange(trail, 0x41, 0x7E) || inRange(trail, 0x81, 0xFE);
  if (inRange(lead, 0xD8, 0xDE) || inRange(lead, 0xE0, 0xF9)) {
    return inRange(trail, 0x31, 0x7E) || inRange(trail, 0x91, 0xFE);
  }
  return false;
}

}  // namespace

const char* safeStretchEnd(const Shape& shape, const char* at, const char* end) {
  if (at == end) return nullptr;
  const char byte = *at;
  if (shape.johab && end - at >= 2 &&
      isJohabPair(static_cast<unsigned char>(byte), static_cast<unsigned char>(at[1]))) {
    return at + 2;
  }
  if (shape.shiftOut && byte == kShiftOut) {
    // SI belongs to the stretch but a line break does not, so the caller still meets the break.
    for (const char* p = at + 1; p != end; ++p) {
      if (*p == kShiftIn) return p + 1;
      if (*p == '\r' || *p == '\n') return p;
    }
    return end;
  }
  if (byte != kEsc || end - at < 2) return nullptr;
  if (shape.singleShift && (at[1] == 'N' || at[1] == 'O')) {
    // ESC N & > passes as four bytes; a shorter tail, or a blank among the last two, gives null.
    return end - at >= 4 && isGraphic(at[2]) && isGraphic(at[3]) ? at + 4 : nullptr;
  }
  if (shape.katakanaEscape && end - at >= 3 && at[1] == '(' && at[2] == 'I') {
    for (const char* p = at + 3; p != end; ++p) {
      if (*p == kEsc) return p;
    }
  }
  return nullptr;
}

}  // namespace markupSafeText
