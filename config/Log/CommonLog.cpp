/*
 * Collects the messages of several queues into one log file. registerQueue hands out an id; write
 * finds the queue, numbers the message and passes it to writeMessage, which opens the file when
 * needed and adds a banner when the queue changes, and then to layOut, which formats it for the
 * writer. The queue and file calls take lock_ before they touch the queues or the writer, and the
 * helpers rely on that. A queue's start banner waits for its first message, and without one there
 * is no end banner either.
 */
#include "config/Log/CommonLog.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdio>

#include "common/ILogger.h"
#include "common/SizeCast.h"
#include "common/TextHelpers.h"
#include "config/DataDirs/DataDirectories.h"
#include "config/Log/CommonLogSupport.h"
#include "config/Log/LogFileNames.h"
#include "config/Log/LogText.h"
#include "platform/files/Files.h"
#include "platform/kernel/ThreadId.h"
#include "platform/registry/Notices.h"
#include "platform/system/LocalTime.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace {

// Each kind has three wordings: for no name, for a name, and for a name with a service number. The
// number is padded to four digits here, so service 3 reads No.0003, while its folder name has
// eight digits.
std::wstring bannerText(const LogQueue& queue, int kind) {
  const std::wstring version = toWString(logText::versionText());
  const bool named = !queue.name.empty();
  const bool numbered = named && queue.serviceNumber != 0;
  switch (kind) {
    case LogMessage::QueueBanner:
      if (!named) return L"  *******************  Common log";
      if (!numbered) return (boost::wformat(L"  *******************  \"%s\" profile log") % queue.name).str();
      return (boost::wformat(L"  *******************  \"%s\" profile (service No.%04u) log") % queue.name %
              queue.serviceNumber)
          .str();
    case LogMessage::StartBanner:
      if (!named) return (boost::wformat(L"  ****** START ******  Common log has just started (%s)") % version).str();
      if (!numbered)
        return (boost::wformat(
                    L"  ****** START ******  \"%s\" profile log has just started (%s)(profile created at %s)") %
                queue.name % version % profileCreationText(queue.name, queue.serviceNumber))
            .str();
      return (boost::wformat(L"  ****** START ******  \"%s\" profile (service No.%04u) log has just started "
                             L"(%s)(profile created at %s)") %
              queue.name % queue.serviceNumber % version % profileCreationText(queue.name, queue.serviceNumber))
          .str();
    default:
      if (!named) return L"  ******* END *******  Common log has just finished";
      if (!numbered)
        return (boost::wformat(L"  ******* END *******  \"%s\" profile log has just finished") % queue.name).str();
      return (boost::wformat(L"  ******* END *******  \"%s\" profile (service No.%04u) log has just finished") %
              queue.name % queue.serviceNumber)
          .str();
  }
}

}  // namespace

// Labels a message with the end of its queue's name: "Mailbox" becomes "lbox", and a name of four
// characters or fewer stays whole. A name that cannot be converted to the code page gives an empty
// tag.
std::string queueTagOf(const std::wstring& name) {
  if (name.empty()) return "common";
  const std::wstring last = name.size() > 4 ? name.substr(name.size() - 4) : name;
  return utf16ToCodePage(CP_ACP, utf::wideToUtf16(last)).value_or(std::string());
}

// Takes the creation time of the profile's default database file as that of the profile. The path
// is looked up without create, so asking makes no folder.
std::wstring profileCreationText(const std::wstring& name, int serviceNumber) {
  std::wstring path;
  if (FAILED(getDatabaseFilePath(path, 0, name, static_cast<ULONG>(serviceNumber), L"", false))) return L"<unknown>";
  WIN32_FILE_ATTRIBUTE_DATA data{};
  SYSTEMTIME universal{}, local{};
  // Each call fills the input of the next, so the chain stops at the first failure. The file time
  // is in UTC, and the null zone argument selects the current time zone for the conversion.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      !FileTimeToSystemTime(&data.ftCreationTime, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
    return L"<unknown>";
  // The parts are not padded: 5 March 2021 at 09:05:07 gives "5.3.2021 9:5:7" after the prefix.
  return (boost::wformat(L"(D.M.Y H:M:S) %u.%u.%u %u:%u:%u") % local.wDay % local.wMonth % local.wYear % local.wHour %
          local.wMinute % local.wSecond)
      .str();
}

CommonLog::CommonLog(std::unique_ptr<ILogSupport> writer) : writer_(std::move(writer)) {}

