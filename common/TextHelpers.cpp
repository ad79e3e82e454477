#include "common/TextHelpers.h"

#include <cstring>
#include <cwchar>

std::wstring toWString(const char* text) {
  if (text == nullptr) return {};
  return toWString(std::string(text));
}

std::wstring toWString(const std::string& text) {
  std::wstring result;
  result.reserve(text.size());
  for (char c : text) result.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return result;
}

std::wstring toWString(const wchar_t* text) { return text == nullptr ? std::wstring() : std::wstring(text); }

std::string toString(const std::wstring& text) {
  std::string result;
  result.reserve(text.size());
  for (wchar_t c : text) result.push_back(static_cast<char>(static_cast<unsigned>(c) & 0xFFu));
  return result;
}

std::string shortSourcePath(const char* path) {
  if (path == nullptr) return {};
  const std::string whole(path);
  const auto last = whole.find_last_of("/\\");
  if (last == std::string::npos || last == 0) return whole;
  const auto previous = whole.find_last_of("/\\", last - 1);
  if (previous == std::string::npos || previous == 0) return whole;
  return whole.substr(previous + 1);
}
