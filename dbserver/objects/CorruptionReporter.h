#pragma once
// CorruptionReporter: the record that a profile's cache was found corrupted (an
// operation ended in MAPI_E_CORRUPT_STORE). One per profile for the life of the
// process, made at the profile's first corruption. The process-wide registry exists
// before the program's main code runs and installs itself as the corruption hook of
// the database boundary handler, which marks the reporter of the failing logger's
// profile on the thread that caught the error.

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "common/ILogger.h"
#include "common/Lock.h"

class CorruptionReporter {
  struct Key {};

 public:
  CorruptionReporter(Key, std::u16string profileName, bool firstService);
  CorruptionReporter(const CorruptionReporter&) = delete;
  CorruptionReporter& operator=(const CorruptionReporter&) = delete;

  // The reporter of the profile whose log the logger writes to (named by the log's
  // name, ordered by UTF-16 code units), made on first use; empty when the logger has
  // no log or the log has no name.
  static std::shared_ptr<CorruptionReporter> getForProfile(const boost::shared_ptr<ILogger>& logger);

  // Marks the cache corrupted; it never goes back.
  void markCorrupted();

  const std::u16string& profileName() const noexcept { return profileName_; }
  bool isCorrupted() const;
  // The log of the profile's first caller belonged to message service number 1.
  bool isFirstService() const noexcept { return firstService_; }

 private:
  friend class CorruptionReporterCreator;

  const std::u16string profileName_;
  const bool firstService_;
  CLock lock_;
  bool corrupted_ = false;  // guarded by lock_
};
