#pragma once
// The log file of a process: "debug.log" with the backup "debug.1.log" (unless other
// names are given before the first open) in the local data root, created 0600, opened
// for appending with reads shared, so that one writer of any process holds it at a
// time. The size is taken from the file once it is held, and kept while it is held:
// the size check, the rotation and the writes of the holder agree. A new or empty
// file starts with the UTF-8 byte-order mark and the header block. While another writer holds the file, the first open
// waits for it up to 10 seconds (20 attempts, 500 ms apart); once an open has failed, later opens try once and do not
// wait, so that a log that cannot be had does not hold up every message, until an open succeeds again.
//
// Names a client gives are refused unless rotation can use them (LogFileNames.h); a
// rotation does not replace a backup that is not a former log file. When a rotation can
// neither rename the file nor open it again, what is written is kept in memory (up to
// 1 MB) and written once the file opens again, at the next write or rotation.

#include <cstdint>
#include <string>

#include "config/Log/LogSupport.h"
#include "platform/kernel/Handle.h"

class CommonLogSupport : public ILogSupport {
 public:
  CommonLogSupport() = default;
  ~CommonLogSupport() override;

  bool open(const std::wstring& name, const std::wstring& backupName) override;
  bool write(const char* data, int length) override;
  bool rotateLog() override;
  bool close() override;
  std::uint64_t size() override;
  bool getFileNames(std::wstring& directory, std::wstring& name, std::wstring& backupName) override;
  bool flush() override;

  bool initLogFile(const std::string& reason);
  void openFile(const std::wstring& path);
  // Ends a line that a killed writer cut short at the end of the file.
  void endCutLine(const std::wstring& path);

 private:
  static constexpr std::size_t kMaxKept = 1 << 20;

  // Opens the old file again after a failed rotation; until that succeeds, writes are kept.
  void reopenAfterRotation();
  // Writes what was kept while the file was closed, and keeps no more.
  void writeKept();

  UniqueHandle file_;
  bool open_ = false;
  std::wstring directory_;
  std::wstring fileName_;
  std::wstring backupFileName_;
  std::uint64_t size_ = 0;
  bool waitForWriters_ = true;
  bool keepWhileClosed_ = false;  // a rotation left the file closed: writes are kept
  std::string kept_;              // what was written meanwhile
};
