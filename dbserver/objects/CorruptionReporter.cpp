// The process-wide record of corrupted profile caches.

#include "dbserver/objects/CorruptionReporter.h"

#include <map>

#include "comsupport/Log/CLog.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "platform/com/Bstr.h"

class CorruptionReporterCreator {
 public:
  static std::shared_ptr<CorruptionReporter> make(std::u16string profileName, bool firstService) {
    return std::make_shared<CorruptionReporter>(CorruptionReporter::Key{}, std::move(profileName), firstService);
  }
};

namespace {

// The reporters by profile name, made at start-up; it marks every corrupt store that
// the boundary handler reports.
class ReporterRegistry {
 public:
  ReporterRegistry() {
    DbUtilities::setCorruptionHook([](const boost::shared_ptr<ILogger>& logger) {
      if (auto reporter = CorruptionReporter::getForProfile(logger)) reporter->markCorrupted();
    });
  }
  ~ReporterRegistry() { DbUtilities::setCorruptionHook({}); }
  ReporterRegistry(const ReporterRegistry&) = delete;
  ReporterRegistry& operator=(const ReporterRegistry&) = delete;

  std::shared_ptr<CorruptionReporter> find(const std::u16string& name, bool firstService) {
    CLockGuard locked(lock_);
    auto& reporter = reporters_[name];
    if (!reporter) reporter = CorruptionReporterCreator::make(name, firstService);
    return reporter;
  }

 private:
  CLock lock_;
  // std::u16string orders by code units as unsigned numbers, shorter first.
  std::map<std::u16string, std::shared_ptr<CorruptionReporter>> reporters_;  // guarded by lock_
};

ReporterRegistry registry;

struct BstrOwner {
  BSTR text = nullptr;
  ~BstrOwner() { SysFreeString(text); }
};

}  // namespace

CorruptionReporter::CorruptionReporter(Key, std::u16string profileName, bool firstService)
    : profileName_(std::move(profileName)), firstService_(firstService) {}

std::shared_ptr<CorruptionReporter> CorruptionReporter::getForProfile(const boost::shared_ptr<ILogger>& logger) {
  if (!logger) return {};
  ComPtr<ILog> log;
  if (FAILED(logger->queryLog(log.put())) || !log) return {};
  BstrOwner name;
  if (FAILED(log->getName(&name.text)) || SysStringLen(name.text) == 0) return {};
  // The service number is the program's own log's, beside ILog; any other log counts as
  // service 0.
  ComPtr<CLog> implementation;
  const ULONG serviceNumber =
      SUCCEEDED(log->QueryInterface(IID_CLog, implementation.putVoid())) ? implementation->serviceNumber() : 0;
  return registry.find(std::u16string(name.text, SysStringLen(name.text)), serviceNumber == 1);
}

void CorruptionReporter::markCorrupted() {
  CLockGuard locked(lock_);
  corrupted_ = true;
}

bool CorruptionReporter::isCorrupted() const {
  CLockGuard locked(lock_);
  return corrupted_;
}
