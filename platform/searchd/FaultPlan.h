#pragma once
// The faults a test asks the daemon to show at the next statement whose text starts
// with a given prefix (compared without regard to case, leading blanks skipped; an
// empty prefix matches every statement): drop the connection, stall past the client's
// read time-out, or answer error 1064 with a given text. Each fault fires once.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/searchd/Statement.h"

namespace vesk::searchd {

class FaultPlan {
 public:
  enum class Action { None, Drop, Stall, Fail };
  struct Decision {
    Action action = Action::None;
    std::string message;
  };

  // Arms (Drop, Stall, Fail) or clears every armed fault (Clear).
  void apply(const FaultControl& control);
  // The fault the statement triggers, which is then disarmed.
  Decision take(std::string_view statement);

 private:
  struct Armed {
    std::string prefix;
    std::string message;
  };
  std::mutex mutex_;
  std::optional<Armed> drop_;   // guarded by mutex_
  std::optional<Armed> stall_;  // guarded by mutex_
  std::optional<Armed> fail_;   // guarded by mutex_
};

}  // namespace vesk::searchd
