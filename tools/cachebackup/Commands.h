#pragma once
// The tool's command line:
//   CacheBackup b <source DB> <backup file>
//   CacheBackup r <backup file> <target DB>
//   CacheBackup x <source DB> <target DB> [<backup file>]
//   CacheBackup s <MAPI profile name>
// The letter may follow one '-' or '/' and is taken in either case.

#include <optional>
#include <string>
#include <vector>

namespace CacheBackup {

enum ExitCode : int {
  kSucceeded = 0,
  kNotRecognised = 1,  // the usage text was printed
  kFailed = 2,         // the command's messages were printed
};

void printUsage();

// The commands take the paths as the program's wide text.
bool backupCommand(const std::wstring& database, const std::wstring& backupFile, const std::string& operation);
bool restoreCommand(const std::wstring& backupFile, const std::wstring& database, const std::string& operation);
bool backupRestoreCommand(const std::wstring& source, const std::wstring& target,
                          const std::optional<std::wstring>& backupFile, const std::string& operation);

// Runs the command line (the program's name first); the exit code.
int wmain(const std::vector<std::wstring>& arguments);

// The process's arguments, given in the bytes of the user's locale, as wide text.
std::vector<std::wstring> wideArguments(int argc, char** argv);

}  // namespace CacheBackup
