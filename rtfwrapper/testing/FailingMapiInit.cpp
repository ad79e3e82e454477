// A MAPI library for the tests of the conversion server: MAPIInitialize succeeds on
// its first call only (the server's primary initialisation), so that every
// initialisation of a conversion fails.

#include <atomic>
#include <cstdint>

namespace {

std::atomic<int> calls{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t MAPIInitialize(void*) {
  return calls++ == 0 ? 0 : static_cast<std::int32_t>(0x80040116u);
}

extern "C" __attribute__((visibility("default"))) void MAPIUninitialize() {}
