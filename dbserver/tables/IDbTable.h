#pragma once
// IDbTable: one table of the backend (a folder's hierarchy, contents or associated
// contents table, a message's attachment or recipient table). Slots 3-4 are IDbObject,
// slots 5-24 the table's own methods; slot order is binding. Every int flag is a
// boolean (non-zero true).

#include "comsupport/IDbMapiProps.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "platform/mapi/MapiProfileInterfaces.h"
#include "platform/mapi/MapiStructs.h"

VESK_DEFINE_IID(IID_IDbTable, 0xD82E8E8B, 0x0B94, 0x44CA, 0x90, 0x8C, 0x4B, 0x3B, 0x38, 0x05, 0x4A, 0x6B);
// The table object's own identity: answered with the implementation object.
VESK_DEFINE_IID(IID_CDbTable, 0x95DA96FD, 0x6201, 0x4DC0, 0x9F, 0xAA, 0x1E, 0x3F, 0x92, 0xDA, 0x56, 0x4B);

struct IDbTable : IDbObject {
  static constexpr const IID& iid() noexcept { return IID_IDbTable; }

  virtual HRESULT getOwnerId(GUID* owner) = 0;
  virtual HRESULT setColumns(SPropTagArray* columns, int batch) = 0;
  virtual HRESULT queryColumns(int all, SPropTagArray** columns) = 0;
  virtual HRESULT getRowCount(ULONG* count) = 0;
  virtual HRESULT seekRow(ULONG origin, LONG rowCount, LONG* rowsSought) = 0;
  virtual HRESULT seekRowApprox(ULONG numerator, ULONG denominator) = 0;
  virtual HRESULT queryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) = 0;
  virtual HRESULT findRow(_SRestrictionEx* restriction, ULONG origin, int forward) = 0;
  virtual HRESULT restrict(_SRestrictionEx* restriction, int batch) = 0;
  virtual HRESULT createBookmark(ULONG* bookmark) = 0;
  virtual HRESULT freeBookmark(ULONG bookmark) = 0;
  virtual HRESULT sortTable(SSortOrderSet* sortOrder, int batch) = 0;
  virtual HRESULT querySortOrder(SSortOrderSet** sortOrder) = 0;
  virtual HRESULT queryRows(LONG rowCount, int advance, SRowSet** rows) = 0;
  virtual HRESULT expandRow(ULONG keySize, BYTE* instanceKey, ULONG rowCount, SRowSet** rows, ULONG* moreRows) = 0;
  virtual HRESULT collapseRow(ULONG keySize, BYTE* instanceKey, ULONG* rowCount) = 0;
  virtual HRESULT getCollapseState(ULONG keySize, BYTE* instanceKey, ULONG* stateSize, BYTE** state) = 0;
  virtual HRESULT setCollapseState(ULONG stateSize, BYTE* state, ULONG* bookmark) = 0;
  virtual HRESULT advise(IDbAdviseSink* sink, int synchronous, ULONGLONG* connection) = 0;
  virtual HRESULT unadvise(ULONGLONG connection) = 0;

 protected:
  ~IDbTable() = default;
};
