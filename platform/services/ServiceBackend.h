#pragma once
// What the service control calls reach: the service database and supervisor
// (SupervisedServices.h) unless a scope installs another backend, as the unit tests do
// with the scripted one (ScriptedServices.h). The calls keep handles and their granted
// access themselves; a backend answers per service name, with 0 or a Win32 error.

#include <memory>
#include <string>

#include "platform/services/ServiceControl.h"

namespace services {

// What QueryServiceConfigA reports.
struct ServiceConfigInfo {
  DWORD startType = SERVICE_DEMAND_START;
  std::string program;
  std::string displayName;
};

class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;

  virtual DWORD connect(DWORD access) = 0;
  // Whether the service exists and grants the caller `access`.
  virtual DWORD open(const std::string& name, DWORD access) = 0;
  virtual DWORD queryStatus(const std::string& name, SERVICE_STATUS_PROCESS& status) = 0;
  virtual DWORD queryConfig(const std::string& name, ServiceConfigInfo& config) = 0;
  virtual DWORD start(const std::string& name) = 0;
  // `status` is filled in whenever the service's state could be read.
  virtual DWORD control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS& status) = 0;
};

// The backend in use (the supervised services unless a scope installed another).
std::shared_ptr<ServiceBackend> currentServiceBackend();

// Installs a backend for the length of a scope; handles opened inside it keep the
// backend they were opened with.
class ServiceBackendOverride {
 public:
  explicit ServiceBackendOverride(std::shared_ptr<ServiceBackend> backend);
  ~ServiceBackendOverride();
  ServiceBackendOverride(const ServiceBackendOverride&) = delete;
  ServiceBackendOverride& operator=(const ServiceBackendOverride&) = delete;

 private:
  std::shared_ptr<ServiceBackend> previous_;
};

}  // namespace services
