#pragma once
// Tells the supervisor that the daemon is ready, in the service notification protocol:
// a datagram "READY=1\nMAINPID=<pid>" to the local socket that NOTIFY_SOCKET names
// (a path, or "@name" for the abstract namespace). Nothing is sent without the setting.

namespace vesk::searchd {

// True when the message was sent (or nothing was asked for).
bool notifyReady();

}  // namespace vesk::searchd
