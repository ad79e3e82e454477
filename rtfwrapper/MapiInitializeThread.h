#pragma once
// The thread that keeps MAPI initialised for the life of the conversion object: it
// initialises COM and MAPI, signals the object's MAPI event so that the conversions'
// own initialisations may begin, and holds MAPI until it is shut down. When MAPI
// cannot be initialised here the process ends (exit code 0): a new server is started
// with the next activation.

#include "mapiloader/RtfServerMapi.h"
#include "platform/threads/Thread.h"

class MapiInitializeThread : public Thread {
 public:
  MapiInitializeThread(HANDLE mapiEvent, mapiLoader::RtfServerMapi& mapi);
  ~MapiInitializeThread() override;

 protected:
  void execute() override;

 private:
  const HANDLE mapiEvent_;  // the object's, which outlives this thread
  mapiLoader::RtfServerMapi& mapi_;
};