CommonLog::~CommonLog() {
  CLockGuard guard(lock_);
  // An exception leaving a destructor would end the program, so a failure while writing the last
  // lines is stopped here.
  try {
    for (auto& [id, queue] : queues_) endQueue(*queue);
    // A log that got no message gets no closing line. The line belongs to no queue, so it goes
    // straight to layOut and no queue banner is put before it.
    if (written_ && writer_) {
      LogMessage closing;
      closing.timestamp = logText::timestamp();
      closing.text = boost::shared_ptr<std::wstring>(new std::wstring(L"  ***** CLOSING *****  Closing Log"));
      closing.kind = LogMessage::EndBanner;
      layOut(closing);
    }
  } catch (const std::exception&) {
    // Nothing more can be written; the file is still closed below.
  }
  if (writer_) writer_->close();
}

int CommonLog::registerQueue(const std::wstring& name, int serviceNumber) {
  const int id = ++nextQueueId_;
  boost::shared_ptr<LogQueue> queue(new LogQueue);
  queue->name = name;
  // The number has a meaning only below a profile, so an unnamed queue gets 0 whatever was passed.
  queue->serviceNumber = name.empty() ? 0 : serviceNumber;
  queue->id = id;
  CLockGuard guard(lock_);
  queues_[id] = queue;
  return id;
}

void CommonLog::unregisterQueue(int id) {
  CLockGuard guard(lock_);
  const auto found = queues_.find(id);
  if (found == queues_.end()) return;
  // This copy of the pointer keeps the queue alive after the erase, as endQueue still needs it for
  // the banner.
  const boost::shared_ptr<LogQueue> queue = found->second;
  queues_.erase(found);
  endQueue(*queue);
}

// Writes the end banner at most once, and only for a queue whose start banner is no longer
// pending. The caller holds lock_.
void CommonLog::endQueue(LogQueue& queue) {
  if (queue.ended) return;
  queue.ended = true;
  if (!queue.startPending) writeMessage(banner(queue, LogMessage::EndBanner), &queue);
}

LogMessage CommonLog::banner(const LogQueue& queue, int kind) const {
  LogMessage message;
  // layOut prints the number and tag for entries only, so those of a banner do not reach the file.
  message.number = kind == LogMessage::EndBanner ? 0 : 1;
  message.timestamp = logText::timestamp();
  message.queueTag = queueTagOf(queue.name);
  message.text = boost::shared_ptr<std::wstring>(new std::wstring(bannerText(queue, kind)));
  message.kind = kind;
  return message;
}

void CommonLog::write(int queueId, const std::string& tags, const boost::shared_ptr<std::wstring>& text) {
  CLockGuard guard(lock_);
  const auto found = queues_.find(queueId);
  // A message for an id that is unknown or already unregistered is dropped.
  if (found == queues_.end()) return;
  LogQueue& queue = *found->second;
  LogMessage message;
  message.timestamp = logText::timestamp();
  message.tags = tags;
  message.text = text;
  message.kind = LogMessage::Entry;
  bool started = false;
  LogMessage start;
  if (queue.startPending) {
    // The banner is built before the flag is cleared, so if building it throws, the next write
    // tries again.
    start = banner(queue, LogMessage::StartBanner);
    queue.startPending = false;
    started = true;
  }
  message.number = ++queue.messageCounter;
  message.queueTag = queueTagOf(queue.name);
  // The start banner goes first and makes this queue the last one written, so the entry after it
  // gets no queue banner.
  if (started) writeMessage(start, &queue);
  writeMessage(message, &queue);
}

// Only a success is remembered, so a failed open is tried again at the next call.
bool CommonLog::openFile() {
  if (!opened_ && writer_) opened_ = writer_->open(fileName_, backupFileName_);
  return opened_;
}

void CommonLog::writeMessage(const LogMessage& message, const LogQueue* queue) {
  if (!writer_) return;
  openFile();
  written_ = true;
  const int id = queue != nullptr ? queue->id : 0;
  // An entry names its queue when another queue wrote last: after queue 1, an entry of the already
  // started queue 2 gets a banner and the one after it does not. Start and end banners carry the
  // name themselves, so they only update the id.
  if (id != lastQueueId_) {
    if (message.kind == LogMessage::Entry && queue != nullptr) layOut(banner(*queue, LogMessage::QueueBanner));
    lastQueueId_ = id;
  }
  layOut(message);
}

