#pragma once
// The program's own version, the version texts stored in the cache databases
// ("ORB 10.1.0 (10.1.0.11267)"), their parser, and the decision that the database
// updater takes on a stored version text, steered by the update settings of the
// product key (read afresh at every call).

#include <compare>
#include <cstdint>
#include <string>

#include "config/ProductVersion.h"
#include "platform/wintypes.h"

struct ProductVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t build = 0;

  // Component by component, in field order, as unsigned numbers.
  friend auto operator<=>(const ProductVersion&, const ProductVersion&) = default;
};

// The outcome of checkServerVersion. No decision has the code 2.
enum UpdateDecision : int {
  kVersionUnparsable = 0,
  kNothingToDo = 1,          // updates disabled, the own version, or a skipped one
  kNewerVersion = 3,         // newer, same version not required, not skipped
  kNewerSameRequired = 4,    // newer while "RequireSameVersion" is set
  kOlderVersion = 5,         // older, at least 8.3.0.0, same version not required, not skipped
  kProfileUndecided = 6,     // the profile step gave neither 8 nor 9
  kTooOld = 7,               // older than 7.2.0.0
  kProfileOlderAllowed = 8,  // profile value 1 and older than 8.3.0.0
  kProfileDecides = 9,       // profile value 2
};

inline constexpr ProductVersion kOwnVersion{productVersion::kMajor, productVersion::kMinor, productVersion::kRelease,
                                            productVersion::kBuild};

// "ORB 10.1.0 (10.1.0.11267)".
std::string getOwnVersion();
// "ORB " major.minor.patch " " label "(" major.minor.patch.build ")".
std::string formatVersionText(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, std::uint32_t build,
                              const std::string& label);
// Reads the version in the first parentheses; what follows the ")" is ignored. False
// when it cannot be read (numbers read before the failure stay in out).
bool parseVersionText(const std::string& text, ProductVersion& out);
// The decision for a stored version text (an UpdateDecision); never raises. The
// policies are compared with "UpgradePolicy" and "DowngradePolicy" (an upgrade policy
// of 6 accepts any stored value); the profile name may be empty.
int checkServerVersion(const std::string& versionText, DWORD upgradePolicy, DWORD downgradePolicy,
                       const std::wstring& profileName);

namespace VersionComparator::detail {

// The text before the first separator; text keeps what follows it. Without a
// separator: E_INVALIDARG when required, else the whole text (text becomes empty).
std::string separateString(std::string& text, char separator, bool required);
// The piece's leading decimal number as atol reads it (blanks and a sign accepted, no
// digits give 0); an empty piece raises E_INVALIDARG.
std::uint32_t parseNumber(const std::string& piece);

}  // namespace VersionComparator::detail
