#pragma once
// A byte array in memory behind ILockBytes: it starts with a copy of `initial` and
// grows as it is written or sized. Safe for calls from several threads. Region locks
// are not supported (STG_E_INVALIDFUNCTION); Stat reports STGTY_LOCKBYTES without a
// name.

#include <span>

#include "platform/com/LockBytes.h"

HRESULT createMemoryLockBytes(std::span<const BYTE> initial, ILockBytes** out);
