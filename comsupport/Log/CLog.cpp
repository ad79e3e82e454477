/*
 * Writes one client's messages to a queue of a CommonLog that other logs may share. Each interface
 * method goes through threadHop to its AS_ counterpart, which does the work. The size limit is
 * cached and read again when the counter registered with LoggerNotifier has moved. For a message
 * the object's own lock is taken first and the common log's second, an order that other code
 * taking both has to keep.
 */
#include "comsupport/Log/CLog.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "comsupport/ExternalConnection.h"
#include "comsupport/HResultOf.h"
#include "comsupport/ThreadHop.h"
#include "config/Log/CommonLog.h"
#include "config/Log/LogText.h"
#include "platform/com/Bstr.h"
#include "platform/files/PathNames.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

// A null text counts as empty, so a message without text is still written and a null file name
// means the default.
std::wstring textOf(LPCWSTR text) { return text != nullptr ? utf::utf16ToWide(text) : std::wstring(); }

// A client's file name stays in the log folder: empty (the default) or a plain name.
bool isAcceptableFileName(const std::wstring& name) { return name.empty() || vesk::files::isPlainName(name); }

}  // namespace

// The local pointer holds the new object until QueryInterface has given the caller a reference of
// its own. If a step fails, that pointer goes out of scope and the half-made object is destroyed,
// which is why the destructor tests what init got to.
HRESULT CLog::create(const std::wstring& name, ULONG serviceNumber, IUnknown* settings,
                     const boost::shared_ptr<CommonLog>& commonLog, int flag, ILog** out) noexcept {
  return hresultOf([&] {
    if (settings == nullptr || out == nullptr) VESK_HERE("CLog::create").raise(E_INVALIDARG);
    ComPtr<ComObject<CLog>> log;
    HRESULT hr = ComObject<CLog>::create(log);
    if (FAILED(hr)) VESK_HERE("CLog::create").raise(hr);
    hr = log->init(name, serviceNumber, settings, commonLog, flag);
    if (FAILED(hr)) VESK_HERE("CLog::create").raise(hr);
    hr = log->QueryInterface(IID_ILog, reinterpret_cast<void**>(out));
    if (FAILED(hr)) VESK_HERE("CLog::create").raise(hr);
    return S_OK;
  });
}

CLog::~CLog() {
  // The notifier holds the address of changeCounter_, so it must let go before the member
  // disappears.
  if (notifier_) notifier_->unregisterLogger(&changeCounter_);
  if (commonLog_ && queueId_ > 0) commonLog_->unregisterQueue(queueId_);
}

HRESULT CLog::FinalConstruct() {
  const HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
  if (FAILED(hr)) return hr;
  // The false picks the other kind of external connection than the data-object kind used for lock
  // bytes.
  return CExternalConnection<false>::create(controllingUnknown(), connection_.put());
}

// The aggregated objects are released here, in reverse order of creation, while the outer object
// is still whole.
void CLog::FinalRelease() {
  connection_.reset();
  marshaler_.reset();
}

HRESULT CLog::init(const std::wstring& name, ULONG serviceNumber, IUnknown* settings,
                   const boost::shared_ptr<CommonLog>& commonLog, int flag) noexcept {
  return hresultOf([&] {
    if (settings == nullptr) VESK_HERE("CLog::init").raise(E_INVALIDARG);
    HRESULT hr = settings->QueryInterface(IID_ILogManager, settings_.putVoid());
    if (FAILED(hr)) VESK_HERE("CLog::init").raise(hr);
    hr = settings_->getLogMaxSize(&sizeLimit_);
    if (FAILED(hr)) VESK_HERE("CLog::init").raise(hr);
    notifier_ = LoggerNotifier::instance();
    notifier_->registerLogger(settings_.get(), &changeCounter_);
    seenCounter_ = changeCounter_.load();
    commonLog_ = commonLog;
    // A null common log is accepted and leaves the object without a queue: messages then fail with
    // E_FAIL, while flush and the file name calls answer S_FALSE. The name given here labels the
    // queue and is not stored in name_.
    if (commonLog_) queueId_ = commonLog_->registerQueue(name, static_cast<int>(serviceNumber));
    serviceNumber_ = serviceNumber;
    flag_ = flag;
    return S_OK;
  });
}

void CLog::setName(const std::wstring& name) {
  CLockGuard guard(*this);
  name_ = name;
}

HRESULT CLog::logMessage(int severity, int facility, int threadId, LPCWSTR text) {
  return threadHop(this, &CLog::AS_logMessage, severity, facility, threadId, text);
}
HRESULT CLog::getLogManager(ILogManager** out) { return threadHop(this, &CLog::AS_getLogManager, out); }
HRESULT CLog::getName(BSTR* name) { return threadHop(this, &CLog::AS_getName, name); }
HRESULT CLog::setFileNames(LPCWSTR name, LPCWSTR backupName) {
  return threadHop(this, &CLog::AS_setFileNames, name, backupName);
}
HRESULT CLog::getFileNames(BSTR* directory, BSTR* name, BSTR* backupName) {
  return threadHop(this, &CLog::AS_getFileNames, directory, name, backupName);
}
HRESULT CLog::getFlag(int* flag) { return threadHop(this, &CLog::AS_getFlag, flag); }
HRESULT CLog::flush() { return threadHop(this, &CLog::AS_flush); }

