/*
 * Declares the calls that read and change a message's attachments, recipients and sync properties,
 * next to the property calls and saveChanges it inherits. It carries no data of its own.
 */
#pragma once
// IDbMessage: a message, an associated message or an embedded message. Slots 3-18 are
// IDbMapiProps; slot order is binding.

#include "comsupport/IDbMapiProps.h"
#include "platform/mapi/MapiStructs.h"

struct IDbAttach;
struct IDbTable;

VESK_DEFINE_IID(IID_IDbMessage, 0xC2F1FDB4, 0x390A, 0x4E30, 0x96, 0x65, 0x63, 0x41, 0x8F, 0xBF, 0x5E, 0x6F);

// The methods here run from slot 19, getAttachmentTable, to slot 32, scheduleIndexing. A new
// method belongs after the last one, or existing callers would reach the wrong slot.
struct IDbMessage : IDbMapiProps {
  // Static, so it takes no slot in the table.
  static constexpr const IID& iid() noexcept { return IID_IDbMessage; }

  virtual HRESULT getAttachmentTable(IDbTable** table) = 0;
  virtual HRESULT getRecipientTable(IDbTable** table) = 0;
  virtual HRESULT openAttach(ULONG number, ULONG flags, IDbAttach** attach) = 0;
  // id and number may be null.
  virtual HRESULT createAttach(GUID* id, ULONG* number, IDbAttach** attach) = 0;
  virtual HRESULT deleteAttach(ULONG number) = 0;
  virtual HRESULT deleteAllAttachments() = 0;
  virtual HRESULT addOrModifyRecipient(SRow* row) = 0;
  virtual HRESULT modifyRecipients(ULONG flags, SRowSet* rows) = 0;
  virtual HRESULT setSubmitFlags(ULONG flags, ULONG mask) = 0;
  virtual HRESULT setSyncProps(_SPropValueArray* values, SPropProblemArray** problems) = 0;
  virtual HRESULT deleteSyncProps(SPropTagArray* tags, SPropProblemArray** problems) = 0;
  virtual HRESULT consolidateBodies() = 0;
  virtual HRESULT deleteMe() = 0;
  // Always S_OK.
  virtual HRESULT scheduleIndexing(int newObject) = 0;

 protected:
  // Not declared virtual, since a virtual destructor would take up slots.
  ~IDbMessage() = default;
};
