// vesk-log: writes entries into this user's log file as the backend does, so that tests
// have a second process that uses the same log.
//
//   vesk-log PROFILE SERVICE TEXT...     one info entry per TEXT in the queue of the
//                                         profile (an empty PROFILE is the common log)
//
// Exit code 0 when every entry reached an open log file, 1 otherwise, 2 for a bad
// command line.

#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <iostream>
#include <string>

#include "config/Log/CommonLog.h"
#include "config/Log/LogText.h"
#include "platform/text/Utf.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: vesk-log PROFILE SERVICE TEXT...\n";
    return 2;
  }
  boost::shared_ptr<CommonLog> log;
  if (!createCommonLog(log)) return 1;
  const int queue = log->registerQueue(utf::utf8ToWide(argv[1]), std::stoi(argv[2]));
  const std::string tags = logText::threadTag(static_cast<int>(::getpid())) + logText::severityFacilityTags(3, 0x4);
  for (int i = 3; i < argc; ++i)
    log->write(queue, tags, boost::shared_ptr<std::wstring>(new std::wstring(utf::utf8ToWide(argv[i]))));
  std::wstring directory, name, backup;
  const bool open = log->getFileNames(directory, name, backup);
  log->unregisterQueue(queue);
  return open ? 0 : 1;
}
