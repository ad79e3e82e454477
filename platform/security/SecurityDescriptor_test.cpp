/*
 * Checks the conversions between SDDL text and binary security descriptors in both directions.
 * Well-formed text is parsed into a descriptor and printed back, limited to the parts a mask asks
 * for, and must match the expected text. Malformed text, a different revision and a block that
 * holds no descriptor must be refused, with the error code checked for the parsing direction.
 */
#include "platform/security/SecurityDescriptor.h"

#include <gtest/gtest.h>

#include "platform/LocalMemory.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The text of the requested parts after a round trip through a descriptor.
std::wstring roundTrip(const wchar_t* sddl, SECURITY_INFORMATION information) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, &size))
    return L"<refused>";
  // The size reported by the parser must agree with the length computed from the descriptor
  // itself.
  EXPECT_EQ(GetSecurityDescriptorLength(descriptor), size);
  EXPECT_TRUE(IsValidSecurityDescriptor(descriptor));
  wchar_t* text = nullptr;
  ULONG length = 0;
  EXPECT_TRUE(
      ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, information, &text, &length));
  // Built from the reported length, so a length that also counted the terminator would make the
  // comparison fail.
  std::wstring result(text, length);
  LocalFree(text);
  LocalFree(descriptor);
  return result;
}

TEST(SecurityDescriptor, KeepsTheRequestedPartsOfWellFormedText) {
  struct Case {
    const wchar_t* sddl;
    SECURITY_INFORMATION information;
    const wchar_t* expected;
  };
  // The mask 0xF asks for owner, group, DACL and SACL together. A narrower mask drops parts, and
  // output has a fixed order: D: before O: in the input comes back as O: first.
  const Case cases[] = {
      {L"D:(A;OICI;GA;;;WD)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)", DACL_SECURITY_INFORMATION,
       L"D:(A;OICI;GA;;;WD)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)"},
      {L"O:BAG:SYD:P(A;CI;KR;;;AC)S:(AU;SA;KA;;;WD)", 0xF, L"O:BAG:SYD:P(A;CI;KR;;;AC)S:(AU;SA;KA;;;WD)"},
      {L"O:BAG:SYD:P(A;CI;KR;;;AC)", DACL_SECURITY_INFORMATION, L"D:P(A;CI;KR;;;AC)"},
      {L"D:(A;CI;KR;;;AC)O:BA", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, L"O:BAD:(A;CI;KR;;;AC)"},
      {L"O:S-1-5-21-1-2-3-500D:", 0xF, L"O:S-1-5-21-1-2-3-500D:"},
      {L"D:(XA;;FX;;;S-1-1-0;(@User.Title==\"PM\"))", DACL_SECURITY_INFORMATION,
       L"D:(XA;;FX;;;S-1-1-0;(@User.Title==\"PM\"))"},
      {L"", 0xF, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.sddl, c.information), c.expected) << c.sddl;
}

TEST(SecurityDescriptor, RefusesMalformedTextAndOtherRevisions) {
  const wchar_t* malformed[] = {
      L"X:(A;;KA;;;SY)", L"D:(A;;KA;;SY)", L"D:(A;;KA;;;SY",   L"D:(A;;KA;;;)",
      L"D:A;;KA;;;SY",   L"O:BAO:SY",      L"D:p(A;;KA;;;SY)", L"O:",
      L"junkD:",
  };
  for (const wchar_t* text : malformed) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr))
        << text;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << text;
  }
  // The text D: is well formed, so only the revision 2 can cause this refusal.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", 2, &descriptor, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  BYTE junk[16] = {};
  wchar_t* text = nullptr;
  EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorW(junk, SDDL_REVISION_1, 0xF, &text, nullptr));
  EXPECT_FALSE(IsValidSecurityDescriptor(junk));
}

}  // namespace
