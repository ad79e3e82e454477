// A client process of the RTF conversion server for the tests that end it at a chosen
// moment:
//
//   vesk-rtf-test-client activated|watched|converting <pid file>
//
// Each activates the server, writes the server's process id to the file and then, until
// it is killed (60 s at most): "activated" holds the object only, "watched" has also
// registered itself through setClientProcessId, "converting" has registered and converts
// a large text over and over, so that a kill comes during a call. Exit code 1.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "comsupport/DataStream.h"
#include "comsupport/IRtfWrapper2.h"
#include "comsupport/RtfWrapperProxy.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"

namespace {

bool writeServerId(IRtfWrapper2* wrapper, const char* file) {
  ULONG processId = 0;
  if (FAILED(wrapper->getProcessId(&processId))) return false;
  const std::string temporary = std::string(file) + ".tmp";
  std::ofstream(temporary) << processId << "\n";
  std::filesystem::rename(temporary, file);
  return true;
}

void convertForever(IRtfWrapper2* wrapper) {
  std::string rtf = "{\\rtf1\\ansi ";
  for (int i = 0; i < 100000; ++i) rtf += "some words of a long body\\par ";
  rtf += "}";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    ComPtr<IStream> in;
    ComPtr<IStream> out;
    if (FAILED(DataStream::create(StreamStorageKind::Memory, false, false, false, in.put(), rtf.data(),
                                  static_cast<ULONG>(rtf.size()))) ||
        FAILED(DataStream::create(StreamStorageKind::Memory, false, false, false, out.put())) ||
        FAILED(wrapper->rtfToUnicode(in.get(), out.get())))
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const std::string mode = argv[1];
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  registerRtfWrapperMarshaling();
  ComPtr<IRtfWrapper2> wrapper;
  if (FAILED(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_LOCAL_SERVER, IID_IRtfWrapper2, wrapper.putVoid())))
    return 1;
  if (mode != "activated" && FAILED(wrapper->setClientProcessId(static_cast<ULONG>(getpid()), 0))) return 1;
  if (!writeServerId(wrapper.get(), argv[2])) return 1;
  if (mode == "converting") {
    convertForever(wrapper.get());
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  return 1;
}
