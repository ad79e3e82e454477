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
// How long a started backend is waited for: it may first wait for a predecessor to
// end (BackendInstance.h of the server).
inline constexpr unsigned kStartedBackendWaitMs = 90000;

// A session with a serving backend, its greeting read. While none serves (no socket,
// nobody listening, or a connection closed without the greeting), the program of the
// backend's class registration is started, at most twice, and waited for while it
// runs, at most kStartedBackendWaitMs; without a registration a backend started by
// hand is waited for. Gives up after `waitMs` (real time) once no started backend is
// running: an empty socket with errno set.
LineSocket activateBackend(unsigned waitMs);

// Whether a backend serves the socket now (it greets a connection, which then ends).
bool backendServes();

}  // namespace storeProvider
