// Fuzz target: instance keys that clients hand back. Any bytes give a valid key or the
// invalid form, never more than the key holds; leaf keys decompose and rebuild to themselves.

#include <cstdint>
#include <cstdlib>

#include "common/HResultException.h"
#include "comsupport/InstanceKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const InstanceKey key(size == 0 ? nullptr : data, static_cast<ULONG>(size));
  SBinary binary{static_cast<ULONG>(size), size == 0 ? nullptr : const_cast<BYTE*>(data)};
  const InstanceKey fromBinary(binary);
  if (key != fromBinary || key.size() > InstanceKey::kMaxSize) std::abort();
  key.hash();
  const InstanceKey copy = key;
  if (copy.compare(key) != 0 || copy.toBytes() != key.toBytes()) std::abort();
  if (key.isValid() && key.size() == InstanceKey::kMaxSize) {
    GUID object{};
    ULONG instance = 0;
    try {
      key.decompose(object, instance);
    } catch (const HResultException&) {
      std::abort();
    }
    if (InstanceKey(object, instance) != key) std::abort();
  }
  return 0;
}
