#pragma once
// The stretches of a body whose bytes are text whatever they look like, for the readers
// that look for markup in it (HTML to plain text, HTML to RTF): bytes that a code page
// reads as halves of double-byte characters may be '<', '>' or '&'.
//
// - ISO-2022 (50220-50229): a run shifted out with SO (0x0E) ends with SI (0x0F) or
//   before a line break (every line starts unshifted) or at the end; a single shift
//   (ESC N, ESC O: ISO-2022-CN) takes the two bytes after it; half-width katakana
//   (ESC ( I: ISO-2022-JP) run to the next ESC. The runs from ESC $ to ESC ( are each
//   reader's own, as is HZ's ~{ ... ~}.
// - Johab (1361): a lead byte takes a trail byte of 0x31 to 0x7E, which can be '<' or
//   '>'. The trail bytes of the other double-byte code pages (932, 936, 949, 950, the
//   EUC forms, 54936) lie above 0x3F, so none of them looks like markup.

#include <cstddef>

#include "platform/wintypes.h"

namespace markupSafeText {

struct Shape {
  bool shiftOut = false;        // SO ... SI runs
  bool singleShift = false;     // ESC N and ESC O with their two bytes
  bool katakanaEscape = false;  // ESC ( I ... up to the next ESC
  bool johab = false;           // lead and trail byte pairs of 1361

  bool any() const { return shiftOut || singleShift || katakanaEscape || johab; }
};

inline Shape shapeOf(UINT codePage) {
  Shape shape;
  if (codePage >= 50220 && codePage <= 50229) {
    shape.shiftOut = true;
    shape.singleShift = codePage == 50227 || codePage == 50229;
    shape.katakanaEscape = codePage <= 50222;
  }
  shape.johab = codePage == 1361;
  return shape;
}

// One past the end of the stretch that starts at `at`, or null when none starts there.
// A katakana run without a later ESC is none.
const char* safeStretchEnd(const Shape& shape, const char* at, const char* end);

}  // namespace markupSafeText
