/*
 * Normalises message subjects and finds their prefix in a single forward scan that tests one
 * wchar_t at a time.
 */
#include "dbserver/props/SubjectPrefix.h"

#include <unicode/uchar.h>

#include <boost/algorithm/string/replace.hpp>

std::wstring subjectWithoutLineBreaks(const std::wstring& subject) {
  return boost::algorithm::replace_all_copy(subject, L"\r\n", L" ");
}

std::wstring computeSubjectPrefix(const std::wstring& subject) {
  constexpr std::size_t kMaxLetters = 3;
  std::size_t at = 0;
  while (at < subject.size() && at < kMaxLetters && u_isalpha(static_cast<UChar32>(subject[at]))) ++at;
  // In "ABCD: x" the scan stops after three letters at D, which is no colon, so there is no
  // prefix.
  if (at == subject.size() || subject[at] != L':') return {};
  ++at;
  while (at < subject.size() && u_isUWhiteSpace(static_cast<UChar32>(subject[at]))) ++at;
  return subject.substr(0, at);
}
