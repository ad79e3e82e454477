#pragma once
// CDbFolder: the common base of the two folder COM objects (CDbGenericFolder and the
// search folder). It holds the object lock, the folder's FolderPropsObject, the
// marshaler and the external connection, serves IDbObject and IDbMapiProps by the
// common rule, and carries the message operations that both classes share: contents
// tables, creating messages, reading and changing a message's status, deleting, copying
// and moving messages and setting read flags with read reports. It also creates a
// subfolder row and binds a folder object to a row, by id or by name.
//
// A search folder calls the message operations with viaSearchFolder set: its messages
// live in other folders, so the procedures get no folder id and find a message by its
// id alone.
//
// The operations over a list of messages commit after each message (a retaining
// commit); a retried failure resumes at the message that failed, and a message's events
// join the list only once its own commit went through, so nothing is announced twice.
//
// Every method of IDbFolder is a thread-hop entry point running the class's
// implementation of the same name with the prefix AS_, under the object lock.

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ErrorLocation.h"
#include "dbserver/objects/CDbMapiPropsImpl.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/ObjectMakers.h"
#include "dbserver/tables/CDbTableStrategy.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class DbTransaction;
class FolderPropsObject;
struct IDbMessage;

// The class identities: any folder, the generic folder, the search folder.
VESK_DEFINE_IID(IID_CDbFolder, 0xC8C8DCB6, 0xEA25, 0x4E1C, 0x8E, 0x6B, 0x91, 0x5D, 0x02, 0xB8, 0xBD, 0xF3);
VESK_DEFINE_IID(IID_CDbGenericFolder, 0x93AB322A, 0x7AF9, 0x4ADD, 0x90, 0xD6, 0x62, 0xB0, 0x37, 0x5E, 0xF3, 0xF7);
VESK_DEFINE_IID(IID_CDbSearchFolder, 0xB80917D4, 0xD8CA, 0x4016, 0x9A, 0x62, 0xD6, 0xDC, 0xCE, 0x1E, 0x1D, 0x14);

// The client's sender of read reports: notRead false for a read report, true for a
// non-read report.
struct IDbReportSender : IUnknown {
  virtual HRESULT sendReport(IDbMessage* message, BOOL notRead) = 0;

 protected:
  ~IDbReportSender() = default;
};

// The folder types.
namespace folderType {
inline constexpr int generic = 1;
inline constexpr int search = 2;
}  // namespace folderType

// What the message class needs to make a new message in a folder: it creates the
// message object below the folder's property object, asks for the created-object event
// of its first save when createEvent is set, creates its row and answers the result of
// that creation with the object.
struct NewMessageRequest {
  BasePropsObject& folder;
  int typeCode;  // 2 message, 3 associated message
  bool createEvent;
  Guid id;
  Guid folderId;
  std::uint32_t storeBase;
  std::uint32_t access;
  bool useCreationTransaction;
};
using NewMessageMaker = std::function<HRESULT(const NewMessageRequest& request, ComPtr<IUnknown>& message)>;

class CDbFolder;
// A new search-folder object below the parent property object, not yet bound.
using SearchFolderChildMaker = std::function<ComPtr<CDbFolder>(BasePropsObject& parent)>;

class CDbFolder : public CDbMapiPropsImpl<IDbFolder> {
 public:
  // ---- Creation of a folder object of the class (bound later)
  // On the connection and store: E_INVALIDARG for a null connection or a type code other
  // than 1, E_POINTER for a null out. Failures raise.
  template <class Class>
  static void doCreate(IAppConnection* connection, const Guid& storeId, bool readOnly, ComPtr<Class>* out,
                       int typeCode);
  // Below a parent property object (its connection, store and read-only state).
  template <class Class>
  static void doCreate(BasePropsObject& parent, ComPtr<Class>* out, int typeCode);
  // A folder of the class made for a row of the opening path and bound to it.
  template <class Class>
  static ComPtr<IDbMapiProps> doMakeFromRow(const ObjectMakeRequest& request);
  // The folder behind an interface of a folder object; null for another object.
  static ComPtr<CDbFolder> implementation(IUnknown* object);

  // The makers of the classes that come later; each answers the one it replaces.
  static NewMessageMaker installNewMessageMaker(NewMessageMaker maker);
  static SearchFolderChildMaker installSearchFolderChildMaker(SearchFolderChildMaker maker);
  static SearchFolderChildMaker getSearchFolderChildMaker();

