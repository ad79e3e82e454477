#pragma once
// MessagePropsObject: the property object of a top-level message (or associated
// message). Beyond the shared message rules it keeps the rights the message was opened
// with, regenerates the other bodies as soon as a client writes the HTML or RTF body of
// an unsaved message, recomputes the size of client saves after a body or the
// attachments changed, marks the message's children changed when its recipients change,
// and carries out the message's own part of a save.
//
// The save completes calendar, task and contact items (MessageMeetingProps.cpp): the
// sensitivity, the global object ids, owner appointment id and sequence of appointments
// with their row in the store's meeting index, the task id of new tasks, and the start,
// sequence and origin calendar id that a meeting message takes from its meeting, found in
// this store or, for a client, in another store of the profile that lets it read the
// meeting. A read of PR_RTF_COMPRESSED of a saved message with only an HTML body computes
// the RTF body first, for the mail clients that need it (MessageRtfOnDemand.cpp).

#include <cstdint>
#include <string>

#include "dbserver/props/MessageCommonPropsObject.h"

class DbNotificationList;
struct IAppConnectionServices;

class MessagePropsObject : public MessageCommonPropsObject {
 public:
  explicit MessagePropsObject(const CLock& lock);

  // The message kind's property set, made once per process.
  static const PropertySetTraits& propertySetTraits();

  // ---- Set-up
  // A message just created as a shadow version in the folder: the access bits (masked
  // with modify, read and delete) and the store key; never saved.
  void setupNewMessage(const VersionedId& objectId, const Guid& parentId, std::uint32_t access,
                       DbTransaction& transaction);
  // An existing message from its row: the rights (the message's and its folder's for a
  // client, all for the synchronizator) give the access bits; E_ACCESSDENIED without the
  // read access; read-only when they give only the read access.
  void setupExistingMessageFromDatabase(const ObjectLoadInfo& row, DbTransaction& transaction);

  // ---- Save (inside the save transaction of the MAPI objects)
  // The bodies consolidated, the missing properties added, the message saved and its
  // created or modified event into the list.
  void saveMessageToDatabase(bool forceSave, DbTransaction& transaction, DbNotificationList& events);
  // PR_MESSAGE_SIZE recomputed for a client save after a body or the attachments
  // changed; the need is cleared in every case.
  void processMessageSize(DbTransaction& transaction) override;
  bool isSizeDirty() const noexcept { return sizeDirty_; }

  // ---- Hooks
  // The RTF body on demand; a failure is logged and the read goes on.
  void prepareForGetProps(const SPropTagArray* tags, _SPropValueArray** out) override;
  void onPropertyChanged(ULONG tag, int change, DbTransaction& transaction) override;
  HRESULT readParentId(Guid& out, DbTransaction& transaction) override;
  void onAttachmentChange(bool hasAttachments) override;
  void onRecipientsChanged(DbTransaction& transaction) override;

  // ---- RTF body on demand
  // Computes and stores PR_RTF_COMPRESSED when shouldAddRTFStream says so, without
  // marking the message changed when it had no pending changes, queues the message for
  // indexing and sends the events. Raises.
  void addRTFStreamIfNeeded(const SPropTagArray* tags);
  // A saved message without unsaved changes outside the outbox, asked for
  // PR_RTF_COMPRESSED (or all properties), with a mail client that needs it, that has an
  // HTML body and no RTF body.
  bool shouldAddRTFStream(const SPropTagArray* tags);
  // Whether the parent folder is the store's outbox; the outbox id is looked up once.
  bool isParentOutbox();
  // The RTF body from the HTML body into out (left null when nothing was made); the code
  // page the HTML bytes proved when it contradicts PR_INTERNET_CPID, else 0.
  UINT computeRtfBody(DbTransaction& transaction, ComPtr<IStream>& out);

 protected:
  // The meeting and task properties a save adds. Raises.
  virtual void saveMissingProperties(DbTransaction& transaction, bool isNewMessage);
  // The RTF body made from the HTML body and stored with its corrected code page; a
  // failure is logged.
  virtual void computeRtfBody(DbTransaction& transaction);

 private:
  // ---- Meeting and task properties (MessageMeetingProps.cpp)
  struct MeetingData;
  // The property through setPropsOne; a failure raises under the function's name.
  HRESULT writeMissingProp(const SPropValue& value, DbTransaction& transaction, const char* function,
                           bool checked = true);
  void saveNewGoid(DbTransaction& transaction, const std::string& goid);
  // PR_SENSITIVITY 0 when the read of the seven tags found none.
  void ensureSensitivity(const _SPropValueArray& read, DbTransaction& transaction);
  void saveAppointment(const _SPropValueArray& read, DbTransaction& transaction);
  void saveMeetingMessage(const _SPropValueArray& read, DbTransaction& transaction);
  // The meeting of the key in the other stores of the profile that let the client read
  // it; the first such store wins.
  bool findMeetingInOtherStores(IAppConnectionServices& connection, const std::string& key, MeetingData& meeting);
  // The class of the parent folder, opened through the connection.
  std::u16string readParentFolderClass();

  // ---- RTF body on demand (MessageRtfOnDemand.cpp)
  // Fills the cached outbox id when it is not known yet; a failure is logged.
  void getParentOutboxId();
  // The object GUID of the entry id the object holds in the tag.
  bool getEntryIdPropertyValue(ULONG tag, IDbMapiProps* object, Guid& out);
  void storeCorrectedCodePage(DbTransaction& transaction, UINT codePage);
  // Whether the working version has changes the synchronizator has not taken yet.
  bool hasPendingChanges(DbTransaction& transaction);
  // The bound connection's services; E_UNEXPECTED without a connection.
  ComPtr<IAppConnectionServices> connectionServices(const char* function) const;

  // PR_MESSAGE_SIZE must be recomputed at the next client save.
  bool sizeDirty_ = false;  // guarded by the shared lock the owner holds for each call
  // The store's outbox; null until looked up.
  Guid outboxId_;  // guarded by the shared lock the owner holds for each call
};
