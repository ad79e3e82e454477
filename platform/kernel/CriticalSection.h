#pragma once
// Critical sections: recursive in-process locks. The owning thread may enter again
// and must leave as often as it entered; TryEnterCriticalSection never blocks.
// CriticalSection is also a standard Lockable, for std::lock_guard and the like.

#include <mutex>

#include "platform/wintypes.h"

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock() { section_.lock(); }
  bool try_lock() { return section_.try_lock(); }
  void unlock() { section_.unlock(); }

 private:
  std::recursive_mutex section_;
};

using CRITICAL_SECTION = CriticalSection;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// The section is ready from its construction and freed with it; these two keep the
// usual call sequence valid and do nothing more.
inline void InitializeCriticalSection(LPCRITICAL_SECTION) noexcept {}
inline void DeleteCriticalSection(LPCRITICAL_SECTION) noexcept {}

inline void EnterCriticalSection(LPCRITICAL_SECTION section) { section->lock(); }
inline BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return section->try_lock() ? TRUE : FALSE; }
inline void LeaveCriticalSection(LPCRITICAL_SECTION section) { section->unlock(); }
