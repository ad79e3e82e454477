#pragma once
// The services of the service database (ServiceDatabase.h), each run by its own
// supervisor process, vesk-service-host (ServiceHost.h), whose state every process of
// the user reads from the service's state file (ServiceState.h).
//
// A start launches the host detached from the caller (a session of its own, not the
// caller's child) and answers once the host has started the service's program (start
// pending); the host reports running when the program says it is ready. A stop
// signals the host and answers once it has taken the request up (stop pending).

#include <string>

#include "platform/services/ServiceBackend.h"

namespace services {

class SupervisedServices final : public ServiceBackend {
 public:
  DWORD connect(DWORD access) override;
  DWORD open(const std::string& name, DWORD access) override;
  DWORD queryStatus(const std::string& name, SERVICE_STATUS_PROCESS& status) override;
  DWORD queryConfig(const std::string& name, ServiceConfigInfo& config) override;
  DWORD start(const std::string& name) override;
  DWORD control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS& status) override;
};

// The supervisor program: "vesk-service-host" beside the running program, unless
// VESK_SERVICE_HOST names another.
std::string serviceHostProgram();

}  // namespace services
