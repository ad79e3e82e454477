/*
 * Turns SDDL text into self-relative blocks and back. Text going in is split and checked for form
 * by parseSddl, rebuilt in a fixed order by formatSddl and packed behind a small header by
 * makeDescriptor. Going out, descriptorText checks the block and unpacks the text, which is parsed
 * again so that the requested parts can be picked. The exported functions wrap this path, hand out
 * LocalAlloc memory, and turn a failed allocation into a return value because they are noexcept.
 */
#include "platform/security/SecurityDescriptor.h"

#include <cstring>

#include "platform/LocalMemory.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace security {
namespace {

// Block layout: magic, total size in bytes, then the UTF-8 text and its terminator.
constexpr DWORD kMagic = 0x31445356;  // "VSD1"
struct BlockHeader {
  DWORD magic;
  DWORD size;
};

bool isPartLetter(wchar_t c) { return c == L'O' || c == L'G' || c == L'D' || c == L'S'; }

// Start of the next part prefix ("X:" outside parentheses) at or after from.
std::size_t nextPart(std::wstring_view text, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == L'(') ++depth;
    if (text[i] == L')') --depth;
    // The letter alone is not enough, since SIDs contain the same letters. In O:BAG:SYD: a search
    // from 2 stops at the G at 4, and one from 6 passes the S of SY and stops at 8.
    if (depth == 0 && isPartLetter(text[i]) && i + 1 < text.size() && text[i + 1] == L':') return i;
  }
  return text.size();
}

