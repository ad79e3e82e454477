#pragma once
// CDbTableSink: the advise sink a live table hands to its strategy, which subscribes it
// at the store's notification source (the notification engine for folder tables, the
// message for attachment and recipient tables). The sink holds no reference on its
// table: the table holds the sink and clears the sink's pointer at its final release,
// under the sink lock, so a running onNotify finishes before the table goes and every
// later one answers S_OK and does nothing.

#include <array>

#include "common/Lock.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "platform/com/ComObject.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class CDbTable;

VESK_DEFINE_IID(IID_CDbTableSink, 0xFC1C7F7F, 0xB8D6, 0x405B, 0xB4, 0xB8, 0x1F, 0x87, 0xCD, 0x0F, 0x0B, 0x18);

class CDbTableSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CDbTableSink, IDbAdviseSink>(),
                      comClassIdentity<CDbTableSink, IDbAdviseSink>(IID_CDbTableSink),
                      comAggregate<CDbTableSink>(IID_IMarshal, &CDbTableSink::marshaler_),
                      comAggregate<CDbTableSink>(IID_IExternalConnection, &CDbTableSink::externalConnection_)};
  }

  // A new sink serving the table.
  static HRESULT create(CDbTable& table, ComPtr<CDbTableSink>& sink) noexcept;

  HRESULT FinalConstruct();
  void FinalRelease();

  // The table's changes, processed under the sink lock; S_OK once the table has gone.
  HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) override;

  // Points the sink at the table, or (null) detaches it: waits for a running OnNotify.
  void setTable(CDbTable* table);

 private:
  CLock sinkLock_;
  CDbTable* table_ = nullptr;  // guarded by sinkLock_; no reference, valid while set
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> externalConnection_;
};
