/*
 * Binds the InternalMapiAlloc helpers to one fixed record of allocation functions, so that a
 * caller names only the source, the out pointer and the parent.
 */
#include "comsupport/MapiAlloc.h"

#include "common/SizeCast.h"
#include "platform/com/TaskMemoryChain.h"
#include "comsupport/InternalMapiAlloc.h"

namespace MapiAlloc {

const MapiAllocFunctions& taskMemoryFunctions() noexcept {
  // The record has static storage, so the returned reference does not dangle.
  static constexpr MapiAllocFunctions functions{taskMemAllocateBuffer, taskMemAllocateMore, taskMemFreeBuffer};
  return functions;
}

void allocSPropTagArray(SPropTagArray** out, ULONG count, void* parent) {
  InternalMapiAlloc::allocSPropTagArray(out, count, parent, taskMemoryFunctions());
}

void copyStringA(const char* text, char** out, void* parent) {
  InternalMapiAlloc::copyStringA(text, out, parent, taskMemoryFunctions());
}

void copyStringW(const WCHAR* text, WCHAR** out, void* parent) {
  InternalMapiAlloc::copyStringW(text, out, parent, taskMemoryFunctions());
}

void copyStringW(const std::u16string& text, WCHAR** out, void* parent) {
  // The length goes along because a scan for the terminator would stop early: u"a\0b" has size 3
  // but would count as one character.
  InternalMapiAlloc::copyStringWLen(text.c_str(), size_cast<ULONG>(text.size()), out, parent, taskMemoryFunctions());
}

void copyGuid(const GUID* guid, GUID** out, void* parent) {
  InternalMapiAlloc::copyGuid(guid, out, parent, taskMemoryFunctions());
}

}  // namespace MapiAlloc
