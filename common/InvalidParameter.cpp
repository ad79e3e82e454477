/*
 * Reports success on each call from a constant flag, installing nothing.
 */
#include "common/InvalidParameter.h"

bool installInvalidParameterHandler() noexcept {
  static const bool installed = true;
  return installed;
}
