#pragma once
// CDbMessage: the COM object of a top-level message (a normal message, type 2, or an
// associated message, type 3) that lives directly in a folder. Clients reach it through
// the connection's opening path or a folder's createMessage. It is the root of a nested
// family: its attachments, the messages embedded in them and their attachments save
// into their parents, and reach the database only when the message is saved.
//
// Property work belongs to its MessagePropsObject, which keeps the changes in a shadow
// version; concurrent openings are arbitrated by the group's OpenedMessages registry
// through the guard the nested base holds. The message decides how it is created and
// bound, the order of the steps of its save (with the check against concurrent changes
// of its sub-objects and the writing of their version links), and which follow-up work
// each operation triggers: notifications, full-text indexing and the performance counter.
//
// Slots 19-24 (attachment and recipient tables, attachments) belong to the message's
// parent part (CDbMessageParent).
//
// Every method of IDbMessage is a thread-hop entry point running the implementation of
// the same name with the prefix AS_.

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "dbserver/objects/CDbFolder.h"
#include "dbserver/objects/CDbMessageFace.h"
#include "dbserver/objects/CDbMessageParent.h"
#include "dbserver/objects/ObjectMakers.h"

class DbTransaction;
class MessagePropsObject;

// The class identity, which gives the implementation object itself.
VESK_DEFINE_IID(IID_CDbMessage, 0x0ED78B73, 0x4967, 0x435A, 0x95, 0x7C, 0x02, 0x1B, 0x1D, 0x28, 0x6A, 0x87);

// Save flags of the message family.
namespace saveFlags {
inline constexpr unsigned long keepOpenReadWrite = 0x2;
inline constexpr unsigned long forceSave = 0x4;
}  // namespace saveFlags

class CDbMessage : public CDbMessageFace<CDbMessage, IID_CDbMessage>, public CDbMessageParent {
 public:
  // The IUnknown of the object, shared by its COM face and its parent part.
  HRESULT QueryInterface(REFIID iid, void** out) override = 0;
  ULONG AddRef() override = 0;
  ULONG Release() override = 0;

  // ---- Creation (the type code must be 2 or 3: E_INVALIDARG; failures raise)
  // On a connection (the opening path).
  static void create(IUnknown* connection, const Guid& storeId, bool readOnly, ComPtr<CDbMessage>& out, int typeCode);
  // Below a folder's property object (createMessage), writable.
  static void create(BasePropsObject& folder, ComPtr<CDbMessage>& out, int typeCode);
  // The object behind an interface of a message; null for another object.
  static ComPtr<CDbMessage> implementation(IUnknown* object);
  // The maker of the opening path: create and bindToDatabase.
  static ComPtr<IDbMapiProps> makeFromRow(const ObjectMakeRequest& request);
  // The folders' maker of new messages: create below the folder and createInDatabase.
  static HRESULT makeNew(const NewMessageRequest& request, ComPtr<IUnknown>& message) noexcept;

  CDbMessage();
  ~CDbMessage() override;
  HRESULT FinalConstruct();
  void FinalRelease();

  // ---- Binding (exactly one, before the object is handed out)
  // Creates the message's first shadow version in the folder and opens it in the
  // registry for writing as a new message. With useCreationTransaction (and the creation
  // optimisation not disabled) the creation stays uncommitted until the first save.
  HRESULT createInDatabase(const Guid& newId, const ObjectKey& parentKey, std::uint32_t storeBase, std::uint32_t access,
                           bool useCreationTransaction) noexcept;
  // Binds to the row of the opening path, which must carry its OpenMessageGuard
  // (E_INVALIDARG); failures raise.
  void bindToDatabase(const ObjectLoadInfo& row, DbTransaction& transaction);
  // The first save sends the created event.
  void setCreateEventFlag();

  // ---- Internal operations
  void addNewMessageToOpenedMessages(const Guid& id);
  // The sub-object tree of the message's visible version as stored.
  SavedChildrenTree dbReadVisibleChildren(DbTransaction& transaction);
  // Rewrites the stored links of the version from savedChildren.
  void dbWriteChildren(std::int64_t version, DbTransaction& transaction);
  // Queues a full-text index update unless indexing is off; never raises.
  void doScheduleIndexing(bool newObject) noexcept;

  MessagePropsObject& messageProps() const;
  // The tree as read at binding, replaced by the saved tree after each save.
  const SavedChildrenTree& getChildrenAtOpen() const noexcept { return childrenAtOpen_; }
  // The uncommitted creation transaction, until the first save.
  bool hasCreationTransaction() const noexcept { return static_cast<bool>(creationTransaction_); }

 protected:
  // ---- Message behaviour of slots 3-18
  // Without the object lock, as getId.
  HRESULT AS_getType(_ObjectType* type) override { return typeOf(type); }
  HRESULT AS_getConnection(IAppConnection** connection) override;
  HRESULT AS_getLastError(HRESULT hr, _DbError** error) override;
  HRESULT AS_setProps(_SPropValueArray* values, SPropProblemArray** problems) override;
  HRESULT AS_setStreamProp(ULONG tag, IStream* stream) override;
  HRESULT AS_deleteProps(SPropTagArray* tags, SPropProblemArray** problems) override;
  HRESULT AS_openProperty(ULONG tag, const GUID* iid, ULONG flags, int create, int modify, IUnknown** object) override;
  HRESULT AS_saveChanges(ULONG flags) override;

  // ---- Implementations of slots 25-32
  HRESULT AS_addOrModifyRecipient(SRow* row) override;
  HRESULT AS_modifyRecipients(ULONG flags, SRowSet* rows) override;
  HRESULT AS_setSubmitFlags(ULONG flags, ULONG mask) override;
  HRESULT AS_setSyncProps(_SPropValueArray* values, SPropProblemArray** problems) override;
  HRESULT AS_deleteSyncProps(SPropTagArray* tags, SPropProblemArray** problems) override;
  HRESULT AS_consolidateBodies() override;
  HRESULT AS_deleteMe() override;
  HRESULT AS_scheduleIndexing(int newObject) override;

 private:
  // The steps of saveChanges after the stream commit, under the object lock; raise.
  void saveUnderLock(ULONG flags);
  void logDebug(int line, const char* function, const std::wstring& text) const;

  SavedChildrenTree childrenAtOpen_;                      // guarded by the object lock
  boost::shared_ptr<DbTransaction> creationTransaction_;  // guarded by the object lock
};
