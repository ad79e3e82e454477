#pragma once
// The running program's own directory and a path-existence test.

#include <string>

// The directory of the running program, without a trailing separator; at most the
// first 260 characters of the program's path are considered.
std::wstring getModuleDirectory();

// True when something exists at path (file, directory or other); never throws.
bool fileExists(const std::wstring& path) noexcept;
