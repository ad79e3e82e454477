#pragma once
// Change notification for keys, across processes: a one-shot watch remembers the
// change stamps of its key (and of the subtree, when asked) and fires once when they
// differ, when the key is deleted, or when the handle it was armed on is closed.
// Changes made in this process are checked as they are written; changes of other
// processes are seen through inotify on the registry folder, by one thread that
// starts with the first watch.

#include <cstdint>
#include <functional>

#include "platform/registry/KeyHandles.h"

namespace registry {

using ChangeSignal = std::function<void()>;

// Arms a one-shot watch on the key of a handle (which needs KEY_NOTIFY). filter is a
// combination of the REG_NOTIFY_CHANGE_* bits; REG_NOTIFY_THREAD_AGNOSTIC is accepted.
// The signal runs once, on whatever thread sees the change; it must be quick and
// must not wait (it may arm another watch).
LONG watchKeyChange(HKEY key, bool watchSubtree, DWORD filter, ChangeSignal signal);

// Evaluates the watches of a hive (after it was written in this process).
void checkWatches(const Hive& hive);

// Fires the watches armed on a handle that was just closed (removed from the open
// handles first, so that no watch is armed on it after this).
void fireWatchesOf(HKEY key);

}  // namespace registry
