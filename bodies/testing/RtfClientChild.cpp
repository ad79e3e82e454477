// A second client process of the RTF conversion server, for the tests that need one:
//
//   vesk-rtf-client-child share <pid file> <peer pid file>
//       holds a server object, writes the server's process id, converts once, and
//       releases once the peer has written its file too (within 20 s);
//   vesk-rtf-client-child hold <pid file>
//       holds a server object and waits (60 s at most) to be killed.
//
// Exit code 0 when everything succeeded, 1 otherwise.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bodies/RtfClient.h"
#include "common/HResultException.h"
#include "comsupport/DataStream.h"
#include "comsupport/IRtfWrapper2.h"
#include "comsupport/RtfWrapperProxy.h"
#include "comsupport/StreamUtils.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/testing/WaitBound.h"

namespace {

bool writeServerId(IRtfWrapper2* wrapper, const char* file) {
  ULONG processId = 0;
  if (FAILED(wrapper->setClientProcessId(static_cast<ULONG>(getpid()), 0)) || FAILED(wrapper->getProcessId(&processId)))
    return false;
  const std::string temporary = std::string(file) + ".tmp";
  std::ofstream(temporary) << processId << "\n";
  std::filesystem::rename(temporary, file);
  return true;
}

bool convertOnce() {
  ComPtr<IStream> rtf;
  ComPtr<IStream> plain;
  const std::string text = "{\\rtf1 shared}";
  if (FAILED(DataStream::create(StreamStorageKind::Memory, false, false, false, rtf.put(), text.data(),
                                static_cast<ULONG>(text.size()))) ||
      FAILED(DataStream::create(StreamStorageKind::Memory, false, false, false, plain.put())))
    return false;
  try {
    RtfClient().rtfToUnicode(rtf.get(), plain.get(), nullptr);
  } catch (const HResultException&) {
    return false;
  }
  return streamUtils::getStreamSize(plain.get()) > 0;
}

bool run(int argc, char** argv) {
  if (argc < 3) return false;
  const bool share = std::strcmp(argv[1], "share") == 0;
  if (share && argc < 4) return false;
  registerRtfWrapperMarshaling();
  ComPtr<IRtfWrapper2> wrapper;
  if (FAILED(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_ALL, IID_IRtfWrapper2, wrapper.putVoid())) ||
      !writeServerId(wrapper.get(), argv[2]))
    return false;
  if (!share) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return false;
  }
  if (!convertOnce()) return false;
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (!std::filesystem::exists(argv[3])) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  const bool succeeded = run(argc, argv);
  CoUninitialize();
  return succeeded ? 0 : 1;
}
