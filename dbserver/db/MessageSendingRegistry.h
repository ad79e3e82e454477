#pragma once
// Numbered turns for sending messages, so that the clients of one profile send one
// message at a time: each turn number with the time it was last asked about (seconds,
// 0 for never). The operations on the turns belong to the application server.

#include <cstdint>
#include <map>

#include "common/Lock.h"

class MessageSendingRegistry : public CLock {
 public:
  MessageSendingRegistry() = default;
  ~MessageSendingRegistry() override = default;

 protected:
  std::map<std::uint32_t, std::int64_t> turns_;  // guarded by the registry's CLock
  std::uint32_t nextTurn_ = 1;                   // guarded by the registry's CLock
};
