/*
 * Creates the advise sink with its marshaler and external connection, and forwards notifications
 * to the table for as long as it is attached to one.
 */
#include "dbserver/tables/CDbTableSink.h"

#include "comsupport/ExternalConnection.h"
#include "dbserver/tables/CDbTable.h"

HRESULT CDbTableSink::create(CDbTable& table, ComPtr<CDbTableSink>& sink) noexcept {
  void* raw = nullptr;
  // The table holds the module lock for both; a sink kept by its source after the table
  // has gone does nothing.
  const HRESULT hr = ComObjectNoLock<CDbTableSink>::createInstance(IID_CDbTableSink, &raw);
  if (FAILED(hr)) return hr;
  // Takes over the reference that createInstance returned without adding another, so the caller's
  // pointer is the only owner.
  sink = ComPtr<CDbTableSink>::attach(static_cast<CDbTableSink*>(raw));
  sink->setTable(&table);
  return S_OK;
}

HRESULT CDbTableSink::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
  if (FAILED(hr)) return hr;
  return CExternalConnection<true>::create(controllingUnknown(), externalConnection_.put());
}

void CDbTableSink::FinalRelease() {
  externalConnection_.reset();
  marshaler_.reset();
}

HRESULT CDbTableSink::OnNotify(_NOTIFICATION_ARRAY* notifications) {
  const CLockGuard guard(sinkLock_);
  if (table_ == nullptr) return S_OK;
  // The lock stays held for the whole call, so a setTable on another thread cannot return while
  // the table is still working.
  return table_->handleNotification(notifications);
}

void CDbTableSink::setTable(CDbTable* table) {
  const CLockGuard guard(sinkLock_);
  table_ = table;
}
