#pragma once
// The short description of the running system and of its time zone for the log
// header. This system has no Windows version to read, so its description reads
// "Unknown operating system"; a version record given to the constructor is described
// by the product-name table.

#include <string>

#include "platform/system/SystemInfo.h"

class WindowsVersionInfo {
 public:
  // Reads the running version.
  WindowsVersionInfo();
  // Describes the given version record.
  explicit WindowsVersionInfo(const OSVERSIONINFOEXW& version);

  std::wstring getFullText() const { return fullText; }
  // The name of the zone's standard or daylight time, whichever is in force; empty
  // (and read again at the next call) when the zone reports neither.
  std::wstring getTimeZoneName();

  // The product name of a version, or "Unknown operating system".
  static std::wstring productName(DWORD major, DWORD minor, BYTE productType);

  std::wstring versionText;
  std::wstring timeZoneName;
  std::wstring fullText;

 private:
  void describe(const OSVERSIONINFOEXW& version);
};
