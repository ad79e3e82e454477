#include "common/ZMutex.h"

namespace talvo::tiny {

ZMutex::~ZMutex() = default;

void ZMutex::lock() { section_.lock(); }

bool ZMutex::tryLock() { return section_.try_lock(); }

void ZMutex::unlock() { section_.unlock(); }

void ZMutex::enter() { lock(); }

void ZMutex::acquire() { lock(); }

bool ZMutex::tryEnter() { return tryLock(); }

bool ZMutex::tryAcquire() { return tryLock(); }

void ZMutex::take() { lock(); }

void ZMutex::leave() { unlock(); }

}  // namespace talvo::tiny
