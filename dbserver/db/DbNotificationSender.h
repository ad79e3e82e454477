#pragma once
// Where a database write hands the object events it collected once it has committed:
// the connection group's notification engine implements it, the property layer calls it.

#include "platform/wintypes.h"

class DbNotificationList;

class IDbNotificationSender {
 public:
  // Posts every event of a committed write; the failure of the whole operation comes
  // back (single postings that fail are logged and skipped).
  virtual HRESULT notifyDbNotifications(const DbNotificationList& list) = 0;

 protected:
  ~IDbNotificationSender() = default;
};
