#pragma once
// CDefaultLogProxy: the process's shared log as an ILog of an outer object (the
// application server aggregates one). Every ILog call goes to the shared log, which it
// takes from GlobalObject when it is made and gives back when it goes. It aggregates a
// free-threaded marshaler and a server-object external connection of its own.

#include <array>

#include "common/ILog.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class CDefaultLogProxy : public ComObjectRoot, public ILog {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Required;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CDefaultLogProxy, ILog>(),
                      comAggregate<CDefaultLogProxy>(IID_IMarshal, &CDefaultLogProxy::marshaler_),
                      comAggregate<CDefaultLogProxy>(IID_IExternalConnection, &CDefaultLogProxy::externalConnection_)};
  }

  // A new proxy aggregated into `outer`; its inner IUnknown goes to `inner`.
  static HRESULT create(IUnknown* outer, ComPtr<IUnknown>& inner) noexcept;

  CDefaultLogProxy() = default;
  // E_UNEXPECTED when the process has no GlobalObject; the shared log's failure.
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT logMessage(int severity, int facility, int threadId, LPCWSTR text) override;
  HRESULT getLogManager(ILogManager** out) override;
  HRESULT getName(BSTR* name) override;
  HRESULT setFileNames(LPCWSTR name, LPCWSTR backupName) override;
  HRESULT getFileNames(BSTR* directory, BSTR* name, BSTR* backupName) override;
  HRESULT getFlag(int* flag) override;
  HRESULT flush() override;

 private:
  // Set by FinalConstruct, given back by FinalRelease.
  ILog* log_ = nullptr;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> externalConnection_;
};
