#pragma once
// The logger bound to one ILog: it keeps the effective facility masks of warning,
// debug and info, loaded from the log's settings object, and hands every message as
// one composed text to the log with the calling thread's id.

#include <atomic>
#include <cstdint>

#include "common/ILog.h"
#include "common/ILogger.h"

class StaticLogger : public ILogger {
 public:
  // Binds the log (when given) and loads the masks from its settings.
  explicit StaticLogger(ILog* log = nullptr);
  StaticLogger(const StaticLogger&) = delete;
  StaticLogger& operator=(const StaticLogger&) = delete;

  bool isEnabled(int severity, unsigned facility) override;
  HRESULT logException(int severity, unsigned facility, const char* file, int line, const char* function,
                       const std::wstring& text, const std::exception& error) override;
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function,
              const std::wstring& text, HRESULT hr) override;
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override;
  ComPtr<ILog> getLog() override;
  HRESULT queryLog(ILog** out) override;
  HRESULT flush() override;

  // Binds another log and loads its masks. S_OK when a log is bound afterwards,
  // E_POINTER otherwise.
  HRESULT setLog(ILog* log);
  // Effective masks from the settings' raw ones: info = I, debug = D | I, warning =
  // W | D | I. A failure leaves the masks as they were and is returned.
  HRESULT loadConfiguration();

 protected:
  bool hasLog() const noexcept { return static_cast<bool>(log_); }

 private:
  HRESULT write(int severity, unsigned facility, const std::wstring& text);

  std::atomic<std::uint32_t> warningMask_{0};
  std::atomic<std::uint32_t> debugMask_{0xFFFFFFFF};
  std::atomic<std::uint32_t> infoMask_{0};
  ComPtr<ILog> log_;
};
