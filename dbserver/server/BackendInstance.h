#pragma once
// The one backend of a user: the lock file "vesk-backend.lock" in the user's private
// folder (platform/com/LocalSocket.h's FileLock), taken first when the program serves and
// held until it has let go of everything a successor needs (the stand-in's socket, the
// class rendezvous, the engine's attachments of the profile's databases): the program
// releases it last, and the process's end releases it at the latest.
//
// A backend started while another holds the lock: when that one serves (greets a
// connection) this one is refused at once; when it is on its way out, this one waits
// for it, bounded, so that a client arriving during a quit gets the next backend.

#include <functional>

#include "platform/com/LocalSocket.h"
#include "platform/wintypes.h"

class BackendInstance {
 public:
  // How long a backend waits for a predecessor on its way out.
  static constexpr unsigned kPredecessorWaitMs = 60000;

  // Takes the lock: S_OK; HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) while another backend
  // serves, or when its predecessor still holds the lock after `waitMs` (real time) or
  // once `stopped` answers true; HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) when the private
  // folder cannot be used (tempfiles::privateFolderProblem says why).
  HRESULT acquire(const std::function<bool()>& stopped, unsigned waitMs = kPredecessorWaitMs);
  // Lets it go (the file removed).
  void release() noexcept { lock_.release(); }

 private:
  localSocket::FileLock lock_;
};
