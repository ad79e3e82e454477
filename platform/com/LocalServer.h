#pragma once
// Classes served by a local server process.
//
// Client side: a class with no registration in the process is activated, for a context
// that includes CLSCTX_LOCAL_SERVER, from its running server, found through the class's
// rendezvous (platform/com/LocalSocket.h). With no server running, the program of
// "CLSID\{...}\LocalServer32" (HKEY_CURRENT_USER\Software\Classes before
// HKEY_CLASSES_ROOT) is started with "-Embedding" added, and the activation waits,
// bounded, for it to publish its class: REGDB_E_CLASSNOTREG without a registration,
// CO_E_SERVER_EXEC_FAILURE when the program ends or does not publish in time. The
// command is an absolute path to a regular file with its arguments, run without a shell.
//
// Server side: a class object registered for CLSCTX_LOCAL_SERVER is published while it
// is active (registered and resumed) and withdrawn when it is suspended or revoked.
// Each client connection holds one remote object: a strong external connection of the
// object through the stub manager (so CoDisconnectObject cuts it, and its later calls
// answer RPC_E_DISCONNECTED). A closed connection (the client gone) releases the
// client's references at once.

#include <functional>
#include <vector>

#include "platform/com/Unknown.h"

// The class object of the class's local server (a proxy factory), for `iid`
// (IUnknown or IClassFactory).
HRESULT getLocalServerClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept;

// Publishes the rendezvous of exactly the given classes, withdrawing the others (the
// class-object table calls it with its active local-server classes after each change).
void syncLocalServerClasses(const std::vector<CLSID>& active) noexcept;

// How long an activation waits for a started server (real time); 30 s unless set.
void setLocalServerStartTimeout(unsigned milliseconds) noexcept;

// Starts the program of the class's LocalServer32 registration, with "-Embedding", for
// a server that clients reach other than through the class's rendezvous: under the
// class's start lock, unless `running` (asked under it) finds one serving. The program
// runs detached: in a session of its own, its standard input and output on /dev/null,
// its standard error this process's; the caller reaps it. S_OK with its process id in
// `pid` (0 when `running` found a server), REGDB_E_CLASSNOTREG without a registration,
// CO_E_SERVER_EXEC_FAILURE when the lock cannot be had or the program cannot start.
HRESULT startLocalServer(REFCLSID clsid, const std::function<bool()>& running, int& pid) noexcept;
