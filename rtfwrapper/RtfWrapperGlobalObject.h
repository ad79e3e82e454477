#pragma once
// The process-wide object of the RTF conversion server, made by the entry point and
// kept for the run of the module: it holds the out-of-thread caller, so that every
// thread hop finds it, and makes the server's logger on first request (the log file
// "rtfwrapper.log" with its rotated copy "rtfwrapper.log.1").

#include <boost/shared_ptr.hpp>
#include <memory>

#include "common/ILogger.h"
#include "common/Lock.h"

class OutOfThreadCaller;

class RtfWrapperGlobalObject : public CLock {
 public:
  RtfWrapperGlobalObject();
  ~RtfWrapperGlobalObject() override;
  RtfWrapperGlobalObject(const RtfWrapperGlobalObject&) = delete;
  RtfWrapperGlobalObject& operator=(const RtfWrapperGlobalObject&) = delete;

  // The process's object while one is published (see publish), else empty.
  static std::shared_ptr<RtfWrapperGlobalObject> instance();
  // Makes `object` the process's one (empty: none).
  static void publish(std::shared_ptr<RtfWrapperGlobalObject> object);

  // The server's logger in out: the one made before, or a new one over a SimpleLog
  // sink registered for settings changes. A failure is returned and nothing is kept.
  HRESULT getLogger(boost::shared_ptr<ILogger>& out);
  // Lets go of the logger, so that the log file closes once its other holders are
  // gone: a server on its way out leaves the file to the server that follows it. A
  // later getLogger makes a new one.
  void releaseLogger();

 private:
  std::shared_ptr<OutOfThreadCaller> caller_;
  boost::shared_ptr<ILogger> logger_;  // guarded by the object's lock
};

// The logger of the published global object, else a NullLogger: logging never stops
// the server.
boost::shared_ptr<ILogger> rtfWrapperLogger();
