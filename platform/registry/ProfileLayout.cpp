#include "platform/registry/ProfileLayout.h"

#include "platform/system/MailClientVersion.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace profileLayout {

namespace {

constexpr std::wstring_view kOfficeProfiles = L"\\Outlook\\Profiles";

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
  const std::string narrow = utf16ToCodePage(CP_ACP, utf::wideToUtf16(profileName)).value_or(std::string());
  std::wstring escaped;
  for (unsigned char byte : narrow) {
    if (byte >= 0x20 && byte <= 0x7F) {
      escaped += static_cast<wchar_t>(byte);
    } else {
      escaped += L'[';
      escaped += static_cast<wchar_t>(0x70 + (byte & 0x0F));
      escaped += static_cast<wchar_t>(0x70 + (byte >> 4));
    }
  }
  return escaped;
}

std::wstring defaultProfileKeyFor(const std::wstring& root) {
  if (root.size() > kOfficeProfiles.size() && root.ends_with(kOfficeProfiles))
    return root.substr(0, root.size() - std::wstring_view(L"\\Profiles").size());
  return root;
}

}  // namespace profileLayout
