#pragma once
// Test support: the vtable index of a virtual member function, so that tests can pin the
// slot order of an interface or a class. Under the Itanium C++ ABI a pointer to a
// virtual member function holds one more than the entry's byte offset in the vtable.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk::testing {

template <class Method>
std::size_t slotOf(Method method) {
  struct Representation {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(Method) == sizeof(Representation));
  Representation representation{};
  std::memcpy(&representation, &method, sizeof representation);
  return (representation.pointer - 1) / sizeof(void*);
}

}  // namespace vesk::testing
