#include "platform/crashguard/CrashGuard.h"

namespace crashguard {

void initDbServer() noexcept {}

void initRtfWrapper() noexcept {}

}  // namespace crashguard
