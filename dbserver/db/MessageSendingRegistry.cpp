/*
 * Queues senders by number under one re-entrant lock: registering appends a number, and asking
 * stamps it and reports whether it comes first.
 */
#include "dbserver/db/MessageSendingRegistry.h"

#include "platform/kernel/WallClock.h"

bool MessageSendingRegistry::registerSending(std::uint32_t& number) {
  const CLockGuard guard(*this);
  // nextTurn_ is not queued yet, so the lookup misses and makes a new turn.
  number = findOrRegister(nextTurn_);
  return true;
}

std::uint32_t MessageSendingRegistry::findOrRegister(std::uint32_t number) {
  const CLockGuard guard(*this);
  if (turns_.contains(number)) return number;
  const std::uint32_t made = nextTurn_++;
  turns_.emplace(made, 0);
  return made;
}

bool MessageSendingRegistry::isActualSending(std::uint32_t number, std::uint32_t& current) {
  const CLockGuard guard(*this);
  const std::int64_t now = vesk::kernel::secondsSince1970();
  number = findOrRegister(number);
  turns_[number] = now;
  const auto head = turns_.begin();
  const bool actual = head->first == number;
  // The asker was stamped just now, so only another, silent head goes; its successor hears true at
  // its own next call.
  if (head->second + kSilenceLimit < now) turns_.erase(head);
  current = number;
  return actual;
}

bool MessageSendingRegistry::unregisterSending(std::uint32_t number) {
  const CLockGuard guard(*this);
  turns_.erase(number);
  return true;
}
