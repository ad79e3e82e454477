// Fuzzes the reading of a line the store provider stand-in's backend gets from a client:
// any line reads without failing; a count it announces never exceeds the value limit; a
// line that cannot be read always says why; and the lines the client itself makes for a
// raw value or a raw read read back as the command and count they were made of.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/storeprovider/StoreProviderSocket.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const storeProvider::Frame frame = storeProvider::readFrame(line);
  if (frame.valueLength) check(*frame.valueLength <= storeProvider::kValueLimit);
  if (frame.lost) check(!frame.problem.empty());

  // A command as a script line gives it: one line, not itself a client line, not starting
  // with a blank (the blanks after the client's own word are its separator).
  if (line.empty() || line.find('\n') != std::string::npos || line[0] == '#' || line[0] == ' ' || line[0] == '\t')
    return 0;
  const std::size_t length = size % 4096;
  const storeProvider::Frame value = storeProvider::readFrame(storeProvider::rawValueLine(line, length));
  check(value.problem.empty() && value.command == line && value.valueLength == length && !value.readRaw);
  const storeProvider::Frame read = storeProvider::readFrame(storeProvider::rawReadLine(line));
  check(read.problem.empty() && read.command == line && read.readRaw && !read.valueLength);
  return 0;
}
