/*
 * Builds a profile's log and a logger on top of it, then hands the log out through COM. The
 * constructor raises on the first failing step, so a constructed object has a usable log_ and
 * getLog() needs no check for it.
 */
#include "dbserver/db/ProfileLog.h"

#include "common/ErrorLocation.h"
#include "comsupport/Log/CLog.h"
#include "comsupport/Log/CLogManager.h"
#include "config/Log/Logger.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

void check(HRESULT hr, int line) {
  if (FAILED(hr)) ErrorLocation{__FILE__, line, "ProfileLog::ProfileLog"}.raise(hr, L"ProfileLog::ProfileLog");
}

}  // namespace

ProfileLog::ProfileLog(const _ServerConfiguration* configuration, const std::wstring& profileName,
                       const boost::shared_ptr<CommonLog>& commonLog) {
  if (configuration == nullptr) VESK_HERE("ProfileLog::ProfileLog").raise(E_INVALIDARG);
  ComPtr<ILogManager> settings;
  check(CLogManager::create(settings.put()), __LINE__);
  ComPtr<ILog> created;
  // 1 for profile type 0, and 0 for the others.
  const int flag = configuration->profileType == 0 ? 1 : 0;
  check(CLog::create(profileName, static_cast<ULONG>(configuration->serviceNumber), settings.get(), commonLog, flag,
                     created.put()),
        __LINE__);
  // The name is set through the concrete class, reached by its own interface identifier.
  ComPtr<CLog> implementation;
  check(created->QueryInterface(IID_CLog, implementation.putVoid()), __LINE__);
  implementation->setName(configuration->profileName != nullptr ? utf::utf16ToWide(configuration->profileName)
                                                                : std::wstring());
  check(created->QueryInterface(IID_ILog, log_.putVoid()), __LINE__);
  check(createLogger(logger_, log_), __LINE__);
}

ProfileLog::~ProfileLog() = default;

HRESULT ProfileLog::getLog(ILog** out) const {
  if (out == nullptr) return E_POINTER;
  // By COM rules the caller receives its own reference and must release it.
  return log_->QueryInterface(IID_ILog, reinterpret_cast<void**>(out));
}