  // ---- Class-supplied operations
  virtual int getFolderType() const = 0;
  virtual void finishBind(bool clientOnly) = 0;
  virtual CDbTableStrategyPtr createContentsStrategy(bool associated) = 0;
  virtual const SPropTagArray* getDefaultContentsColumns(bool associated) const = 0;

  // ---- Binding (exactly one, before the object is handed out)
  // Creates the subfolder row below the parent under the group's creation lock and
  // binds the object to it; never raises.
  HRESULT createInDatabase(BasePropsObject& parent, const Guid& newId, const std::wstring& name,
                           bool syncNever) noexcept;
  // Binds to a loaded row; failures raise.
  void bindToDatabase(const ObjectLoadInfo& row, DbTransaction& transaction);
  // Binds to the subfolder of that name: false when there is none, MAPI_E_COLLISION
  // raised when it has the other folder type.
  bool bindToDatabaseByName(const Guid& parentId, const std::wstring& name, int type);
  // The ids of the folder's non-associated messages, in row order.
  std::vector<Guid> listContentsIds(DbTransaction& transaction);

  FolderPropsObject& folderProps() const;

  // ---- IDbFolder entry points (slots 19-34)
  HRESULT getContentsTable(int associated, IDbTable** table) override;
  HRESULT getHierarchyTable(int flags, IDbTable** table) override;
  HRESULT createFolder(GUID* newId, wchar_t* name, int openIfExists, int searchFolder, IDbFolder** folder) override;
  HRESULT createLocalFolder(GUID* newId, wchar_t* name, int openIfExists, IDbFolder** folder) override;
  HRESULT copyFolder(GUID folderId, IDbFolder* destination, wchar_t* newName, int copySubfolders, int move) override;
  HRESULT deleteFolder(GUID folderId, int deleteSubfolders, int deleteMessages) override;
  HRESULT emptyFolder(int deleteAssociated) override;
  HRESULT deleteMessages(ULONG count, GUID* ids, int forceSoftDelete, int setSoftDeleteTime) override;
  HRESULT createMessage(GUID* id, int associated, ULONG flags, IDbMessage** message) override;
  HRESULT copyMessages(ULONG count, GUID* ids, IDbFolder* destination, int move) override;
  HRESULT copyMessage(GUID id, IDbFolder* destination, GUID* newId) override;
  HRESULT getMessageStatus(GUID id, ULONG* status) override;
  HRESULT setMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus) override;
  HRESULT setReadFlags(ULONG count, GUID* ids, ULONG flags, IDbReportSender* sender) override;
  HRESULT setSearchCriteria(_SRestrictionEx* restriction, ULONG folderCount, GUID* folders, ULONG flags) override;
  HRESULT getSearchCriteria(_SRestrictionEx** restriction, ULONG* folderCount, GUID** folders, ULONG* flags) override;

 protected:
  CDbFolder() = default;
  ~CDbFolder();

  // The construction and release hooks of both classes.
  HRESULT constructFolder();
  void releaseFolder() noexcept;

  // ---- The shared operations, run under the object lock the caller holds; every
  // failure comes back as an HRESULT.
  HRESULT doGetContentsTable(bool associated, IDbTable** table);
  HRESULT doCreateMessage(const GUID* id, bool associated, ULONG flags, IDbMessage** message);
  HRESULT doGetMessageStatus(GUID id, ULONG* status, bool viaSearchFolder);
  HRESULT doSetMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus, bool viaSearchFolder);
  HRESULT doDeleteMessages(ULONG count, const GUID* ids, bool forceSoftDelete, bool setSoftDeleteTime,
                           bool viaSearchFolder);
  HRESULT doCopyMessages(ULONG count, const GUID* ids, IDbFolder* destination, bool move, bool viaSearchFolder,
                         GUID* newId);
  HRESULT doSetReadFlags(ULONG count, const GUID* ids, ULONG flags, IDbReportSender* sender, bool viaSearchFolder);

  // Folders answer getType without the lock.
  HRESULT AS_getType(_ObjectType* type) override { return typeOf(type); }

  // ---- The class's implementations of slots 19-34
  virtual HRESULT AS_getContentsTable(int associated, IDbTable** table) = 0;
  virtual HRESULT AS_getHierarchyTable(int flags, IDbTable** table) = 0;
  virtual HRESULT AS_createFolder(GUID* newId, wchar_t* name, int openIfExists, int searchFolder,
                                  IDbFolder** folder) = 0;
  virtual HRESULT AS_createLocalFolder(GUID* newId, wchar_t* name, int openIfExists, IDbFolder** folder) = 0;
  virtual HRESULT AS_copyFolder(GUID folderId, IDbFolder* destination, wchar_t* newName, int copySubfolders,
                                int move) = 0;
  virtual HRESULT AS_deleteFolder(GUID folderId, int deleteSubfolders, int deleteMessages) = 0;
  virtual HRESULT AS_emptyFolder(int deleteAssociated) = 0;
  virtual HRESULT AS_deleteMessages(ULONG count, GUID* ids, int forceSoftDelete, int setSoftDeleteTime) = 0;
  virtual HRESULT AS_createMessage(GUID* id, int associated, ULONG flags, IDbMessage** message) = 0;
  virtual HRESULT AS_copyMessages(ULONG count, GUID* ids, IDbFolder* destination, int move) = 0;
  virtual HRESULT AS_copyMessage(GUID id, IDbFolder* destination, GUID* newId) = 0;
  virtual HRESULT AS_getMessageStatus(GUID id, ULONG* status) = 0;
  virtual HRESULT AS_setMessageStatus(GUID id, ULONG newStatus, ULONG mask, ULONG* oldStatus) = 0;
  virtual HRESULT AS_setReadFlags(ULONG count, GUID* ids, ULONG flags, IDbReportSender* sender) = 0;
  virtual HRESULT AS_setSearchCriteria(_SRestrictionEx* restriction, ULONG folderCount, GUID* folders, ULONG flags) = 0;
  virtual HRESULT AS_getSearchCriteria(_SRestrictionEx** restriction, ULONG* folderCount, GUID** folders,
                                       ULONG* flags) = 0;

  // refuseUnsupported under the object lock.
  HRESULT refuseUnderLock(const char* file, const char* function, const wchar_t* text);

  // The folder's connection; raises when it has none.
  ComPtr<IAppConnection> connection(const char* function) const;
  // A debug line of the database facility.
  void logDebug(int line, const char* function, const std::wstring& text) const;

 private:
  // Opens the message and sends its report; failures are logged only.
  void sendReadReport(IDbReportSender& sender, const Guid& messageId, bool notRead);
};

