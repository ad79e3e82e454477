#include "comsupport/OutOfThreadCaller.h"

#include <mutex>
#include <optional>

#include "common/HResultException.h"
#include "common/Lock.h"
#include "platform/threads/Thread.h"

namespace {

// Adds nothing: it only lets make_shared reach the protected constructor, so that the
// caller and its count share one allocation.
class OutOfThreadCallerCreator final : public OutOfThreadCaller {
 public:
  OutOfThreadCallerCreator() = default;
};

struct InstanceRecord {
  // Its spin flag serialises the start-up look-up.
  CLock instanceLock;
  // Guards `current` on both paths.
  std::mutex guard;
  std::weak_ptr<OutOfThreadCaller> current;
};

InstanceRecord& instanceRecord() {
  static InstanceRecord record;
  return record;
}

}  // namespace

OutOfThreadCaller::~OutOfThreadCaller() = default;

std::shared_ptr<OutOfThreadCaller> OutOfThreadCaller::instance(bool serialize) {
  InstanceRecord& record = instanceRecord();
  std::optional<SpinFlagGuard> spin;
  if (serialize) spin.emplace(record.instanceLock.spinFlag());
  const std::lock_guard guard(record.guard);
  if (std::shared_ptr<OutOfThreadCaller> live = record.current.lock()) return live;
  std::shared_ptr<OutOfThreadCaller> made = std::make_shared<OutOfThreadCallerCreator>();
  record.current = made;
  return made;
}

HRESULT OutOfThreadCaller::call(std::function<HRESULT()> function, bool inlineAlways, bool inlineOnOwnThread) {
  // Moved here so that the bound state is gone when call returns.
  const std::function<HRESULT()> bound = std::move(function);
  if (!bound) throw std::bad_function_call();
  if (inlineAlways || (inlineOnOwnThread && threadLocalStorageHelper().isMyThread())) {
    try {
      return bound();
    } catch (const HResultException& error) {
      return error.getHResult();
    }
  }
  detail::Callee callee(bound);
  const HRESULT hr = pool_.call(&callee);
  callee.rethrowEscaped();
  return hr;
}
