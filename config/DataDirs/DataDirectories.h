#pragma once
// Where the backend keeps its files. Below one data root: per profile and message
// service a folder with the cache databases, beside them "dbtemplates" and "tzdefs".
// The data root is the value "Cache Root Path" when it is set, else the user's
// application-data folder followed by Talvo/Mailbox Bridge (the roaming one with "Use
// Roaming Profile"; both are the user's data home here). The local data root, where
// the log lives, is always the latter. Every folder path handed out ends with "/".
//
// Path operations return an HRESULT and set the out path only on success. A path that
// does not fit MAX_PATH gives E_FAIL; a profile name that is not one plain folder name
// (a separator, "." or "..") gives E_INVALIDARG before any folder is made; so does such a
// database file name.

#include <string>

#include "platform/wintypes.h"

struct DataFileNames {
  std::wstring defaultBaseName = L"base";
  std::wstring databaseExtension = L"fdb";
  std::wstring migrationExtension = L"mig";
  std::wstring backupExtension = L"bck";
};

// The two settings that place the data root.
struct DataRootSettings {
  std::wstring cacheRoot;
  bool roaming = false;

  // This process's settings: each read from the product key once, on first use.
  static const DataRootSettings& process();
};

const DataFileNames& getDataFileNames();
// The service number as eight decimal digits with leading zeros.
std::wstring formatServiceNumber(ULONG serviceNumber);

// The profile folder (with an empty name, the data root; the service folder only for a
// named profile and a number other than 0), created when asked.
HRESULT getProfileDataDir(std::wstring& path, const std::wstring& profileName, ULONG serviceNumber, bool create);
HRESULT getProfileDataDir(const DataRootSettings& settings, std::wstring& path, const std::wstring& profileName,
                          ULONG serviceNumber, bool create);

// The profile folder, then the file name (or "base"), ".", and "mig" for kind 1 or
// "fdb" otherwise. The path is emptied on failure.
HRESULT getDatabaseFilePath(std::wstring& path, int kind, const std::wstring& profileName, ULONG serviceNumber,
                            const std::wstring& fileName, bool create);
HRESULT getDatabaseFilePath(const DataRootSettings& settings, std::wstring& path, int kind,
                            const std::wstring& profileName, ULONG serviceNumber, const std::wstring& fileName,
                            bool create);

// The data root's "dbtemplates" and "tzdefs" folders, created with the root when missing.
HRESULT getDbTemplatesDir(std::wstring& path);
HRESULT getDbTemplatesDir(const DataRootSettings& settings, std::wstring& path);
HRESULT getTzDefsDir(std::wstring& path);
HRESULT getTzDefsDir(const DataRootSettings& settings, std::wstring& path);

HRESULT getLocalDataRoot(std::wstring& path, bool create);
HRESULT getAppDataProductDir(std::wstring& path, bool roaming, const std::wstring& profileName, ULONG serviceNumber,
                             bool create);
HRESULT getLocalAppDataProductDir(std::wstring& path, const std::wstring& profileName, ULONG serviceNumber,
                                  bool create);

// 1 when the data root is not the local data root, 0 when it is (compared without
// regard to case), else the failure of either lookup. Nothing is created.
HRESULT isNonDefaultCacheRoot();
HRESULT isNonDefaultCacheRoot(const DataRootSettings& settings);
