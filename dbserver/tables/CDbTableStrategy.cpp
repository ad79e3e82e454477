#include "dbserver/tables/CDbTableStrategy.h"

#include <mutex>
#include <utility>

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

namespace {

// One installable maker of a strategy class.
template <class Maker>
class MakerSlot {
 public:
  Maker get() {
    const std::lock_guard guard(mutex_);
    return maker_;
  }
  Maker swap(Maker maker) {
    const std::lock_guard guard(mutex_);
    std::swap(maker_, maker);
    return maker;
  }

 private:
  std::mutex mutex_;
  Maker maker_;  // guarded by mutex_
};

template <class Maker>
MakerSlot<Maker>& slot() {
  static MakerSlot<Maker> instance;
  return instance;
}

template <class Maker>
Maker requireMaker(const char* function) {
  Maker maker = slot<Maker>().get();
  if (!maker) VESK_HERE(function).raise(E_NOTIMPL, L"Table strategies are not available");
  return maker;
}

}  // namespace

CDbTableStrategyPtr CDbGenericTableStrategy::create(IAppConnection* connection, const VersionedId& folder,
                                                    const VersionedId& store, int kind) {
  return requireMaker<Maker>("CDbGenericTableStrategy::create")(connection, folder, store, kind);
}
CDbGenericTableStrategy::Maker CDbGenericTableStrategy::installMaker(Maker maker) {
  return slot<Maker>().swap(std::move(maker));
}

CDbTableStrategyPtr CDbSearchTableStrategy::create(IAppConnection* connection, const VersionedId& folder,
                                                   const VersionedId& store) {
  return requireMaker<Maker>("CDbSearchTableStrategy::create")(connection, folder, store);
}
CDbSearchTableStrategy::Maker CDbSearchTableStrategy::installMaker(Maker maker) {
  return slot<Maker>().swap(std::move(maker));
}

CDbTableStrategyPtr CDbSubobjectTableStrategy::create(CDbMessageParent& parent, int kind) {
  return requireMaker<Maker>("CDbSubobjectTableStrategy::create")(parent, kind);
}
CDbSubobjectTableStrategy::Maker CDbSubobjectTableStrategy::installMaker(Maker maker) {
  return slot<Maker>().swap(std::move(maker));
}
