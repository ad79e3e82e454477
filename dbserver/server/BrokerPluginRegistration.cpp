/*
 * Runs a fixed PowerShell script through the process launcher and waits for it on the calling
 * thread. The caller gets no result: a failed start and an overlong run show up only as error
 * lines in the given logger.
 */
#include "dbserver/server/BrokerPluginRegistration.h"

#include <memory>
#include <vector>

#include "common/SafeFormat.h"
#include "platform/hresults.h"
#include "platform/launcher/ProcessLauncher.h"

namespace {
constexpr DWORD kWaitMs = 20000;
constexpr unsigned kFacility = logFacility::besConfig;
}  // namespace

const std::wstring& brokerPluginCommand() {
  // Built on the first call and kept, so the returned reference stays good for later callers. The
  // script asks for the package first: a user who has it gets no Add-AppxPackage.
  static const std::wstring command =
      L"if (-not (Get-AppxPackage Microsoft.AAD.BrokerPlugin)) { Add-AppxPackage -Register "
      L"\"$env:windir\\SystemApps\\Microsoft.AAD.BrokerPlugin_cw5n1h2txyewy\\Appxmanifest.xml\""
      L" -DisableDevelopmentMode -ForceApplicationShutdown } Get-AppxPackage Microsoft.AAD.BrokerPlugin";
  return command;
}

void registerAdBrokenPlugin(const boost::shared_ptr<ILogger>& logger) {
  const char* const function = "registerAdBrokenPlugin";
  std::unique_ptr<ProcessLauncher::Process> process;
  const DWORD error = ProcessLauncher::instance().start(L"powershell", {L"-command", brokerPluginCommand()}, process);
  if (error != ERROR_SUCCESS) {
    logger->log(logSeverity::error, kFacility, __FILE__, __LINE__, function,
                safeFormat(L"Failed to start Microsoft.AAD.BrokerPlugin registration, error = %1%", error), S_OK);
    // Without a started process there is nothing to wait for below.
    return;
  }
  if (process->waitForEnd(kWaitMs) != WAIT_OBJECT_0) {
    logger->log(logSeverity::error, kFacility, __FILE__, __LINE__, function,
                L"Microsoft.AAD.BrokerPlugin registration timed out, closing process", S_OK);
  }
}
