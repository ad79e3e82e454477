/*
 * Keeps the table of libraries built into the platform and counts the references to each. A load
 * finds the entry that answers to the name, and a free finds it again by its handle, which is the
 * address of the entry itself. One mutex guards the counts and is held while attach or detach
 * runs.
 */
#include "platform/module/BuiltinLibraries.h"

#include <array>
#include <mutex>
#include <string>

#include "platform/richedit/RichEditLibrary.h"

namespace vesk::module {
namespace {

const std::array<const BuiltinLibrary*, 1> kLibraries = {&richedit::kControlLibrary};

struct Counts {
  std::mutex mutex;
  // Indexed like kLibraries: a count belongs to the entry at the same position.
  std::array<std::size_t, kLibraries.size()> references{};  // guarded by mutex
};

Counts& counts() {
  static Counts instance;
  return instance;
}

HMODULE handleOf(const BuiltinLibrary* library) noexcept {
  return const_cast<void*>(static_cast<const void*>(library));
}

}  // namespace

HMODULE loadBuiltinLibrary(std::u16string_view name) {
  for (std::size_t i = 0; i < kLibraries.size(); ++i) {
    if (!kLibraries[i]->answersTo(name)) continue;
    Counts& all = counts();
    const std::lock_guard lock(all.mutex);
    // Under the lock, a second loader gets the handle only after attach has finished. The mutex is
    // not recursive, so attach and detach must not load or free a built-in library themselves.
    if (all.references[i]++ == 0) kLibraries[i]->attach();
    return handleOf(kLibraries[i]);
  }
  return nullptr;
}

HMODULE loadBuiltinLibrary(std::wstring_view name) {
  std::u16string narrowed;
  for (const wchar_t c : name) {
    // Cutting such a character to 16 bits could produce a false match: 0x10041 would become "A".
    if (static_cast<std::uint32_t>(c) > 0xFFFF) return nullptr;  // no built-in name holds one
    narrowed.push_back(static_cast<char16_t>(c));
  }
  return loadBuiltinLibrary(narrowed);
}

bool freeBuiltinLibrary(HMODULE module) {
  for (std::size_t i = 0; i < kLibraries.size(); ++i) {
    if (handleOf(kLibraries[i]) != module) continue;
    Counts& all = counts();
    const std::lock_guard lock(all.mutex);
    if (all.references[i] == 0) return false;
    if (--all.references[i] == 0) kLibraries[i]->detach();
    return true;
  }
  return false;
}

bool isBuiltinLibrary(HMODULE module) noexcept {
  for (const BuiltinLibrary* library : kLibraries) {
    if (handleOf(library) == module) return true;
  }
  return false;
}

}  // namespace vesk::module
