#pragma once
// The subject rules of messages: a subject never holds a line break (each CR LF becomes
// one blank), and its prefix is up to three letters, a colon and the blanks after it
// ("RE: ", "Fwd:   ", ": "). Letters and blanks are the Unicode classes, whatever the
// process locale.

#include <string>

// The subject with every "\r\n" replaced by " ".
std::wstring subjectWithoutLineBreaks(const std::wstring& subject);

// The prefix the subject begins with; empty when it has none.
std::wstring computeSubjectPrefix(const std::wstring& subject);
