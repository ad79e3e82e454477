#pragma once
// CDbSearchFolder: the COM object of a search folder. Its contents are the results of
// its running search (the messages of other folders that match its criteria, kept in
// search_results); it owns only associated messages of its own. It refuses the folder
// hierarchy operations, stores its criteria in PR_NAMED_SEARCH_CRITERIA and restarts or
// stops its running search when they change, and empties itself by deleting the found
// messages where they live.
//
// Its message operations address the messages by id alone (viaSearchFolder). A client
// connection changes a found message only as far as the message's own folder lets it:
// messages of a read-only own folder are left as they are (MAPI_W_PARTIAL_COMPLETION).

#include <boost/shared_ptr.hpp>
#include <vector>

#include "dbserver/objects/CDbFolderClass.h"

class IRunningSearch;
struct SearchCriteria;

class CDbSearchFolder : public CDbFolderClass<CDbSearchFolder, IID_CDbSearchFolder> {
 public:
  // The maker of a generic folder's createFolder with searchFolder set.
  static ComPtr<CDbFolder> makeChild(BasePropsObject& parent);

  static const SPropTagArray* searchContentsColumns();

  CDbSearchFolder() = default;

  int getFolderType() const override { return folderType::search; }
  void finishBind(bool clientOnly) override;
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
                               ULONG* searchState) override;

 private:
  // The ids whose own folder lets this connection change them; skipped tells whether
  // any was left out.
  std::vector<GUID> changeableMessages(ULONG count, const GUID* ids, bool& skipped);
  // Stores the flattened criteria on the folder's current version.
  void storeCriteria(const SearchCriteria& criteria, const char* function);

  boost::shared_ptr<IRunningSearch> runningSearch_;  // set once by finishBind, before the object is handed out
};
