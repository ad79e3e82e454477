/*
 * Builds, checks, orders and exports the short byte strings that name table rows, each held in a
 * fixed array with a length beside it. Bytes from a client pass through isValidKey before being
 * copied, and whatever fails is replaced by one marker, so two different bad keys compare equal.
 * Comparison, hashing and export read just the first size() bytes, so what a longer earlier value
 * left behind has no effect.
 */
#include "comsupport/InstanceKey.h"

#include <cstdio>
#include <cstring>

#include "common/ErrorLocation.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "platform/hresults.h"

namespace {

constexpr std::size_t kCategorySize = 9;
constexpr std::size_t kLeafSize = 18;
constexpr char kInvalid[] = "INVALID";  // with its terminating zero: 8 bytes

bool isLowerHexDigit(BYTE c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A leaf is judged by its first byte and length alone, as the other 17 bytes can hold anything. A
// category must also have its digits as the category constructor writes them, so C0000001A fails.
bool isValidKey(const BYTE* bytes, std::size_t length) noexcept {
  if (bytes == nullptr || length == 0) return false;
  if (bytes[0] == 'L') return length == kLeafSize;
  if (bytes[0] != 'C' || length != kCategorySize) return false;
  for (std::size_t i = 1; i < kCategorySize; ++i) {
    if (!isLowerHexDigit(bytes[i])) return false;
  }
  return true;
}

}  // namespace

InstanceKey::InstanceKey(ULONG category) noexcept : length_(kCategorySize) {
  // One byte more than the key, for the zero that snprintf adds and the copy leaves out.
  char text[kCategorySize + 1];
  std::snprintf(text, sizeof text, "C%08x", category);
  std::memcpy(bytes_.data(), text, kCategorySize);
}

InstanceKey::InstanceKey(const GUID& object, ULONG instance) noexcept : length_(kLeafSize) {
  bytes_[0] = 'L';
  std::memcpy(bytes_.data() + 1, &object, sizeof(GUID));
  // Higher bits are dropped: 300 is stored as 44, and decompose returns 44.
  bytes_[kLeafSize - 1] = static_cast<BYTE>(instance & 0xFF);
}

InstanceKey::InstanceKey(const SBinary& binary) noexcept : InstanceKey(binary.lpb, binary.cb) {}

InstanceKey::InstanceKey(const BYTE* bytes, ULONG length) noexcept : length_(0) {
  // Nothing is read from a null pointer, whatever the length says.
  if (!isValidKey(bytes, length)) {
    setInvalid();
    return;
  }
  std::memcpy(bytes_.data(), bytes, length);
  length_ = static_cast<std::int16_t>(length);
}

void InstanceKey::assign(const InstanceKey& other) noexcept {
  length_ = other.length_;
  std::memcpy(bytes_.data(), other.bytes_.data(), other.size());
}

void InstanceKey::setInvalid() noexcept {
  std::memcpy(bytes_.data(), kInvalid, sizeof kInvalid);
  length_ = sizeof kInvalid;
}

bool InstanceKey::isValid() const noexcept { return isValidKey(data(), size()); }

int InstanceKey::compare(const InstanceKey& other) const noexcept {
  // Unequal lengths settle the order first, so memcmp always has size() bytes on both sides.
  if (length_ != other.length_) return length_ < other.length_ ? -1 : 1;
  const int result = std::memcmp(data(), other.data(), size());
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

std::uint64_t InstanceKey::hash() const noexcept {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < size(); ++i) h ^= bytes_[i] + 0x9e3779b9ull + (h << 6) + (h >> 2);
  return h;
}

void InstanceKey::toSBinary(SBinary& out, void* parent) const {
  InternalMapiAlloc::copyBinaryData(data(), static_cast<ULONG>(size()), &out.lpb, &out.cb, parent,
                                    MapiAlloc::taskMemoryFunctions());
}

void InstanceKey::decompose(GUID& object, ULONG& instance) const {
  if (size() != kLeafSize) {
    VESK_HERE("InstanceKey::decompose").raiseFormatted(E_INVALIDARG, "Wrong instance key size: %u", size());
  }
  std::memcpy(&object, data() + 1, sizeof(GUID));
  instance = bytes_[kLeafSize - 1];
}
