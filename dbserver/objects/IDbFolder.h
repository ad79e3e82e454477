/*
 * Declares the calls through which a folder is used: reading its tables, creating, copying and
 * deleting folders and messages, and handling search criteria. It holds no state and implements
 * nothing, and opened objects come back through out-pointers.
 */
#pragma once
// IDbFolder: a folder of a store (generic or search folder). Slots 3-18 are
// IDbMapiProps; slot order is binding.

#include "comsupport/IDbMapiProps.h"
#include "platform/mapi/MapiStructs.h"

// The signatures use these types by pointer alone, so declaring them is enough here.
struct IDbMessage;
struct IDbReportSender;
struct IDbTable;

VESK_DEFINE_IID(IID_IDbFolder, 0x08578AC6, 0xBC15, 0x4336, 0x95, 0xB7, 0xA3, 0x12, 0x1A, 0x0F, 0xD3, 0x8A);

// The base ends at slot 18, so getContentsTable is slot 19 and getSearchCriteria slot 34; a method
// inserted between them would shift the later ones for callers already built.
struct IDbFolder : IDbMapiProps {
  static constexpr const IID& iid() noexcept { return IID_IDbFolder; }

  virtual HRESULT getContentsTable(int associated, IDbTable** table) = 0;
  virtual HRESULT getHierarchyTable(int flags, IDbTable** table) = 0;
  virtual HRESULT createFolder(GUID* newId, wchar_t* name, int openIfExists, int searchFolder, IDbFolder** folder) = 0;
  virtual HRESULT createLocalFolder(GUID* newId, wchar_t* name, int openIfExists, IDbFolder** folder) = 0;
  virtual HRESULT copyFolder(GUID folderId, IDbFolder* destination, wchar_t* newName, int copySubfolders, int move) = 0;
  virtual HRESULT deleteFolder(GUID folderId, int deleteSubfolders, int deleteMessages) = 0;
  virtual HRESULT emptyFolder(int deleteAssociated) = 0;
  virtual HRESULT deleteMessages(ULONG count, GUID* ids, int forceSoftDelete, int setSoftDeleteTime) = 0;
  virtual HRESULT createMessage(GUID* id, int associated, ULONG flags, IDbMessage** message) = 0;
  // A moved message keeps its id under the destination, while a copy gets another id, which
  // copyMessage can report and this call can't.
  virtual HRESULT copyMessages(ULONG count, GUID* ids, IDbFolder* destination, int move) = 0;
  virtual HRESULT copyMessage(GUID id, IDbFolder* destination, GUID* newId) = 0;
  virtual HRESULT getMessageStatus(GUID id, ULONG* status) = 0;
  virtual HRESULT setMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus) = 0;
  virtual HRESULT setReadFlags(ULONG count, GUID* ids, ULONG flags, IDbReportSender* sender) = 0;
  virtual HRESULT setSearchCriteria(_SRestrictionEx* restriction, ULONG folderCount, GUID* folders, ULONG flags) = 0;
  virtual HRESULT getSearchCriteria(_SRestrictionEx** restriction, ULONG* folderCount, GUID** folders,
                                    ULONG* flags) = 0;

 protected:
  // Protected, so that a holder of the interface pointer can't delete the object through it.
  ~IDbFolder() = default;
};