HRESULT CLog::AS_logMessage(int severity, int facility, int threadId, LPCWSTR text) {
  CLockGuard guard(*this);
  return hresultOf([&] {
    if (!commonLog_ || queueId_ == 0) VESK_HERE("CLog::logMessage").raise(E_FAIL);
    // The counter is read once and that value is remembered. A change that arrives while the limit
    // is being fetched leaves the two unequal, so the next message fetches it again.
    const int changes = changeCounter_.load();
    if (changes != seenCounter_.load()) {
      settings_->getLogMaxSize(&sizeLimit_);
      seenCounter_ = changes;
    }
    // Text and tags are prepared before the shared lock is taken, so other logs wait only for the
    // rotation and the write.
    auto message = boost::make_shared<std::wstring>(textOf(text));
    const std::string tags =
        logText::threadTag(threadId) + logText::severityFacilityTags(severity, static_cast<unsigned>(facility));
    // The size check, the rotation and the entry as one step against the other logs.
    CLockGuard whole(commonLog_->lock());
    // The test looks at the size before this entry: with a limit of 1000, a log of 999 takes the
    // message and may grow past the limit, and one of 1000 is rotated first.
    if (commonLog_->getSize() >= static_cast<std::uint64_t>(sizeLimit_)) commonLog_->rotate();
    commonLog_->write(queueId_, tags, message);
    return S_OK;
  });
}

HRESULT CLog::AS_getLogManager(ILogManager** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!settings_) return E_FAIL;
  return settings_->QueryInterface(IID_ILogManager, reinterpret_cast<void**>(out));
}

HRESULT CLog::AS_getName(BSTR* name) {
  CLockGuard guard(*this);
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  // No name is success with a null BSTR, which by convention equals an empty string.
  if (name_.empty()) return S_OK;
  return hresultOf([&] {
    const std::u16string units = utf::wideToUtf16(name_);
    *name = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CLog::AS_setFileNames(LPCWSTR name, LPCWSTR backupName) {
  return hresultOf([&] {
    const std::wstring file = textOf(name);
    const std::wstring backup = textOf(backupName);
    // Both names are checked before either is applied, so a bad backup name leaves the current
    // names unchanged.
    if (!isAcceptableFileName(file) || !isAcceptableFileName(backup)) return E_INVALIDARG;
    if (!commonLog_) return S_FALSE;
    return commonLog_->setFileNames(file, backup) ? S_OK : S_FALSE;
  });
}

HRESULT CLog::AS_getFileNames(BSTR* directory, BSTR* name, BSTR* backupName) {
  BSTR* const outs[] = {directory, name, backupName};
  // Whatever pointers were given are cleared before the null check, so a caller that frees its
  // results after E_POINTER does not free garbage.
  for (BSTR* out : outs) {
    if (out != nullptr) *out = nullptr;
  }
  if (directory == nullptr || name == nullptr || backupName == nullptr) return E_POINTER;
  return hresultOf([&] {
    std::wstring texts[3];
    // Without a common log the three texts stay empty; the caller then gets empty strings with
    // S_FALSE, not null pointers.
    const bool open = commonLog_ && commonLog_->getFileNames(texts[0], texts[1], texts[2]);
    std::u16string units[3];
    for (int i = 0; i < 3; ++i) units[i] = utf::wideToUtf16(texts[i]);
    bool allocated = true;
    for (int i = 0; i < 3; ++i) {
      *outs[i] = SysAllocStringLen(units[i].data(), static_cast<UINT>(units[i].size()));
      allocated = allocated && *outs[i] != nullptr;
    }
    // The results come as a set: if one allocation failed, the others are freed too. SysFreeString
    // ignores null, so the failed one needs no test.
    if (!allocated) {
      for (BSTR* out : outs) {
        SysFreeString(*out);
        *out = nullptr;
      }
      return E_OUTOFMEMORY;
    }
    return open ? S_OK : S_FALSE;
  });
}

HRESULT CLog::AS_getFlag(int* flag) {
  // A null pointer gives E_INVALIDARG here, where the other getters return E_POINTER.
  if (flag == nullptr) return E_INVALIDARG;
  *flag = flag_;
  return S_OK;
}

// The && binds before the ?, so a missing common log and a flush that reports false both give
// S_FALSE.
HRESULT CLog::AS_flush() { return commonLog_ && commonLog_->flush() ? S_OK : S_FALSE; }
