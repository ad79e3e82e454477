#pragma once
// What the notification engine takes from the connection group that owns it: the
// group's profile log, from which the engine makes its logger.

#include "common/ILog.h"
#include "platform/com/ComPtr.h"

class IProfileLogSource {
 public:
  // The profile's log; null makes an engine that logs nothing.
  virtual ComPtr<ILog> getProfileLog() = 0;

 protected:
  ~IProfileLogSource() = default;
};
