#pragma once
// The one log of a process. Every log object owns a queue in it (the application
// server's with an empty name, each profile's named after the profile and its service
// number); the log numbers each queue's entries, writes a START banner before a
// queue's first entry, a queue banner whenever the writing switches queues (and after
// a rotation), an END banner when a queue that wrote ends, and a closing banner when
// the log goes. Each message is laid out as a block of prefixed lines:
//
//   <timestamp><tags> <first line>
//   [#<number>] (<queue tag>)<blanks to the same width><second line>
//   <blanks><further lines>
//   <empty line>
//
// Whole messages are written under the log's lock, each in one append to the file, so
// the messages of different log objects never interleave and a writer that ends early
// leaves no part of a line; callers that check the size and rotate before writing
// hold the same (recursive) lock across the three steps.

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/Lock.h"
#include "config/Log/LogSupport.h"

struct LogQueue {
  int messageCounter = 0;
  std::wstring name;
  int serviceNumber = 0;  // 0 when the name is empty
  bool startPending = true;
  bool ended = false;
  int id = 0;
};

struct LogMessage {
  enum Kind { Entry = 0, QueueBanner = 1, StartBanner = 2, EndBanner = 3 };
  int number = 0;
  std::string timestamp;
  std::string tags;
  std::string queueTag;
  boost::shared_ptr<std::wstring> text;
  int kind = Entry;
};

class CommonLog : private boost::noncopyable {
 public:
  explicit CommonLog(std::unique_ptr<ILogSupport> writer);
  virtual ~CommonLog();

  int registerQueue(const std::wstring& name, int serviceNumber);
  // Writes the queue's END banner when it had written; an unknown id does nothing.
  void unregisterQueue(int id);
  // One entry of a queue; an unknown id writes nothing.
  void write(int queueId, const std::string& tags, const boost::shared_ptr<std::wstring>& text);

  std::uint64_t getSize();
  void rotate();
  bool flush();
  // Only before the file is opened; names must be plain file names.
  bool setFileNames(const std::wstring& name, const std::wstring& backupName);
  bool getFileNames(std::wstring& directory, std::wstring& name, std::wstring& backupName);

  // The lock that serialises whole messages.
  const CLock& lock() const noexcept { return lock_; }

 private:
  bool openFile();
  void writeMessage(const LogMessage& message, const LogQueue* queue);
  void layOut(const LogMessage& message);
  LogMessage banner(const LogQueue& queue, int kind) const;
  void endQueue(LogQueue& queue);

  std::atomic<int> nextQueueId_{0};
  CLock lock_;
  std::map<int, boost::shared_ptr<LogQueue>> queues_;
  int lastQueueId_ = 0;
  std::wstring fileName_;
  std::wstring backupFileName_;
  bool opened_ = false;
  bool written_ = false;
  std::unique_ptr<ILogSupport> writer_;
};

// A CommonLog writing with a new CommonLogSupport; false (out unchanged) on failure.
bool createCommonLog(boost::shared_ptr<CommonLog>& out);

// The queue tag of a name: its last four characters in the ANSI code page, or "common".
std::string queueTagOf(const std::wstring& name);
// The text after "(profile created at " in a START banner: the creation time of the
// profile's main database file, or "<unknown>".
std::wstring profileCreationText(const std::wstring& name, int serviceNumber);
