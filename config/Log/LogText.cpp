/*
 * Formats the separate pieces of a log line and escapes control characters in its text. The
 * functions do not depend on one another's results; what they keep between calls is constant
 * tables. Tags are looked up by exact value, with the plain number as the fallback.
 */
#include "config/Log/LogText.h"

#include <cstdio>
#include <map>

#include "config/ProductVersion.h"
#include "platform/system/LocalTime.h"
#include "platform/text/Concat.h"

namespace logText {
namespace {

std::string numberTag(unsigned value) { return vesk::text::concat("{", std::to_string(value), "}"); }

// The map is built at the first call, which the language makes safe between threads, and is not
// changed afterwards.
const std::map<unsigned, std::string>& facilityTags() {
  static const std::map<unsigned, std::string> tags = {
      {0x1, "{database}"},
      {0x2, "{sql}"},
      {0x4, "{log}"},
      {0x8, "{communication}"},
      {0x10, "{queue}"},
      {0x20, "{synchronizer}"},
      {0x40, "{qen-advise-sink}"},
      {0x80, "{notif}"},
      {0x100, "{mapi-provider}"},
      {0x200, "{qen-worker}"},
      {0x400, "{mapi-interface}"},
      {0x800, "{search}"},
      {0x1000, "{table}"},
      {0x2000, "{convertor}"},
      {0x4000, "{profile-convertor}"},
      {0x8000, "{updater}"},
      {0x10000, "{bes-config}"},
      {0x20000, "{http}"},
      {0x40000, "{db-cache}"},
      {0x80000, "{syncUI}"},
  };
  return tags;
}

}  // namespace

std::string timestamp() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[64];
  // Zero padding keeps the text at 25 characters whatever the date; the header check in
  // LogFileNames.cpp counts on that width.
  std::snprintf(text, sizeof text, "[%02d/%02d/%04d %02d:%02d:%02d.%03d]", now.wDay, now.wMonth, now.wYear, now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

std::string versionText() {
  char text[64];
  std::snprintf(text, sizeof text, "%s %u.%u.%u.%u", "ORB.VESK64", productVersion::kMajor, productVersion::kMinor,
                productVersion::kRelease, productVersion::kBuild);
  return text;
}

std::string threadTag(int threadId) { return vesk::text::concat("(", std::to_string(threadId), ")"); }

std::string severityFacilityTags(int severity, unsigned facility) {
  static const char* const kSeverities[] = {"{dbg}", "{warn}", "{err}", "{inf}"};
  // The range check protects the array index. Other values are shown as unsigned, so -1 becomes
  // "{4294967295}".
  std::string tags =
      severity >= 0 && severity <= 3 ? kSeverities[severity] : numberTag(static_cast<unsigned>(severity));
  const auto& facilities = facilityTags();
  const auto found = facilities.find(facility);
  // A combination of facility bits is not split into its tags: 0x3 shows as "{3}", not as database
  // and sql.
  tags += found != facilities.end() ? found->second : numberTag(facility);
  return tags;
}

void escapeControlCharacters(std::wstring& text) {
  std::wstring escaped;
  escaped.reserve(text.size());
  for (wchar_t c : text) {
    if (c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') {
      // Needs five places: the backslash, the x, two digits and the terminator. Values here are
      // below 0x20, so two digits are enough.
      wchar_t code[8];
      std::swprintf(code, 8, L"\\x%02x", static_cast<unsigned>(c));
      escaped += code;
    } else {
      escaped += c;
    }
  }
  // The caller's string changes only here, so an exception while the copy is built leaves it as it
  // was.
  text.swap(escaped);
}

}  // namespace logText
