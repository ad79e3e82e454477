#pragma once
// HZ (code page 52936), the 7-bit form of GB2312 that mail uses: "~{" shifts into
// GB2312, whose characters are pairs of bytes 21 to 7E, and "~}" back to ASCII; in ASCII
// "~~" is a '~' and a '~' before a line feed joins two lines. HzToGb turns it into the
// bytes of EUC-CN (the pairs with their high bits set), which the converters read.

#include <string>
#include <string_view>

#include "platform/wintypes.h"

inline constexpr UINT kHzCodePage = 52936;
// The code page whose converter reads what HzToGb makes.
inline constexpr UINT kGbCodePage = 20936;

class HzToGb {
 public:
  // Appends the EUC-CN bytes of the next piece; a '~' at its end waits for the next.
  void convert(std::string_view bytes, std::string& out);
  // Ends the text: a '~' still held is written as it stands.
  void finish(std::string& out);

 private:
  void byte(char c, std::string& out);

  bool gb_ = false;     // inside "~{" ... "~}"
  bool tilde_ = false;  // a '~' was read and waits for the byte after it
};
