/*
 * Turns the process's arguments into wide text, picks one operation by a single letter and maps
 * its result to an exit code. wideArguments decodes the bytes first; wmain then checks the letter
 * and the argument count and passes the paths to thin wrappers, which turn them back into UTF-8
 * for the backup and restore functions. A command line that fits no form ends in the usage text
 * before any operation starts.
 */
#include "tools/cachebackup/Commands.h"

#include <langinfo.h>

#include <cstring>
#include <cwchar>
#include <iostream>

#include "platform/text/Utf.h"
#include "tools/cachebackup/BackupRestore.h"
#include "tools/cachebackup/Shrink.h"

namespace CacheBackup {

namespace {

std::string fileName(const std::wstring& path) { return utf::wideToUtf8(path); }

// One argument in the locale's bytes. UTF-8, and the plain ASCII of the POSIX locale,
// are read as UTF-8, the bytes file names are made of here.
std::wstring fromLocale(const char* text) {
  // This asks for the code set of the process's current locale, which is the C locale until
  // setlocale is called; glibc reports that one as ANSI_X3.4-1968.
  const char* codeSet = nl_langinfo(CODESET);
  if (std::strcmp(codeSet, "UTF-8") == 0 || std::strcmp(codeSet, "ANSI_X3.4-1968") == 0) return utf::utf8ToWide(text);
  std::mbstate_t state{};
  const char* source = text;
  // A null destination makes this a pure count, without the terminator; -1 means the bytes are
  // invalid in the locale, and they are then read as UTF-8 instead.
  const std::size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
  if (length == static_cast<std::size_t>(-1)) return utf::utf8ToWide(text);
  std::wstring wide(length, L'\0');
  state = std::mbstate_t{};
  source = text;
  // At most length characters are written, so the string's own terminator stays untouched.
  std::mbsrtowcs(wide.data(), &source, length, &state);
  return wide;
}

}  // namespace

void printUsage() {
  std::cout << "CacheBackup - backup/restore utility for Talvo Mailbox Bridge databases" << std::endl
            << std::endl
            << "Backup:                     CacheBackup b <source DB> <backup file>" << std::endl
            << "Restore:                    CacheBackup r <backup file> <target DB>" << std::endl
            << "Backup+Restore:             CacheBackup x <source DB> <target DB> [<backup file>]" << std::endl
            << "Shrink profile's databases: CacheBackup s <MAPI profile name>" << std::endl;
}

bool backupCommand(const std::wstring& database, const std::wstring& backupFile, const std::string& operation) {
  return backup(fileName(database), fileName(backupFile), operation);
}

bool restoreCommand(const std::wstring& backupFile, const std::wstring& database, const std::string& operation) {
  return restore(fileName(backupFile), fileName(database), operation);
}

bool backupRestoreCommand(const std::wstring& source, const std::wstring& target,
                          const std::optional<std::wstring>& backupFile, const std::string& operation) {
  return backupRestore(fileName(source), fileName(target), backupFile, operation);
}

int wmain(const std::vector<std::wstring>& arguments) {
  const std::size_t count = arguments.size();
  if (count < 2) {
    printUsage();
    return kNotRecognised;
  }
  std::wstring command = arguments[1];
  // Just one prefix character goes: "-x" becomes "x", but "//b" becomes "/b" and fails the size
  // check below.
  if (!command.empty() && (command.front() == L'-' || command.front() == L'/')) command.erase(0, 1);
  if (command.size() != 1) {
    printUsage();
    return kNotRecognised;
  }
  // Stays empty for an unknown letter or a wrong count, which keeps a usage error (exit code 1)
  // apart from a command that ran and gave false (2).
  std::optional<bool> done;
  switch (command.front()) {
    case L'b':
    case L'B':
      if (count == 4) done = backupCommand(arguments[2], arguments[3], "Backup");
      break;
    case L'r':
    case L'R':
      if (count == 4) done = restoreCommand(arguments[2], arguments[3], "Restore");
      break;
    case L'x':
    case L'X':
      if (count == 4 || count == 5)
        done = backupRestoreCommand(arguments[2], arguments[3],
                                    count == 5 ? std::optional<std::wstring>(arguments[4]) : std::nullopt,
                                    "Backup/Restore");
      break;
    case L's':
    case L'S':
      if (count == 3) done = shrinkProfile(arguments[2]);
      break;
    default: break;
  }
  if (!done) {
    printUsage();
    return kNotRecognised;
  }
  return *done ? kSucceeded : kFailed;
}

std::vector<std::wstring> wideArguments(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(fromLocale(argv[i]));
  return arguments;
}

}  // namespace CacheBackup
