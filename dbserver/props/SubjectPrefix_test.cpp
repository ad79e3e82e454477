/*
 * Checks the subject rules with plain strings, including non-ASCII letters and blanks and the
 * subjects that have no prefix.
 */
#include "dbserver/props/SubjectPrefix.h"

#include <gtest/gtest.h>

namespace {

TEST(SubjectPrefixTest, PrefixIsUpToThreeLettersAColonAndTheBlanksAfterIt) {
  const struct {
    const wchar_t* subject;
    const wchar_t* prefix;
  } cases[] = {
      {L"RE: x", L"RE: "},
      {L"Fwd:   x", L"Fwd:   "},
      {L": x", L": "},
      {L"ABCD: x", L""},
      {L"1: x", L""},
      {L"RE", L""},
      {L"RE:", L"RE:"},
      {L"", L""},
      {L"re:x", L"re:"},
      // Letters and blanks beyond ASCII, whatever the process locale.
      {L"\u00C4W: x", L"\u00C4W: "},
      {L"\u0391\u03A0: x", L"\u0391\u03A0: "},
      {L"RE:\u3000x", L"RE:\u3000"},
  };
  // The subject is narrowed character by character just to label a failure.
  for (const auto& c : cases)
    EXPECT_EQ(computeSubjectPrefix(c.subject), c.prefix) << std::string(c.subject, c.subject + wcslen(c.subject));
}

TEST(SubjectPrefixTest, LineBreaksBecomeBlanks) {
  EXPECT_EQ(subjectWithoutLineBreaks(L"a\r\nb\r\n"), L"a b ");
  // Only the pair CR LF is replaced; a lone CR or a lone LF stays as it is.
  EXPECT_EQ(subjectWithoutLineBreaks(L"a\rb\nc"), L"a\rb\nc");
}

}  // namespace
