#pragma once
// The background services a connection group starts when it is activated and keeps
// until it closes: the cleanup service and the body-eviction service. Each ends its
// thread when its last owner lets go of it.

class IDbCleanupService {
 public:
  virtual ~IDbCleanupService() = default;
  // Raises HResultException "Cannot start cleanup service" when the thread cannot start.
  virtual void startCleanupThread() = 0;
};

class IDbBodyEvictionService {
 public:
  virtual ~IDbBodyEvictionService() = default;
  // Raises HResultException "Cannot start body eviction service" when the thread cannot
  // start.
  virtual void startEvictionThread() = 0;
};
