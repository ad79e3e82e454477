/*
 * Turns each log message into one tagged entry in a queue of the shared common log. init has to
 * succeed first: it takes the settings, registers the change counter with the notifier and gets
 * the queue's id, and the destructor gives both registrations back. A message takes the object's
 * lock and then, inside it, the common log's lock; code added here must keep that order. The
 * counter tells logMessage when its copy of the size limit is out of date.
 */
#include "rtfwrapper/SimpleLog.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "comsupport/HResultOf.h"
#include "config/Log/CommonLog.h"
#include "config/Log/LogText.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

HRESULT SimpleLog::create(const std::wstring& profileName, ULONG serviceNumber, IUnknown* settings,
                          const boost::shared_ptr<CommonLog>& commonLog, ULONG reportedNumber, ILog** out) noexcept {
  if (settings == nullptr || out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  return hresultOf([&] {
    // Owns the new object, so a failing init destroys it on the way out and the caller's pointer
    // stays null.
    const ComPtr<SimpleLog> log = ComPtr<SimpleLog>::attach(new SimpleLog);
    const HRESULT hr = log->init(profileName, serviceNumber, settings, commonLog, reportedNumber);
    if (FAILED(hr)) VESK_HERE("SimpleLog::create").raise(hr);
    *out = ComPtr<ILog>(log.get()).detach();
    return S_OK;
  });
}

SimpleLog::~SimpleLog() {
  // The notifier was given the address of a member, so it has to forget it before the object's
  // memory goes.
  if (notifier_) notifier_->unregisterLogger(&changeCounter_);
  if (commonLog_ && logId_ > 0) commonLog_->unregisterQueue(logId_);
}

HRESULT SimpleLog::init(const std::wstring& profileName, ULONG serviceNumber, IUnknown* settings,
                        const boost::shared_ptr<CommonLog>& commonLog, ULONG reportedNumber) noexcept {
  return hresultOf([&] {
    if (settings == nullptr) VESK_HERE("SimpleLog::init").raise(E_INVALIDARG);
    CLockGuard guard(*this);
    HRESULT hr = settings->QueryInterface(IID_ILogManager, settings_.putVoid());
    if (FAILED(hr)) return hr;
    hr = settings_->getLogMaxSize(&sizeLimit_);
    if (FAILED(hr)) return hr;
    // The early returns above leave notifier_ empty and logId_ at 0, so the destructor of a
    // half-initialised sink has nothing to unregister.
    notifier_ = LoggerNotifier::instance();
    notifier_->registerLogger(settings_.get(), &changeCounter_);
    seenCounter_ = changeCounter_.load();
    commonLog_ = commonLog;
    // Without a common log init still succeeds, but logId_ stays 0 and every logMessage then
    // returns E_FAIL.
    if (commonLog_) logId_ = commonLog_->registerQueue(profileName, static_cast<int>(serviceNumber));
    reportedNumber_ = reportedNumber;
    return S_OK;
  });
}

HRESULT SimpleLog::logMessage(int severity, int facility, int threadId, LPCWSTR text) {
  CLockGuard guard(*this);
  return hresultOf([&] {
    if (!commonLog_ || logId_ == 0) VESK_HERE("SimpleLog::logMessage").raise(E_FAIL);
    const int changes = changeCounter_.load();
    // Several changes between two messages cost one read: with 3 seen and the counter at 5, the
    // limit is read once and 5 is remembered.
    if (changes != seenCounter_) {
      settings_->getLogMaxSize(&sizeLimit_);
      seenCounter_ = changes;
    }
    // A null text is logged as an empty message, not refused.
    auto message = boost::make_shared<std::wstring>(text != nullptr ? utf::utf16ToWide(text) : std::wstring());
    const std::string tags =
        logText::threadTag(threadId) + logText::severityFacilityTags(severity, static_cast<unsigned>(facility));
    // The size check, the rotation and the entry as one step against the other queues.
    CLockGuard whole(commonLog_->lock());
    // The size is checked before the entry is added, so the file can pass the limit by one entry:
    // with a limit of 8000000, a file of 7999999 bytes is still appended to, and one of 8000000 is
    // rotated first.
    if (commonLog_->getSize() >= static_cast<std::uint64_t>(sizeLimit_)) commonLog_->rotate();
    commonLog_->write(logId_, tags, message);
    return S_OK;
  });
}

HRESULT SimpleLog::getLogManager(ILogManager** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  CLockGuard guard(*this);
  if (!settings_) return E_FAIL;
  return settings_->QueryInterface(IID_ILogManager, reinterpret_cast<void**>(out));
}

HRESULT SimpleLog::getName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  CLockGuard guard(*this);
  *name = nullptr;
  // name_ is never assigned, so callers get S_OK with a null BSTR, which COM treats as an empty
  // string.
  if (name_.empty()) return S_OK;
  return hresultOf([&] {
    const std::u16string units = utf::wideToUtf16(name_);
    *name = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT SimpleLog::setFileNames(LPCWSTR, LPCWSTR) { return E_NOTIMPL; }

HRESULT SimpleLog::getFileNames(BSTR* directory, BSTR* name, BSTR* backupName) {
  BSTR* const outs[] = {directory, name, backupName};
  for (BSTR* out : outs) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
  }
  CLockGuard guard(*this);
  // The three outputs are already null here, and S_FALSE passes a SUCCEEDED check, so callers must
  // expect null names.
  if (!commonLog_) return S_FALSE;
  return hresultOf([&] {
    std::wstring texts[3];
    commonLog_->getFileNames(texts[0], texts[1], texts[2]);
    for (int i = 0; i < 3; ++i) {
      const std::u16string units = utf::wideToUtf16(texts[i]);
      *outs[i] = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
      if (*outs[i] != nullptr) continue;
      // All or nothing: the strings made so far are freed and the caller owns none. Those not
      // reached yet are null, which SysFreeString accepts.
      for (BSTR* out : outs) {
        SysFreeString(*out);
        *out = nullptr;
      }
      return E_OUTOFMEMORY;
    }
    return S_OK;
  });
}

HRESULT SimpleLog::getFlag(int* flag) {
  if (flag == nullptr) return E_INVALIDARG;
  CLockGuard guard(*this);
  *flag = static_cast<int>(reportedNumber_);
  return S_OK;
}

HRESULT SimpleLog::flush() {
  CLockGuard guard(*this);
  // S_FALSE covers both a missing common log and a flush that did not succeed; SUCCEEDED does not
  // tell it from S_OK.
  return commonLog_ && commonLog_->flush() ? S_OK : S_FALSE;
}
