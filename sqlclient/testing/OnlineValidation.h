#pragma once
// Test support: the report of the engine's online validation of a database, line by
// line. Where the full validation only counts what it found, this one names it (each
// relation and index, and every warning and error with its relation), so that a test
// can tell the engine's benign leftovers of a killed process from damage. The layer
// must have loaded the engine's client already (any factory call does).

#include <ibase.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/testing/EngineForTests.h"

namespace vesk::testing {

inline std::vector<std::string> onlineValidation(const std::string& path) {
  using sqlclient_internals::EngineStatus;
  using sqlclient_internals::GDS;
  const std::string user = kTestUser;
  std::string attach{static_cast<char>(isc_spb_version), static_cast<char>(isc_spb_current_version),
                     static_cast<char>(isc_spb_user_name), static_cast<char>(user.size())};
  attach += user;
  isc_svc_handle handle = 0;
  EngineStatus status;
  GDS::Call().isc_service_attach(status.Vector(), 0, "service_mgr", &handle, static_cast<unsigned short>(attach.size()),
                                 attach.data());
  if (status.Failed()) throw std::runtime_error("service attach: " + status.Text());
  std::string action{static_cast<char>(isc_action_svc_validate), static_cast<char>(isc_spb_dbname),
                     static_cast<char>(path.size() & 0xFF), static_cast<char>((path.size() >> 8) & 0xFF)};
  action += path;
  std::vector<std::string> lines;
  std::string failure;
  GDS::Call().isc_service_start(status.Vector(), &handle, nullptr, static_cast<unsigned short>(action.size()),
                                action.data());
  if (status.Failed()) failure = "online validation: " + status.Text();
  // Each answer holds one line of the report, an empty one after its end.
  while (failure.empty()) {
    const char request[] = {isc_info_svc_line};
    char answer[4096];
    GDS::Call().isc_service_query(status.Vector(), &handle, nullptr, 0, nullptr, sizeof request, request, sizeof answer,
                                  answer);
    if (status.Failed()) {
      failure = "online validation report: " + status.Text();
      break;
    }
    if (answer[0] != isc_info_svc_line) break;
    const auto length =
        static_cast<std::size_t>(static_cast<unsigned char>(answer[1]) | (static_cast<unsigned char>(answer[2]) << 8));
    if (length == 0 || length > sizeof answer - 3) break;
    lines.emplace_back(answer + 3, length);
  }
  GDS::Call().isc_service_detach(status.Vector(), &handle);
  if (!failure.empty()) throw std::runtime_error(failure);
  return lines;
}

}  // namespace vesk::testing
