#pragma once
// The supervisor of one service, the body of vesk-service-host. It runs the service's
// program (from the service database, as an argument list, never through a shell) as
// its child with NOTIFY_SOCKET naming a datagram socket of its own (the child is killed
// should the host die, so that no program outlives the one that reports it), and keeps
// the service's state file:
//   start pending  from the start until the child sends "READY=1"
//   running        from then on
//   stop pending   after SIGTERM (the stop request): the child gets SIGTERM (and
//                  SIGCONT, so that a stopped child takes it), and SIGKILL when it has
//                  not ended after the service's stop time-out
//   stopped        once the child has ended, by itself or stopped; the host then ends
// The host tells the caller of the start how it went by writing one decimal Win32 code
// to `reportFd` (0: the program runs).

#include <string>

namespace services {

// The exit code of the host process.
int runServiceHost(const std::string& name, int reportFd);

}  // namespace services
