#pragma once
// Per-thread COM apartments. CoInitializeEx answers as on Windows: S_OK for the
// thread's first initialisation, S_FALSE when it is already initialised in the same
// mode, RPC_E_CHANGED_MODE when it is initialised in the other mode. Every successful
// call (S_OK or S_FALSE) is balanced by one CoUninitialize.

#include "platform/wintypes.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

enum class ApartmentKind { None, SingleThreaded, MultiThreaded };

HRESULT CoInitializeEx(void* reserved, DWORD coInit) noexcept;
void CoUninitialize() noexcept;

// The calling thread's apartment, None when COM is not initialised on it.
ApartmentKind currentApartment() noexcept;
