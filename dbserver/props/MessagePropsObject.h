#pragma once
// MessagePropsObject: the property object of a top-level message (or associated
// message). Beyond the shared message rules it keeps the rights the message was opened
// with, regenerates the other bodies as soon as a client writes the HTML or RTF body of
// an unsaved message, recomputes the size of client saves after a body or the
// attachments changed, marks the message's children changed when its recipients change,
// and carries out the message's own part of a save.

#include <cstdint>

#include "dbserver/props/MessageCommonPropsObject.h"

class DbNotificationList;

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
  void onPropertyChanged(ULONG tag, int change, DbTransaction& transaction) override;
  HRESULT readParentId(Guid& out, DbTransaction& transaction) override;
  void onAttachmentChange(bool hasAttachments) override;
  void onRecipientsChanged(DbTransaction& transaction) override;

 protected:
  // The meeting and task properties a save adds; nothing here.
  virtual void saveMissingProperties(DbTransaction& transaction, bool isNewMessage);
  // The RTF body made from the HTML body and stored; nothing here.
  virtual void computeRtfBody(DbTransaction& transaction);

 private:
  // PR_MESSAGE_SIZE must be recomputed at the next client save.
  bool sizeDirty_ = false;
};
