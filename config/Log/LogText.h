#pragma once
// The pieces of a log line: the timestamp, the version text, the thread, severity and
// facility tags, and the escape of control characters.

#include <string>

namespace logText {

// The local time as "[dd/mm/yyyy hh:mm:ss.mmm]" (25 characters).
std::string timestamp();
// "ORB.VESK64" and the program's four version numbers.
std::string versionText();
// "(%d)" with the thread id.
std::string threadTag(int threadId);
// The severity's tag followed by the facility's; a value without a tag shows as "{%u}".
std::string severityFacilityTags(int severity, unsigned facility);
// Every character below 0x20 other than tab, line feed and carriage return becomes a
// backslash, "x" and two hex digits.
void escapeControlCharacters(std::wstring& text);

}  // namespace logText
