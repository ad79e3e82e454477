/*
 * Plays the log side when loggers are tested. A RecordingPair creates the settings object first
 * and then the sink, which holds on to it and hands it out through getLogManager; a logger reads
 * its masks that way and sends its text to logMessage. Mutexes guard the masks and the messages,
 * and the counters are atomic, so the notifier's watch thread may reload while a test reads.
 */
#pragma once
// A log sink and settings object for the logger tests: the sink records every message
// it takes; the settings hold masks that the test sets, or reads them from the
// registry at reload, and count their reloads.

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "common/ILog.h"
#include "config/Registry/RegistrySettings.h"
#include "platform/com/ComObject.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class RecordingLogManager : public ComObjectRoot, public ILogManager {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<RecordingLogManager, ILogManager>()}; }

  explicit RecordingLogManager(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  // Lets a test see when the last reference has gone; the counter must outlive the object.
  ~RecordingLogManager() {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  HRESULT setLogMaxSize(ULONG) override { return E_NOTIMPL; }
  HRESULT getLogMaxSize(ULONG* size) override {
    *size = registrySettings::kLogMaxSizeDefault;
    return S_OK;
  }
  HRESULT setLevels(ULONG warning, ULONG debug, ULONG info) override {
    std::lock_guard guard(mutex_);
    masks_ = {warning, debug, info};
    return S_OK;
  }
  HRESULT getLevels(ULONG* warning, ULONG* debug, ULONG* info) override {
    if (failLevels) return E_ACCESSDENIED;
    std::lock_guard guard(mutex_);
    *warning = masks_[0];
    *debug = masks_[1];
    // info may be null, unlike warning and debug, which are written without a check.
    if (info != nullptr) *info = masks_[2];
    return S_OK;
  }
  HRESULT reserved1() override { return E_NOTIMPL; }
  HRESULT reserved2() override { return E_NOTIMPL; }
  // Holds no lock itself, because setLevels takes the mutex, which is not recursive. The count
  // rises before the new masks are stored, and masks that a test had set are replaced by the
  // registry's.
  HRESULT reload() override {
    ++reloads;
    return setLevels(registrySettings::logWarning(), registrySettings::logDebug(), registrySettings::logInfo());
  }
  HRESULT getId(GUID* id) override {
    *id = id_;
    return S_OK;
  }

  std::atomic<int> reloads{0};
  std::atomic<bool> failLevels{false};

 private:
  std::atomic<int>* destroyed_;
  std::mutex mutex_;
  std::array<ULONG, 3> masks_{0, 0, 0};
  // A new id for each object keeps two settings objects in separate entries of the notifier, whose
  // map is keyed by id.
  GUID id_ = Guid::create();
};

class RecordingLog : public ComObjectRoot, public ILog {
 public:
  struct Message {
    int severity;
    int facility;
    int threadId;
    std::wstring text;
  };

  static constexpr auto interfaceMap() { return std::array{comInterface<RecordingLog, ILog>()}; }

  explicit RecordingLog(ILogManager* settings) : settings_(settings) {}

  HRESULT logMessage(int severity, int facility, int threadId, LPCWSTR text) override {
    std::lock_guard guard(mutex_);
    // Converts to an owned string, as the caller's buffer need only last for the call.
    messages_.push_back({severity, facility, threadId, utf::utf16ToWide(text)});
    return S_OK;
  }
  HRESULT getLogManager(ILogManager** out) override {
    return settings_->QueryInterface(IID_ILogManager, reinterpret_cast<void**>(out));
  }
  HRESULT getName(BSTR* name) override {
    *name = nullptr;
    return S_OK;
  }
  HRESULT setFileNames(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT getFileNames(BSTR*, BSTR*, BSTR*) override { return E_NOTIMPL; }
  HRESULT getFlag(int* flag) override {
    *flag = 0;
    return S_OK;
  }
  HRESULT flush() override {
    ++flushes;
    return S_OK;
  }

  // Returns a copy made under the lock, so a test can examine it while other threads still log.
  std::vector<Message> messages() {
    std::lock_guard guard(mutex_);
    return messages_;
  }

  std::atomic<int> flushes{0};

 private:
  ComPtr<ILogManager> settings_;
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// A settings object and a sink on it.
struct RecordingPair {
  ComPtr<ComObject<RecordingLogManager>> settings;
  ComPtr<ComObject<RecordingLog>> log;

  explicit RecordingPair(std::atomic<int>* settingsDestroyed = nullptr) {
    ComObject<RecordingLogManager>::create(settings, settingsDestroyed);
    ComObject<RecordingLog>::create(log, static_cast<ILogManager*>(settings.get()));
  }
};

}  // namespace vesk::testing
