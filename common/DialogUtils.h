#pragma once
// Closing a standard dialog window of another program. There is no window system on
// this platform, so no program has a dialog to close: killDialog logs that it was
// called and that it closed nothing, and returns.

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILogger.h"
#include "platform/wintypes.h"

namespace DialogUtils {

// Logs at debug severity with the facility, when the logger is given and enabled for
// it: "Just called for process 0x%x", then "Finished unsuccessfully". Never raises.
void killDialog(const std::wstring& caption, DWORD processId, const boost::shared_ptr<ILogger>& logger,
                unsigned facility) noexcept;

}  // namespace DialogUtils
