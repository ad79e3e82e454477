/*
 * Runs a table of settings through two version questions, each row giving both expected answers.
 * The setting is changed between rows within one process, so the test relies on it being read anew
 * at each call.
 */
#include "platform/system/WindowsVersion.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(WindowsVersion, AnswersFromTheSettingComparingMajorMinorAndServicePackInOrder) {
  struct Case {
    const char* setting;  // null: not set
    bool windows8;        // 6.2 SP 0 or later
    bool windows7Sp1;     // 6.1 SP 1 or later
  };
  // "6.1" fails the second question because its service pack counts as 0. "6.2.70000" exceeds the
  // 16-bit service pack, so the whole text is refused.
  const Case cases[] = {
      {nullptr, false, false}, {"none", false, false}, {"6.1", false, false},       {"6.1.1", false, true},
      {"6.2", true, true},     {"10.0", true, true},   {"6.2.", false, false},      {"6", false, false},
      {"6.x", false, false},   {"", false, false},     {"6.2.70000", false, false},
  };
  for (const Case& c : cases) {
    if (c.setting == nullptr) {
      ::unsetenv("VESK_WINDOWS_VERSION");
    } else {
      ::setenv("VESK_WINDOWS_VERSION", c.setting, 1);
    }
    EXPECT_EQ(isWindowsVersionOrGreater(6, 2, 0), c.windows8) << (c.setting ? c.setting : "<unset>");
    EXPECT_EQ(isWindowsVersionOrGreater(6, 1, 1), c.windows7Sp1) << (c.setting ? c.setting : "<unset>");
  }
  ::unsetenv("VESK_WINDOWS_VERSION");
}

}  // namespace
