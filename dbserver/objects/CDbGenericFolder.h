#pragma once
// CDbGenericFolder: the COM object a client holds for a normal (non-search) folder. Over
// the folder base it serves the hierarchy table, creates subfolders (opening one of the
// same name when asked), copies, moves and deletes subfolders, empties itself, and binds
// to the root folder of a store. The search-criteria operations are refused.
//
// Made by create (on a connection or below a parent folder), then bound exactly once:
// to a loaded row, by name, by creating its row, or to the root folder of a store.

#include "dbserver/objects/CDbFolderClass.h"

class CDbGenericFolder : public CDbFolderClass<CDbGenericFolder, IID_CDbGenericFolder> {
 public:
  // The maker of a store's root folder: create and bindToRootFolder.
  static ComPtr<IDbFolder> makeRootFolder(IAppConnection* connection, const Guid& storeId, std::uint32_t storeBase,
                                          bool readOnly);

  // The default column sets.
  static const SPropTagArray* hierarchyColumns();
  static const SPropTagArray* contentsColumns();
  static const SPropTagArray* associatedContentsColumns();

  CDbGenericFolder() = default;

  // Binds a fresh object to the store's one root folder.
  HRESULT bindToRootFolder(const Guid& storeId, std::uint32_t storeBase) noexcept;
  // Creates or opens a subfolder: S_OK, VESK_W_EXISTS for an opened one, or the failure.
  HRESULT doCreateFolder(GUID* newId, wchar_t* name, int openIfExists, int searchFolder, int local, IDbFolder** folder);

  int getFolderType() const override { return folderType::generic; }
  void finishBind(bool) override {}
  CDbTableStrategyPtr createContentsStrategy(bool associated) override;
  const SPropTagArray* getDefaultContentsColumns(bool associated) const override;

 protected:
  HRESULT AS_getContentsTable(int associated, IDbTable** table) override;
  HRESULT AS_getHierarchyTable(int flags, IDbTable** table) override;
  HRESULT AS_createFolder(GUID* newId, wchar_t* name, int openIfExists, int searchFolder, IDbFolder** folder) override;
  HRESULT AS_createLocalFolder(GUID* newId, wchar_t* name, int openIfExists, IDbFolder** folder) override;
  HRESULT AS_copyFolder(GUID folderId, IDbFolder* destination, wchar_t* newName, int copySubfolders, int move) override;
  HRESULT AS_deleteFolder(GUID folderId, int deleteSubfolders, int deleteMessages) override;
  HRESULT AS_emptyFolder(int deleteAssociated) override;
  HRESULT AS_deleteMessages(ULONG count, GUID* ids, int forceSoftDelete, int setSoftDeleteTime) override;
  HRESULT AS_createMessage(GUID* id, int associated, ULONG flags, IDbMessage** message) override;
  HRESULT AS_copyMessages(ULONG count, GUID* ids, IDbFolder* destination, int move) override;
  HRESULT AS_copyMessage(GUID id, IDbFolder* destination, GUID* newId) override;
  HRESULT AS_getMessageStatus(GUID id, ULONG* status) override;
  HRESULT AS_setMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus) override;
  HRESULT AS_setReadFlags(ULONG count, GUID* ids, ULONG flags, IDbReportSender* sender) override;
  HRESULT AS_setSearchCriteria(_SRestrictionEx* restriction, ULONG folderCount, GUID* folders, ULONG flags) override;
  HRESULT AS_getSearchCriteria(_SRestrictionEx** restriction, ULONG* folderCount, GUID** folders,
                               ULONG* flags) override;
};
