#include "platform/registry/ProfileLayout.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/system/MailClientVersion.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace profileLayout {

namespace {

constexpr std::wstring_view kOfficeProfiles = L"\\Outlook\\Profiles";

constexpr char kEscape = '[';

bool isEscapeDigit(char c) { return static_cast<unsigned char>(c) >= 0x70 && static_cast<unsigned char>(c) <= 0x7F; }

// A byte of a profile name into its key name: kept from 0x20 to 0x7F ("[" too unless
// escapeBracket), else "[", 0x70 + its low and 0x70 + its high nibble.
void appendByte(std::string& out, unsigned char byte, bool escapeBracket) {
  if (byte >= 0x20 && byte <= 0x7F && !(escapeBracket && byte == kEscape)) {
    out += static_cast<char>(byte);
    return;
  }
  out += kEscape;
  out += static_cast<char>(0x70 + (byte & 0x0F));
  out += static_cast<char>(0x70 + (byte >> 4));
}

}  // namespace

std::wstring profilesRootFor(int productMajor, const std::wstring& fileMajorText) {
  if (productMajor >= 15 && productMajor <= 17)
    return L"Software\\Microsoft\\Office\\" + fileMajorText + L".0\\Outlook\\Profiles";
  return L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
}

const std::wstring& profilesRoot() {
  static const std::wstring root = [] {
    const MailClientVersion client;
    return profilesRootFor(client.productMajor, client.fileMajorText);
  }();
  return root;
}

std::wstring escapeProfileName(const std::wstring& profileName) {
  // Each character as its ANSI bytes, or nothing when the code page lacks it (or would
  // give it back as another character).
  std::vector<std::optional<std::string>> characters;
  characters.reserve(profileName.size());
  bool complete = true;
  for (wchar_t c : profileName) {
    const std::u16string units = utf::wideToUtf16(std::wstring_view(&c, 1), utf::Surrogates::Keep);
    std::optional<std::string> bytes = utf16ToCodePage(CP_ACP, units);
    if (bytes && codePageToUtf16(CP_ACP, *bytes) != units) bytes.reset();
    complete = complete && bytes.has_value();
    characters.push_back(std::move(bytes));
  }

  // The classic form, which registries hold: the ANSI bytes, every byte outside 0x20..0x7F
  // as "[" and two characters from 0x70..0x7F. It is kept for every name it tells apart
  // from all others: one the code page holds whole, without a "[" of its own that reads
  // like such an escape.
  if (complete) {
    std::string escaped;
    std::vector<std::size_t> ownEscapes;
    for (const auto& bytes : characters) {
      for (unsigned char byte : *bytes) {
        if (byte == kEscape) ownEscapes.push_back(escaped.size());
        appendByte(escaped, byte, false);
      }
    }
    const bool ambiguous = std::any_of(ownEscapes.begin(), ownEscapes.end(), [&](std::size_t at) {
      return at + 2 < escaped.size() && isEscapeDigit(escaped[at + 1]) && isEscapeDigit(escaped[at + 2]);
    });
    if (!ambiguous) return std::wstring(escaped.begin(), escaped.end());
  }

  // Every other name: the same, with the byte "[" escaped too, and a character the code
  // page lacks as "[pw" and six hexadecimal digits of its code. Neither escape stands for a
  // byte the classic form escapes, so no such key is a classic one, and each reads back one
  // way only.
  std::string escaped;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (!characters[i]) {
      char code[8];
      std::snprintf(code, sizeof code, "%06x", static_cast<unsigned>(profileName[i]));
      escaped += "[pw";
      escaped += code;
      continue;
    }
    for (unsigned char byte : *characters[i]) appendByte(escaped, byte, true);
  }
  return std::wstring(escaped.begin(), escaped.end());
}

std::wstring defaultProfileKeyFor(const std::wstring& root) {
  if (root.size() > kOfficeProfiles.size() && root.ends_with(kOfficeProfiles))
    return root.substr(0, root.size() - std::wstring_view(L"\\Profiles").size());
  return root;
}

}  // namespace profileLayout
