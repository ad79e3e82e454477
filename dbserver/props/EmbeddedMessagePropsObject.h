#pragma once
// EmbeddedMessagePropsObject: the property object of a message embedded in an
// attachment. Its size is always computed, its last-modification time lives in the
// object only, and its bodies and display strings are brought up to date in
// transactions of their own when it is saved through its attachment.

#include <cstdint>

#include "dbserver/props/MessageCommonPropsObject.h"

class EmbeddedMessagePropsObject : public MessageCommonPropsObject {
 public:
  explicit EmbeddedMessagePropsObject(const CLock& lock);

  // The embedded-message kind's property set, made once per process.
  static const PropertySetTraits& propertySetTraits();

  // PR_MESSAGE_SIZE is computed for everyone; PR_LAST_MODIFICATION_TIME only sets the
  // time held in memory.
  HRESULT storeSpecialProp(const SPropValue* value, DbTransaction& transaction) override;
  // The attachment it was set up with.
  HRESULT readParentId(Guid& out, DbTransaction& transaction) override;
  std::int64_t getLastModificationTime() const override { return lastModificationTime_; }
  // The current system time.
  void touchLastModificationTime() override;
  // The display strings in write attempts of their own, when the recipients changed.
  void processDisplayAddressesInEmbeddedMessage() override;

 private:
  // A FILETIME as a number; 0 until set.
  std::int64_t lastModificationTime_ = 0;
};
