// Fuzzes the port discovery of the search daemon's configuration: any text, however
// long its lines, is read without failing, and the first listen line decides, so that
// text after a configuration whose port is known does not change it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbserver/search/FTSIndexingServiceImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  FTSIndexingServiceImpl::getIndexDbPortFromConfig(input);
  // The first half as a configuration of its own, then the second half on lines after it.
  const std::string first = input.substr(0, size / 2);
  const ULONG port = FTSIndexingServiceImpl::getIndexDbPortFromConfig(first);
  if (port != 0 && FTSIndexingServiceImpl::getIndexDbPortFromConfig(first + "\n" + input.substr(size / 2)) != port)
    std::abort();
  return 0;
}
