#pragma once
// SimpleLogManager: the read-only log settings of the RTF conversion server, the size
// limit of the log file ("LogMaxSize", at least 1,000,000) and the facility masks of
// warning, debug and info ("LogWarning", "LogDebug", "LogInfo") under the product key.
// The server never changes its settings: the setters answer E_NOTIMPL.

#include "common/Guid.h"
#include "common/ILog.h"
#include "common/Lock.h"
#include "comsupport/IUnknownImpl.h"

class SimpleLogManager : public IUnknownImpl<ILogManager>, public CLock {
 public:
  // A new settings object, read from the registry, as ILogManager.
  static HRESULT create(ILogManager** out) noexcept;

  SimpleLogManager() = default;

  HRESULT setLogMaxSize(ULONG size) override;
  HRESULT getLogMaxSize(ULONG* size) override;
  HRESULT setLevels(ULONG warning, ULONG debug, ULONG info) override;
  HRESULT getLevels(ULONG* warning, ULONG* debug, ULONG* info) override;
  HRESULT reserved1() override;
  HRESULT reserved2() override;
  HRESULT reload() override;
  HRESULT getId(GUID* id) override;

 private:
  ULONG sizeLimit_ = 0;    // guarded by the object's lock
  ULONG warningMask_ = 0;  // guarded by the object's lock
  ULONG debugMask_ = 0;    // guarded by the object's lock
  ULONG infoMask_ = 0;     // guarded by the object's lock
  const Guid id_ = Guid::create();
};
