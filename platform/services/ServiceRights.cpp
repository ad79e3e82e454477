/*
 * Decides which of the requested service rights an SDDL text grants the current user. The text is
 * split by the security parser, its DACL is broken into ACEs with numeric masks, and
 * grantedServiceAccess walks these in order, skipping trustees that do not stand for the caller. A
 * malformed ACE makes the whole text invalid, which callers see as an empty optional, distinct
 * from a mask of 0 that grants nothing.
 */
#include "platform/services/ServiceRights.h"

#include <unistd.h>

#include <array>
#include <vector>

#include "platform/security/SecurityDescriptor.h"
#include "platform/services/ServiceControl.h"

namespace services {
namespace {

constexpr DWORD kGenericRead = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                               SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_READ_CONTROL;
constexpr DWORD kGenericWrite = SERVICE_CHANGE_CONFIG | SERVICE_READ_CONTROL;
constexpr DWORD kGenericExecute = SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                  SERVICE_USER_DEFINED_CONTROL | SERVICE_READ_CONTROL;

struct RightName {
  std::wstring_view letters;
  DWORD mask;
};
// The table is for the rights field alone: "WD" here is the right to write the DACL, while as a
// trustee it means everyone.
constexpr std::array kRightNames{
    RightName{L"GA", SERVICE_ALL_ACCESS},
    RightName{L"GR", kGenericRead},
    RightName{L"GW", kGenericWrite},
    RightName{L"GX", kGenericExecute},
    RightName{L"CC", SERVICE_QUERY_CONFIG},
    RightName{L"DC", SERVICE_CHANGE_CONFIG},
    RightName{L"LC", SERVICE_QUERY_STATUS},
    RightName{L"SW", SERVICE_ENUMERATE_DEPENDENTS},
    RightName{L"RP", SERVICE_START},
    RightName{L"WP", SERVICE_STOP},
    RightName{L"DT", SERVICE_PAUSE_CONTINUE},
    RightName{L"LO", SERVICE_INTERROGATE},
    RightName{L"CR", SERVICE_USER_DEFINED_CONTROL},
    RightName{L"SD", SERVICE_DELETE},
    RightName{L"RC", SERVICE_READ_CONTROL},
    RightName{L"WD", SERVICE_WRITE_DAC},
    RightName{L"WO", SERVICE_WRITE_OWNER},
};

// Letters come in pairs and their masks are combined: "RPWPLCCC" gives 0x10 | 0x20 | 0x4 | 0x1 =
// 0x35, the same as "0x35". An empty text gives 0; "0x" without digits is read as a letter pair
// and refused.
std::optional<DWORD> parseRights(std::wstring_view text) {
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    DWORD mask = 0;
    for (const wchar_t c : text.substr(2)) {
      DWORD digit = 0;
      if (c >= L'0' && c <= L'9')
        digit = static_cast<DWORD>(c - L'0');
      else if (c >= L'a' && c <= L'f')
        digit = static_cast<DWORD>(c - L'a' + 10);
      else if (c >= L'A' && c <= L'F')
        digit = static_cast<DWORD>(c - L'A' + 10);
      else
        return std::nullopt;
      // A value above this already fills the top digit, and the shift would lose it. Leading zeros
      // do no harm, so the value is tested and not the number of digits.
      if (mask > 0x0FFFFFFF) return std::nullopt;
      mask = mask << 4 | digit;
    }
    return mask;
  }
  if (text.size() % 2 != 0) return std::nullopt;
  DWORD mask = 0;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    bool known = false;
    for (const RightName& name : kRightNames) {
      if (text.substr(at, 2) == name.letters) {
        mask |= name.mask;
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return mask;
}

bool trusteeIsCaller(std::wstring_view sid) {
  if (sid == L"WD" || sid == L"AU") return true;
  if (sid == L"BA" || sid == L"SY") return ::geteuid() == 0;
  // A SID that is not the user's own does not match, so its ACE neither grants nor denies
  // anything.
  return sid == currentUserSid();
}

struct Ace {
  bool allow;
  DWORD mask;
  std::wstring sid;
};

// The ACEs of a DACL text "(A;;RPWP;;;WD)(D;;WP;;;AU)", after any flags ("P", "AI").
std::optional<std::vector<Ace>> parseDacl(std::wstring_view dacl) {
  std::vector<Ace> aces;
  const std::size_t first = dacl.find(L'(');
  // No "(" means a DACL without entries, which is valid and grants nothing.
  if (first == std::wstring_view::npos) return aces;
  dacl.remove_prefix(first);
  while (!dacl.empty()) {
    // ACEs must follow each other directly; other text between or after them refuses the whole
    // DACL.
    if (dacl.front() != L'(') return std::nullopt;
    const std::size_t close = dacl.find(L')');
    if (close == std::wstring_view::npos) return std::nullopt;
    std::wstring_view body = dacl.substr(1, close - 1);
    dacl.remove_prefix(close + 1);
    std::vector<std::wstring_view> fields;
    for (std::size_t at; (at = body.find(L';')) != std::wstring_view::npos; body.remove_prefix(at + 1))
      fields.push_back(body.substr(0, at));
    fields.push_back(body);
    // Empty fields count too: "A;;RPWP;;;WD" splits into "A", "", "RPWP", "", "" and "WD".
    if (fields.size() != 6) return std::nullopt;
    if (fields[0] != L"A" && fields[0] != L"D") return std::nullopt;
    const auto mask = parseRights(fields[2]);
    if (!mask) return std::nullopt;
    aces.push_back({fields[0] == L"A", *mask, std::wstring(fields[5])});
  }
  return aces;
}

}  // namespace

std::wstring currentUserSid() { return L"S-1-22-1-" + std::to_wstring(::geteuid()); }

std::wstring defaultServiceSecurity() { return L"D:(A;;GA;;;" + currentUserSid() + L")"; }

std::optional<DWORD> grantedServiceAccess(std::wstring_view sddl, DWORD desired) {
  const auto parts = security::parseSddl(sddl);
  if (!parts) return std::nullopt;
  // No DACL at all means no restriction, unlike an empty one.
  if (!parts->dacl) return desired;
  const auto aces = parseDacl(*parts->dacl);
  if (!aces) return std::nullopt;
  // In order, as Windows checks them: a deny of a right not yet granted refuses it.
  DWORD granted = 0;
  // Of 0x35 desired, a deny of WP (0x20) followed by an allow of GA leaves 0x15 granted. In the
  // other order GA grants 0x35 first, and the deny changes nothing. The result may be only a part
  // of `desired`, so the caller has to compare the two.
  DWORD denied = 0;
  for (const Ace& ace : *aces) {
    if (!trusteeIsCaller(ace.sid)) continue;
    if (ace.allow)
      granted |= ace.mask & desired & ~denied;
    else
      denied |= ace.mask & desired & ~granted;
  }
  return granted;
}

}  // namespace services