// Checks only the form: BA and S-1-5-18 pass, lower case and an empty text fail, and no account is
// looked up.
bool isSidText(std::wstring_view sid) {
  if (sid.empty()) return false;
  for (wchar_t c : sid)
    if (!((c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-')) return false;
  return true;
}

// One ACE body (between its parentheses): type;flags;rights;object;inherited object;SID[;attribute].
bool isAce(std::wstring_view body) {
  std::vector<std::wstring_view> fields;
  std::size_t start = 0;
  int depth = 0;
  // i runs one past the last character so that the final field, which no semicolon closes, is
  // pushed too. A;;GA;;;WD gives six fields, with WD at index 5; semicolons inside nested
  // parentheses do not split.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] == L'(') ++depth;
    if (i < body.size() && body[i] == L')') --depth;
    if (i == body.size() || (body[i] == L';' && depth == 0)) {
      fields.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 6 && fields.size() != 7) return false;
  if (fields[0].empty()) return false;
  for (wchar_t c : fields[0])
    if (c < L'A' || c > L'Z') return false;
  return isSidText(fields[5]);
}

// Flags, then a sequence of parenthesised ACEs.
bool isAcl(std::wstring_view acl) {
  std::size_t i = 0;
  // An ACL may be empty or hold flags alone; the underscore admits words such as
  // NO_ACCESS_CONTROL.
  while (i < acl.size() && acl[i] != L'(') {
    const wchar_t c = acl[i];
    if (!((c >= L'A' && c <= L'Z') || c == L'_')) return false;
    ++i;
  }
  while (i < acl.size()) {
    if (acl[i] != L'(') return false;
    int depth = 0;
    std::size_t end = i;
    for (; end < acl.size(); ++end) {
      if (acl[end] == L'(') ++depth;
      // The depth falls only on a closing parenthesis, because && evaluates its right side last;
      // end then stops on the one matching the opening at i.
      if (acl[end] == L')' && --depth == 0) break;
    }
    if (end == acl.size()) return false;
    if (!isAce(acl.substr(i + 1, end - i - 1))) return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

std::optional<SddlParts> parseSddl(std::wstring_view text) {
  SddlParts parts;
  if (nextPart(text, 0) != 0 && !text.empty()) return std::nullopt;
  std::size_t at = 0;
  while (at < text.size()) {
    const wchar_t letter = text[at];
    // nextPart promises a colon after the letter it finds, so at + 2 never passes the end of the
    // text.
    const std::size_t end = nextPart(text, at + 2);
    const std::wstring value(text.substr(at + 2, end - at - 2));
    std::optional<std::wstring>* slot = letter == L'O'   ? &parts.owner
                                        : letter == L'G' ? &parts.group
                                        : letter == L'D' ? &parts.dacl
                                                         : &parts.sacl;
    if (slot->has_value()) return std::nullopt;
    const bool sidPart = letter == L'O' || letter == L'G';
    // An empty value passes for an ACL but not for a SID, so D: is valid and O: is not.
    if (sidPart ? !isSidText(value) : !isAcl(value)) return std::nullopt;
    *slot = value;
    at = end;
  }
  return parts;
}

std::wstring formatSddl(const SddlParts& parts, SECURITY_INFORMATION information) {
  std::wstring text;
  auto add = [&](SECURITY_INFORMATION bit, wchar_t letter, const std::optional<std::wstring>& part) {
    // Tests presence, not content: an empty DACL is still written as D:, while an absent one
    // leaves no trace.
    if ((information & bit) == 0 || !part) return;
    text += letter;
    text += L':';
    text += *part;
  };
  add(OWNER_SECURITY_INFORMATION, L'O', parts.owner);
  add(GROUP_SECURITY_INFORMATION, L'G', parts.group);
  add(DACL_SECURITY_INFORMATION, L'D', parts.dacl);
  add(SACL_SECURITY_INFORMATION, L'S', parts.sacl);
  return text;
}

void replaceParts(SddlParts& target, const SddlParts& update, SECURITY_INFORMATION information) {
  if (information & OWNER_SECURITY_INFORMATION) target.owner = update.owner;
  if (information & GROUP_SECURITY_INFORMATION) target.group = update.group;
  if (information & DACL_SECURITY_INFORMATION) target.dacl = update.dacl;
  if (information & SACL_SECURITY_INFORMATION) target.sacl = update.sacl;
}

std::vector<BYTE> makeDescriptor(std::wstring_view sddl) {
  const std::string text = utf::wideToUtf8(sddl);
  // The size counts the header, the UTF-8 bytes and the terminator: O:BA makes 8 + 4 + 1 = 13.
  const BlockHeader header{kMagic, static_cast<DWORD>(sizeof(BlockHeader) + text.size() + 1)};
  std::vector<BYTE> block(header.size);
  std::memcpy(block.data(), &header, sizeof header);
  std::memcpy(block.data() + sizeof header, text.c_str(), text.size() + 1);
  return block;
}

DWORD descriptorSize(const void* descriptor) {
  BlockHeader header;
  std::memcpy(&header, descriptor, sizeof header);
  return header.size;
}

std::optional<std::wstring> descriptorText(const void* descriptor) {
  if (descriptor == nullptr) return std::nullopt;
  BlockHeader header;
  std::memcpy(&header, descriptor, sizeof header);
  // The size must exceed the header, or the subtraction below would wrap. For a block of 13 bytes
  // the length is 4 and text[4] has to be the terminator.
  if (header.magic != kMagic || header.size <= sizeof header) return std::nullopt;
  const char* text = static_cast<const char*>(descriptor) + sizeof header;
  const std::size_t length = header.size - sizeof header - 1;
  if (text[length] != '\0') return std::nullopt;
  return utf::utf8ToWide(std::string_view(text, length));
}

}  // namespace security

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const wchar_t* text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size) noexcept {
  if (text == nullptr || descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  try {
    const auto parts = security::parseSddl(text);
    if (!parts) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // 0xF selects all four parts, so the stored order does not depend on the input: D:O:BA is kept
    // as O:BAD:.
    const auto block = security::makeDescriptor(security::formatSddl(*parts, 0xF));
    void* memory = LocalAlloc(LMEM_FIXED, block.size());
    if (memory == nullptr) return FALSE;
    std::memcpy(memory, block.data(), block.size());
    *descriptor = memory;
    if (size != nullptr) *size = static_cast<ULONG>(block.size());
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                          SECURITY_INFORMATION information, wchar_t** text,
                                                          ULONG* length) noexcept {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  try {
    const auto whole = security::descriptorText(descriptor);
    const auto parts = whole ? security::parseSddl(*whole) : std::nullopt;
    if (!parts) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return FALSE;
    }
    // Parts requested but absent are skipped, so the result can be an empty string and the call
    // still succeeds.
    const std::wstring result = security::formatSddl(*parts, information);
    auto* memory = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (result.size() + 1) * sizeof(wchar_t)));
    if (memory == nullptr) return FALSE;
    std::memcpy(memory, result.c_str(), (result.size() + 1) * sizeof(wchar_t));
    *text = memory;
    if (length != nullptr) *length = static_cast<ULONG>(result.size());
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept {
  try {
    const auto text = security::descriptorText(descriptor);
    return text && security::parseSddl(*text) ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) noexcept {
  try {
    // Only the block's framing is checked here, not its SDDL, so a block can have a length and
    // still fail IsValidSecurityDescriptor. descriptorSize reads the header unchecked and
    // therefore runs second.
    return security::descriptorText(descriptor) ? security::descriptorSize(descriptor) : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
