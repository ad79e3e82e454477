#pragma once
// The common MAPI allocations bound to the task-memory chain allocator, the one the
// backend hands to its clients.

#include <string>

#include "comsupport/MapiAllocFunctions.h"
#include "platform/mapi/MapiStructs.h"

namespace MapiAlloc {

// The task-memory chain allocator as an allocation record.
const MapiAllocFunctions& taskMemoryFunctions() noexcept;

void allocSPropTagArray(SPropTagArray** out, ULONG count, void* parent);
void copyStringA(const char* text, char** out, void* parent);
void copyStringW(const WCHAR* text, WCHAR** out, void* parent);
// The whole string, embedded zeros included, with a terminating zero.
void copyStringW(const std::u16string& text, WCHAR** out, void* parent);
void copyGuid(const GUID* guid, GUID** out, void* parent);

}  // namespace MapiAlloc
