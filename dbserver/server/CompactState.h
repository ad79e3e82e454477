#pragma once
// CAppServer::CompactState: one running compaction of a profile's store databases,
// shared by the application server and every running compactNextStore. Files are taken
// one at a time in store-list order; the progress, the expected number of engine output
// lines of a phase and the cancel request are atomic; the status text is guarded by the
// server's compaction text mutex.
//
// The temporary files of a store database F are F + ".fbk" (the backup) and
// F + ".compact" (the restored copy).

#include <atomic>
#include <string>
#include <vector>

#include "common/ZMutex.h"
#include "dbserver/server/CAppServer.h"
#include "platform/wintypes.h"

namespace SqlClient {
class IService;
}

struct CAppServer::CompactState {
  static constexpr int kInitialExpectedLines = 500;

  CompactState(std::wstring profileName, ULONG serviceNumber);

  // Set before the state is installed, read-only afterwards.
  const std::wstring profileName;
  const ULONG serviceNumber;
  std::vector<std::wstring> files;

  ULONG next = 0;  // guarded by the server's compactionMutex_
  std::atomic<int> progress{0};
  std::atomic<int> expectedLines{kInitialExpectedLines};
  std::atomic<int> cancel{0};
  std::wstring statusText;  // guarded by the server's compactionTextMutex_

  bool cancelled() const noexcept { return cancel.load() != 0; }

  // The status text, under the text mutex.
  void setStatus(talvo::tiny::ZMutex& textMutex, std::wstring text);
  std::wstring status(talvo::tiny::ZMutex& textMutex) const;

  // Follows the running task's verbose output until it ends or a cancel is seen: the
  // n-th line sets the progress to min(cap, base + n * span / expected lines) and the
  // status text to the phase's text, "\n " and the line. The number of lines read.
  int followOutput(SqlClient::IService& service, talvo::tiny::ZMutex& textMutex, const std::wstring& phaseText,
                   int base, int span, int cap);
};

namespace compactFiles {

std::wstring backupOf(const std::wstring& file);
std::wstring restoredOf(const std::wstring& file);
// Deletes both temporary files of the database file, when there.
void removeTemporaries(const std::wstring& file);

}  // namespace compactFiles
