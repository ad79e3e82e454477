#pragma once
// The start-up registration of the system's account broker app package for the user:
// a fixed PowerShell command (no outside input) started through the process launcher
// as "powershell" with the arguments "-command" and the command text, and waited for at
// most 20 s. A failed start and a time-out are logged (facility 0x10000); neither stops
// the start, and a program that runs longer is left running.

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILogger.h"

void registerAdBrokenPlugin(const boost::shared_ptr<ILogger>& logger);

// The command text the registration runs.
const std::wstring& brokerPluginCommand();
