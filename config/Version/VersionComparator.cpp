#include "config/Version/VersionComparator.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>

#include "common/ErrorLocation.h"
#include "common/TextHelpers.h"
#include "config/Registry/RegistrySettings.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "platform/hresults.h"

namespace {

constexpr ProductVersion kFirstProfileVersion{7, 2, 0, 0};
constexpr ProductVersion kFirstSupportedVersion{8, 3, 0, 0};
constexpr ULONG kPropUpdateProfilePolicy = 0x67290003;
constexpr DWORD kAnyUpgradePolicy = 6;

// A missing setting counts the same as a stored 0.
bool requireSameVersion() {
  const auto value = registrySettings::requireSameVersion();
  return value && *value != 0;
}

// Whether the settings skip the version v: the skip text names the own version and,
// after ">", a version that v does not exceed, for the caller's policies.
bool isSkipped(const ProductVersion& v, DWORD upgradePolicy, DWORD downgradePolicy) {
  if (v >= kOwnVersion) {
    const auto stored = registrySettings::upgradePolicy();
    // The policy 6 waives the comparison but not the setting: with no stored upgrade policy
    // nothing is skipped.
    if (!stored || (*stored != upgradePolicy && upgradePolicy != kAnyUpgradePolicy)) return false;
  }
  const auto downgrade = registrySettings::downgradePolicy();
  if (!downgrade || *downgrade != downgradePolicy) return false;
  const auto skip = registrySettings::skipVersion();
  if (!skip || skip->empty()) return false;

  const std::string text = toString(*skip);
  ProductVersion own;
  // Parsing stops at the first ")", so the whole text yields the version before the arrow. A skip
  // text written for another own version therefore has no effect after an update.
  if (!parseVersionText(text, own) || own != kOwnVersion) return false;
  const std::size_t arrow = text.find('>');
  // Without an arrow the empty string fails to parse below, and nothing is skipped.
  const std::string skipped = arrow == std::string::npos ? std::string() : text.substr(arrow + 1);
  ProductVersion s;
  if (!parseVersionText(skipped, s)) return false;
  return v <= s;
}

// The value 2 decides for any version that gets here, the value 1 only below 8.3.0.0. An empty
// name, a missing value and other numbers all leave it undecided.
int profileStep(const ProductVersion& v, const std::wstring& profileName) {
  if (profileName.empty()) return kProfileUndecided;
  DWORD value = 0;
  if (!VeskRegistryUtils::getDwordProp(profileName, 0, kPropUpdateProfilePolicy, value)) return kProfileUndecided;
  if (value == 2) return kProfileDecides;
  if (value == 1 && v < kFirstSupportedVersion) return kProfileOlderAllowed;
  return kProfileUndecided;
}

}  // namespace

namespace VersionComparator::detail {

std::string separateString(std::string& text, char separator, bool required) {
  const std::size_t at = text.find(separator);
  if (at == std::string::npos) {
    if (required) VESK_HERE("VersionComparator::detail::separateString").raise(E_INVALIDARG);
    std::string whole;
    whole.swap(text);
    return whole;
  }
  std::string before = text.substr(0, at);
  text.erase(0, at + 1);
  return before;
}

std::uint32_t parseNumber(const std::string& piece) {
  if (piece.empty()) VESK_HERE("VersionComparator::detail::parseNumber").raise(E_INVALIDARG);
  // A 32-bit long, as the stored texts were read: out-of-range numbers saturate.
  const long long value = std::clamp<long long>(std::strtoll(piece.c_str(), nullptr, 10), INT32_MIN, INT32_MAX);
  // Going through the signed type makes "-1" 0xFFFFFFFF, which then compares as a very large
  // number. 3000000000 has already been clamped to 2147483647.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

}  // namespace VersionComparator::detail

std::string getOwnVersion() {
  return formatVersionText(kOwnVersion.major, kOwnVersion.minor, kOwnVersion.patch, kOwnVersion.build, "");
}

std::string formatVersionText(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, std::uint32_t build,
                              const std::string& label) {
  const std::string triple = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  return "ORB " + triple + " " + label + "(" + triple + "." + std::to_string(build) + ")";
}

bool parseVersionText(const std::string& text, ProductVersion& out) {
  using namespace VersionComparator::detail;
  try {
    std::string rest = text;
    // Drops everything up to the "(". Each later call consumes one more piece of rest, so the
    // order of these lines is the order of the numbers.
    separateString(rest, '(', true);
    out.major = parseNumber(separateString(rest, '.', true));
    out.minor = parseNumber(separateString(rest, '.', true));
    out.patch = parseNumber(separateString(rest, '.', true));
    out.build = parseNumber(separateString(rest, ')', true));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int checkServerVersion(const std::string& versionText, DWORD upgradePolicy, DWORD downgradePolicy,
                       const std::wstring& profileName) {
  try {
    ProductVersion v;
    // Parsed before the settings are asked, so an unreadable text is reported even while updates
    // are disabled.
    if (!parseVersionText(versionText, v)) return kVersionUnparsable;
    if (registrySettings::updateDisabled()) return kNothingToDo;
    if (v == kOwnVersion) return kNothingToDo;
    if (v > kOwnVersion) {
      // Tested before the skip settings, which therefore cannot hide a newer version while the
      // same one is required.
      if (requireSameVersion()) return kNewerSameRequired;
      return isSkipped(v, upgradePolicy, downgradePolicy) ? kNothingToDo : kNewerVersion;
    }
    if (v < kFirstProfileVersion) return kTooOld;
    if (v < kFirstSupportedVersion) return profileStep(v, profileName);
    if (requireSameVersion()) return profileStep(v, profileName);
    return isSkipped(v, upgradePolicy, downgradePolicy) ? kNothingToDo : kOlderVersion;
  } catch (const std::exception&) {
    // Only allocation can fail here; the text then counts as unreadable.
    return kVersionUnparsable;
  }
}
