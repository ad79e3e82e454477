#pragma once
// Narrow/wide text helpers that involve no code page: narrow to wide widens each
// byte (0x00..0xFF become U+0000..U+00FF), wide to narrow keeps each character's
// low byte. Used for the program's own texts (messages, log lines, source paths).

#include <string>

std::wstring toWString(const char* text);
std::wstring toWString(const std::string& text);
std::wstring toWString(const wchar_t* text);
std::string toString(const std::wstring& text);

// The last directory and the file name of a source path ("a/b/c/d" gives "c/d").
// Both "/" and "\" separate; a path with fewer than two separators past its first
// character is returned whole. A null path gives empty text.
std::string shortSourcePath(const char* path);
