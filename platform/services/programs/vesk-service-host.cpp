// vesk-service-host <service name> <report descriptor>
//   The supervisor of one service of the service database: started by the service
//   control calls' start (never by hand). It leaves its first process at once, so that
//   the supervisor is no child of whoever started it, and runs the service's program
//   until it ends or is stopped.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/services/ServiceHost.h"

int main(int argc, char** argv) {
  int reportFd = -1;
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk-service-host <service name> <report descriptor>\n");
    return 1;
  }
  const std::string descriptor = argv[2];
  const auto [end, error] = std::from_chars(descriptor.data(), descriptor.data() + descriptor.size(), reportFd);
  if (error != std::errc() || end != descriptor.data() + descriptor.size() || reportFd < 0) return 1;
  const pid_t second = ::fork();
  if (second < 0) return 1;
  if (second > 0) return 0;
  return services::runServiceHost(argv[1], reportFd);
}
