/*
 * Counts the backend's set-up calls in an atomic, so that calls from several threads are all
 * counted.
 */
#include "platform/crashguard/CrashGuard.h"

#include <atomic>

namespace crashguard {
namespace {

std::atomic<unsigned> dbServerCalls{0};

}  // namespace

void initDbServer() noexcept { ++dbServerCalls; }

void initRtfWrapper() noexcept {}

unsigned initDbServerCalls() noexcept { return dbServerCalls.load(); }

}  // namespace crashguard
