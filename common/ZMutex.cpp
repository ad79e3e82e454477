#include "common/ZMutex.h"

namespace talvo::tiny {

ZMutex::~ZMutex() = default;

void ZMutex::lock() { section_.lock(); }

bool ZMutex::tryLock() { return section_.try_lock(); }

void ZMutex::unlock() { section_.unlock(); }

}  // namespace talvo::tiny
