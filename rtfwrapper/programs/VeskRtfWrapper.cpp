// VeskRtfWrapper: the RTF conversion server, a local COM server of one class.
//
//   VeskRtfWrapper [-RegServer | -UnregServer | -RegServerPerUser | -UnregServerPerUser]
//
// A switch (after '-' or '/', in any case) registers or removes the server and ends
// with the result; without one the program serves until its last client is gone (or,
// when no client comes, for its idle time-out), or until SIGTERM or SIGINT.
// The exit code is 0 when the work succeeded; a failure gives 1 and its HRESULT on
// the standard error (an exit code keeps only 8 bits, which could make a failing
// HRESULT such as 0x80040100 read as success).

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mapiloader/RtfServerMapi.h"
#include "platform/crashguard/CrashGuard.h"
#include "platform/system/QuitSignals.h"
#include "platform/text/Utf.h"
#include "rtfwrapper/CRtfWrapperModule.h"
#include "rtfwrapper/RtfWrapperGlobalObject.h"

int main(int argc, char** argv) {
  crashguard::initRtfWrapper();
  RtfWrapperGlobalObject::publish(std::make_shared<RtfWrapperGlobalObject>());
  std::vector<std::wstring> words;
  for (int i = 1; i < argc; ++i) words.push_back(utf::utf8ToWide(argv[i]));
  HRESULT hr = S_OK;
  {
    CRtfWrapperModule module(mapiLoader::rtfServerMapi());
    // SIGTERM and SIGINT end the run as the last client's release does.
    const QuitSignals signals([&module] { module.quit(); });
    hr = module.winMain(words);
  }
  RtfWrapperGlobalObject::publish(nullptr);
  if (SUCCEEDED(hr)) return 0;
  std::fprintf(stderr, "VeskRtfWrapper: failed with 0x%08x\n", static_cast<unsigned>(hr));
  return 1;
}
