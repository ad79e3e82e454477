#pragma once
// The client's way to a session with the backend, as an activation of the backend's
// class would go: the backend that serves the socket takes the session, and one on its
// way out makes way for a new one. A backend greets each connection it takes with
// kGreeting, after the session holds the backend (its module lock), so a connection it
// closes without the greeting was refused by a backend that is quitting; nothing of it
// ran.

#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/wintypes.h"

namespace storeProvider {

// The backend's class (AppServer): its LocalServer32 registration names the program
// that is started when no backend serves.
inline constexpr CLSID kBackendClsid = {0x0F1BE71C, 0xDFE7, 0x41B1, {0x8D, 0x52, 0xC7, 0x6A, 0x05, 0x4D, 0x1E, 0xAE}};
// The line a backend sends first on a connection it serves.
inline constexpr const char* kGreeting = "vesk-backend serving";
// The lock file a backend holds for its whole run (dbserver/server/BackendInstance.h).
inline constexpr const char* kInstanceLockName = "vesk-backend.lock";
// How long a started backend is waited for: it may first wait for a predecessor to
// end (BackendInstance.h of the server).
inline constexpr unsigned kStartedBackendWaitMs = 90000;

// A session with a serving backend, its greeting read. While none serves, the program
// of the backend's class registration is started (at most twice) when no backend runs
// at all, or at once when one refused the connection on its way out (the new one waits
// for it); one that runs without serving yet is starting, or quitting and about to let
// go. A started backend is waited for while it runs, at most kStartedBackendWaitMs;
// without a registration a backend started by hand is waited for. Gives up after
// `waitMs` (real time) once no started backend is running: an empty socket with errno
// set.
LineSocket activateBackend(unsigned waitMs);

// Whether a backend serves the socket now (it greets a connection, which then ends).
bool backendServes();
// Whether a backend process runs (it holds the instance lock), serving or not.
bool backendRuns();

}  // namespace storeProvider
