/*
 * Turns the engine's output lines into a progress number and a status text that other threads can
 * read during a compaction, and names and deletes its temporary files.
 */
#include "dbserver/server/CompactState.h"

#include <algorithm>
#include <mutex>

#include "platform/files/FileOperations.h"
#include "platform/text/Utf.h"
#include "sqlclient/IService.h"

CAppServer::CompactState::CompactState(std::wstring profile, ULONG service)
    : profileName(std::move(profile)), serviceNumber(service) {}

void CAppServer::CompactState::setStatus(talvo::tiny::ZMutex& textMutex, std::wstring text) {
  const std::lock_guard guard(textMutex);
  statusText = std::move(text);
}

// The copy is made while the guard is held, so the caller may use it without the lock.
std::wstring CAppServer::CompactState::status(talvo::tiny::ZMutex& textMutex) const {
  const std::lock_guard guard(textMutex);
  return statusText;
}

int CAppServer::CompactState::followOutput(SqlClient::IService& service, talvo::tiny::ZMutex& textMutex,
                                           const std::wstring& phaseText, int base, int span, int cap) {
  const int expected = expectedLines.load();
  int lines = 0;
  // A cancel is noticed between two lines, not inside WaitLine.
  while (!cancelled()) {
    const char* line = service.WaitLine();
    if (line == nullptr) break;
    ++lines;
    const long long step = expected >= 1 ? static_cast<long long>(lines) * span / expected : 0;
    progress = static_cast<int>(std::min<long long>(cap, base + step));
    setStatus(textMutex, phaseText + L"\n " + utf::utf8ToWide(line));
  }
  return lines;
}

namespace compactFiles {

std::wstring backupOf(const std::wstring& file) { return file + L".fbk"; }
std::wstring restoredOf(const std::wstring& file) { return file + L".compact"; }

void removeTemporaries(const std::wstring& file) {
  vesk::files::deleteFile(backupOf(file));
  vesk::files::deleteFile(restoredOf(file));
}

}  // namespace compactFiles
