#pragma once
// Numbered turns for sending messages, so that the clients of one profile send one
// message at a time: each turn number with the time it was last asked about (seconds
// since 1970, 0 for never). The smallest number holds the turn; a holder silent for
// more than kSilenceLimit seconds loses it to the next one who asks.

#include <cstdint>
#include <map>

#include "common/Lock.h"

class MessageSendingRegistry : public CLock {
 public:
  static constexpr std::int64_t kSilenceLimit = 600;

  MessageSendingRegistry() = default;
  ~MessageSendingRegistry() override = default;

  // A new number at the end of the queue; always true.
  bool registerSending(std::uint32_t& number);
  // The number itself when it is queued (its last use untouched); otherwise a new number
  // at the end of the queue, never asked yet.
  std::uint32_t findOrRegister(std::uint32_t number);
  // Stamps the number (a new one for a number not queued, written to current) with now
  // and tells whether it holds the turn; then drops a head silent for too long.
  bool isActualSending(std::uint32_t number, std::uint32_t& current);
  // Drops the number when queued; always true.
  bool unregisterSending(std::uint32_t number);

 protected:
  std::map<std::uint32_t, std::int64_t> turns_;  // guarded by the registry's CLock
  std::uint32_t nextTurn_ = 1;                   // guarded by the registry's CLock
};
