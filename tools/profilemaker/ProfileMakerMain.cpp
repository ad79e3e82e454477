/*
 * Carries out one run of the tool: it parses the options, prints usage or the accepted parameters,
 * lets a Creator do the work and turns the outcome, exceptions included, into an HRESULT.
 * exitStatus then reduces that result to a process exit code.
 */
#include "tools/profilemaker/ProfileMakerMain.h"

#include <cstdio>
#include <new>
#include <string>

#include "common/HResultException.h"
#include "common/HResultNames.h"
#include "platform/hresults.h"
#include "tools/profilemaker/Creator.h"
#include "tools/profilemaker/Parameters.h"

namespace profileMaker {

HRESULT run(int argc, char** argv) {
  Parameters parameters;
  switch (parameters.parse(argc, argv)) {
    case 1: Parameters::printUsage(); return S_OK;
    case 2:
      std::fputs("Error in command line.\n\n", stderr);
      Parameters::printUsage();
      return E_INVALIDARG;
    default: break;
  }
  const auto failed = [&](HRESULT hr) {
    if (!parameters.quiet()) std::fprintf(stderr, "\nError occurred: %s\n", hresultToString(hr).c_str());
    return hr;
  };
  try {
    if (!parameters.quiet()) parameters.print();
    std::string name;
    Creator creator;
    creator.execute(parameters, name);
    if (!parameters.quiet()) std::printf("\nMAPI profile '%s' is ready to use.\n", name.c_str());
    // Creator reports the name it really used; "R.003" for a requested "R" gives 1.
    return name != parameters.getProfileName() ? 1 : 0;
  } catch (const HResultException& error) {
    return failed(error.getHResult());
  } catch (const std::bad_alloc&) {
    return failed(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    return failed(E_FAIL);
  }
}

int exitStatus(HRESULT result) noexcept {
  if (result == 0 || result == 1) return result;
  const int low = static_cast<int>(static_cast<std::uint32_t>(result) & 0xFF);
  // 0x80040119 gives 0x19, while a failure ending in 00 or 01 gives 255.
  return low <= 1 ? 255 : low;
}

}  // namespace profileMaker
