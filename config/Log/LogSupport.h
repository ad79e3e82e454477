#pragma once
// The file writer behind a CommonLog: it owns the log file, its header and its rotation.

#include <cstdint>
#include <string>

class ILogSupport {
 public:
  // Opens (creating when missing) the file for appending; empty names take the defaults.
  virtual bool open(const std::wstring& name, const std::wstring& backupName) = 0;
  // length -1: up to the terminating zero.
  virtual bool write(const char* data, int length) = 0;
  // Renames the file to its backup name (replacing the previous backup) and starts a new one.
  virtual bool rotateLog() = 0;
  virtual bool close() = 0;
  // The file's size when it was opened plus every byte written since.
  virtual std::uint64_t size() = 0;
  // The folder (with its trailing separator), the name, and the backup name when that
  // file exists; whether the file is open.
  virtual bool getFileNames(std::wstring& directory, std::wstring& name, std::wstring& backupName) = 0;
  virtual bool flush() = 0;
  virtual ~ILogSupport() = default;
};
