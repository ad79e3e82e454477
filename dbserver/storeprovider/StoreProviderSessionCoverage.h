#pragma once
// Which command of the store provider stand-in's sessions reaches each method of the
// interfaces the session drives, and the methods it leaves out on purpose with why: so
// that a method added to one of those interfaces later is not missed (a test compares
// this list with the interface headers).

#include <span>

struct StoreProviderMethodUse {
  const char* interfaceName;
  const char* method;
  // The command that calls it; null for a method left out.
  const char* command;
  // Why the session leaves it out; null when a command calls it.
  const char* leftOutBecause;
};

std::span<const StoreProviderMethodUse> storeProviderMethodUses() noexcept;