template <class Class>
void CDbFolder::doCreate(IAppConnection* connection, const Guid& storeId, bool readOnly, ComPtr<Class>* out,
                         int typeCode) {
  constexpr const char* function = "CDbFolder::doCreate";
  if (connection == nullptr || typeCode != otFolder) VESK_HERE(function).raise(E_INVALIDARG);
  ComPtr<ComObject<Class>> made;
  const HRESULT hr = ComObject<Class>::create(made);
  if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot create folder object");
  // The one reference moves over, so no release here can look like the last one.
  ComPtr<Class> folder = ComPtr<Class>::attach(static_cast<Class*>(made.detach()));
  folder->propsObject_->init(static_cast<IDbMapiProps*>(folder.get()), connection, storeId, readOnly, typeCode);
  if (out == nullptr) VESK_HERE(function).raise(E_POINTER);
  *out = std::move(folder);
}

template <class Class>
void CDbFolder::doCreate(BasePropsObject& parent, ComPtr<Class>* out, int typeCode) {
  constexpr const char* function = "CDbFolder::doCreate";
  if (typeCode != otFolder) VESK_HERE(function).raise(E_INVALIDARG);
  ComPtr<ComObject<Class>> made;
  HRESULT hr = ComObject<Class>::create(made);
  if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot create folder object");
  // The one reference moves over, so no release here can look like the last one.
  ComPtr<Class> folder = ComPtr<Class>::attach(static_cast<Class*>(made.detach()));
  hr = folder->propsObject_->init(static_cast<IDbMapiProps*>(folder.get()), parent, false, typeCode);
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  if (out == nullptr) VESK_HERE(function).raise(E_POINTER);
  *out = std::move(folder);
}

template <class Class>
ComPtr<IDbMapiProps> CDbFolder::doMakeFromRow(const ObjectMakeRequest& request) {
  ComPtr<Class> folder;
  Class::create(request.connection, request.row.store.id, request.readOnly, &folder,
                static_cast<int>(request.row.objectType));
  folder->bindToDatabase(request.row, request.transaction);
  return ComPtr<IDbMapiProps>(static_cast<IDbMapiProps*>(folder.get()));
}
