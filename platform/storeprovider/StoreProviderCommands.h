#pragma once
// The commands of the store provider stand-in's sessions as vesk-client's usage prints
// them: the one list of them, from which docs/store-provider-session.md's is made
// (scripts/session-commands.sh) and against which the session's dispatch is checked.

namespace storeProvider {

// The session's commands, by area, each with its words and what it does and prints.
const char* sessionCommandText() noexcept;
// The lines vesk-client runs itself.
const char* clientCommandText() noexcept;

}  // namespace storeProvider