void CommonLog::layOut(const LogMessage& message) {
  const std::string first = message.timestamp + message.tags + " ";
  std::string second;
  if (message.kind == LogMessage::Entry)
    second = "[#" + std::to_string(message.number) + "] (" + message.queueTag + ")";
  // The label is padded to the width of the first prefix so that the text lines up. With a prefix
  // of 30 bytes, "[#12] (common)" has 14 and gets 16 spaces.
  if (second.size() < first.size()) second.append(first.size() - second.size(), ' ');
  const std::string later(first.size(), ' ');

  // Escaping works on a copy, because the caller shares the string. A null text is laid out like
  // an empty one.
  std::wstring text = message.text ? *message.text : std::wstring();
  logText::escapeControlCharacters(text);
  const std::string bytes = utf::wideToUtf8(text);

  // The whole message goes to the file in one append, so that a writer that ends
  // in the middle of it (killed, say) leaves no torn line for the next to continue.
  std::string block;
  // Sized for two prefixes and the line ends; a message with more lines makes the string grow.
  block.reserve(bytes.size() + 2 * first.size() + 8);
  std::size_t start = 0;
  for (int line = 0;; ++line) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    block += line == 0 ? first : line == 1 ? second : later;
    block.append(bytes, start, end - start);
    block += "\r\n";
    // Skips a whole run of line breaks, so empty lines inside a message vanish: "a\r\n\r\nb" gives
    // the two lines "a" and "b". A break at the end adds no line.
    start = bytes.find_first_not_of("\r\n", end);
    if (start == std::string::npos) break;
  }
  // An empty line separates this message from the next.
  block += "\r\n";
  writer_->write(block.data(), size_cast<int>(block.size()));
}

std::uint64_t CommonLog::getSize() {
  CLockGuard guard(lock_);
  if (!writer_) return 0;
  // Once this open succeeds, setFileNames refuses further changes, so asking for the size can fix
  // the names.
  openFile();
  return writer_->size();
}

void CommonLog::rotate() {
  CLockGuard guard(lock_);
  if (writer_) writer_->rotateLog();
  // Forgets which queue wrote last, so that the next entry names its queue again after the
  // rotation.
  lastQueueId_ = 0;
}

bool CommonLog::flush() {
  CLockGuard guard(lock_);
  // opened_ becomes true only through a successful open by writer_, so the pointer is set whenever
  // it is used here.
  return opened_ && writer_->flush();
}

bool CommonLog::setFileNames(const std::wstring& name, const std::wstring& backupName) {
  CLockGuard guard(lock_);
  if (opened_) return false;
  std::wstring directory;
  // A failed lookup hands the check an empty directory instead of refusing at once. The names are
  // stored together after the check, so a refused pair changes neither.
  if (FAILED(getLocalDataRoot(directory, false))) directory.clear();
  if (!logFileNames::acceptable(directory, name, backupName)) return false;
  fileName_ = name;
  backupFileName_ = backupName;
  return true;
}

bool CommonLog::getFileNames(std::wstring& directory, std::wstring& name, std::wstring& backupName) {
  CLockGuard guard(lock_);
  if (!writer_) return false;
  openFile();
  return writer_->getFileNames(directory, name, backupName);
}

namespace {

// The registry's notices (a damaged journal set aside) go into the common log while it
// lives, as errors of the configuration facility, and to standard error after it.
void routeRegistryNotices(const boost::shared_ptr<CommonLog>& log) {
  // The sink stays installed after this function returns and may outlast the log. A shared pointer
  // in it would keep the log alive, and the end banners written by the destructor would not
  // appear.
  const boost::weak_ptr<CommonLog> target = log;
  const int queue = log->registerQueue(L"", 0);
  registry::setNoticeSink([target, queue](const std::wstring& text) {
    // The locked pointer keeps the log alive until the write has returned.
    if (const boost::shared_ptr<CommonLog> live = target.lock()) {
      live->write(queue,
                  logText::threadTag(static_cast<int>(GetCurrentThreadId())) +
                      logText::severityFacilityTags(logSeverity::error, logFacility::besConfig),
                  boost::make_shared<std::wstring>(text));
      return;
    }
    const std::string line = utf::wideToUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

}  // namespace

bool createCommonLog(boost::shared_ptr<CommonLog>& out) {
  try {
    out.reset(new CommonLog(std::make_unique<CommonLogSupport>()));
    // Routing takes a weak pointer from out, so the log must already be owned by it.
    routeRegistryNotices(out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
