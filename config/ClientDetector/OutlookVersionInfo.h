#pragma once
// The installed mail client, as its registered executable and the file version of
// that executable tell it. Detection never fails: what cannot be read stays 0 or empty.

#include <string>

class OutlookVersionInfo {
 public:
  // Detects the client from HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\OUTLOOK.EXE".
  OutlookVersionInfo();

  int getBuild() const noexcept { return fileBuild; }

  // Whether message bodies need the treatment of the HTML view change of later builds,
  // by the build number and the local-machine setting "HandleHTMLViewImpact".
  bool shouldHandleHtmlViewImpact() const;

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
