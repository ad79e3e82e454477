/*
 * Keeps up to three armed test faults, one of each kind, behind one mutex: apply arms or clears
 * them, and take hands the first that fits a statement to its caller and disarms it.
 */
#include "platform/searchd/FaultPlan.h"

#include <cctype>

namespace vesk::searchd {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

void FaultPlan::apply(const FaultControl& control) {
  const std::lock_guard guard(mutex_);
  const Armed armed{control.prefix, control.message};
  switch (control.kind) {
    // A second fault of the same kind replaces the one still armed.
    case FaultControl::Kind::Drop: drop_ = armed; break;
    case FaultControl::Kind::Stall: stall_ = armed; break;
    case FaultControl::Kind::Fail: fail_ = armed; break;
    case FaultControl::Kind::Clear:
      drop_.reset();
      stall_.reset();
      fail_.reset();
      break;
    // Neither kind changes a fault armed here.
    case FaultControl::Kind::Refuse:
    case FaultControl::Kind::Accept: break;
  }
}

FaultPlan::Decision FaultPlan::take(std::string_view statement) {
  const std::lock_guard guard(mutex_);
  // The order settles ties: with a drop and a stall both fitting, the drop fires first and the
  // stall stays armed.
  const std::pair<std::optional<Armed>*, Action> faults[] = {
      {&drop_, Action::Drop}, {&stall_, Action::Stall}, {&fail_, Action::Fail}};
  for (const auto& [armed, action] : faults) {
    if (*armed && startsWith(statement, (*armed)->prefix)) {
      Decision decision{action, (*armed)->message};
      armed->reset();
      return decision;
    }
  }
  return {};
}

}  // namespace vesk::searchd
