#pragma once
// CLogManager: the settings of one log as a free-threaded COM object, the size limit
// of the log file and the facility masks of warning, debug and info, kept as DWORD
// values under the product key ("LogMaxSize", "LogWarning", "LogDebug", "LogInfo").
// It holds what the registry said at its creation or last reload; the setters write
// the registry (creating the key when missing). A server object: it aggregates the
// free-threaded marshaler and an external connection of the server-objects kind.

#include <array>

#include "common/Guid.h"
#include "common/ILog.h"
#include "common/Lock.h"
#include "platform/com/ComObject.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class CLogManager : public ComObjectRoot, public ILogManager, public CLock {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CLogManager, ILogManager>(),
                      comAggregate<CLogManager>(IID_IMarshal, &CLogManager::marshaler_),
                      comAggregate<CLogManager>(IID_IExternalConnection, &CLogManager::connection_)};
  }

  // A new settings object, read from the registry, asked for ILogManager.
  static HRESULT create(ILogManager** out) noexcept;

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT setLogMaxSize(ULONG size) override;
  HRESULT getLogMaxSize(ULONG* size) override;
  HRESULT setLevels(ULONG warning, ULONG debug, ULONG info) override;
  HRESULT getLevels(ULONG* warning, ULONG* debug, ULONG* info) override;
  HRESULT reserved1() override;
  HRESULT reserved2() override;
  HRESULT reload() override;
  HRESULT getId(GUID* id) override;

 private:
  HRESULT AS_setLogMaxSize(ULONG size);
  HRESULT AS_getLogMaxSize(ULONG* size);
  HRESULT AS_setLevels(ULONG warning, ULONG debug, ULONG info);
  HRESULT AS_getLevels(ULONG* warning, ULONG* debug, ULONG* info);
  HRESULT AS_reload();
  HRESULT AS_getId(GUID* id);

  void readSettings();

  ULONG sizeLimit_ = 0;
  ULONG warningMask_ = 0;
  ULONG debugMask_ = 0;
  ULONG infoMask_ = 0;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
  const Guid id_ = Guid::create();
};
