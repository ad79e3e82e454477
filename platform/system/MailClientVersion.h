#pragma once
// The installed mail client, as its registered executable and the file version of
// that executable tell it. Detection never fails: what cannot be read stays 0 or empty.
// The programs and the MAPI library substitute both read it (the substitute keeps its
// profiles where the client's version puts them).

#include <string>

class MailClientVersion {
 public:
  // Detects the client from HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\OUTLOOK.EXE".
  MailClientVersion();

  int getBuild() const noexcept { return fileBuild; }

  // The normalised major version: 0 (not found or unknown), 9, 10, 11, 12, 14, 15, 16 or 17.
  static int normaliseMajor(int fileMajor) noexcept;

  int productMajor = 0;
  int fileMajor = 0;
  int fileMinor = 0;
  int fileBuild = 0;
  int fileRevision = 0;
  std::wstring executablePath;
  std::wstring fileMajorText = L"0";
};
