// A MAPI library for the tests of the conversion server: MAPIInitialize succeeds only
// on the server's own MAPI thread (named "MapiInitializeThread"), so that every
// initialisation of a conversion fails.

#include <pthread.h>

#include <cstdint>
#include <cstring>

extern "C" __attribute__((visibility("default"))) std::int32_t MAPIInitialize(void*) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::strncmp(name, "MapiInitialize", 14) == 0 ? 0 : static_cast<std::int32_t>(0x80040116u);
}

extern "C" __attribute__((visibility("default"))) void MAPIUninitialize() {}
