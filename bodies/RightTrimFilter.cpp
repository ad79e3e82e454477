/*
 * Defines the one set of characters that RightTrimFilter cuts.
 */
#include "bodies/RightTrimFilter.h"

namespace htmlToPlain {

const std::wstring_view kTrimmedBlanks = L" \t\n\r";

}  // namespace htmlToPlain
