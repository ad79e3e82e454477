#pragma once
// The instance key (PR_INSTANCE_KEY) that names a row of a table for the table's life.
// Forms: empty; category row "C" + eight lower-case hexadecimal digits of the category
// number (9 bytes); leaf row "L" + the 16 bytes of the row object's GUID + the low byte
// of the instance number (18 bytes); and "INVALID\0", which stands in for whatever a
// client hands back that is not a valid key. The bytes live inside the value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/mapi/MapiStructs.h"

class InstanceKey {
 public:
  static constexpr std::size_t kMaxSize = 18;

  InstanceKey() noexcept : length_(0) {}
  explicit InstanceKey(ULONG category) noexcept;
  InstanceKey(const GUID& object, ULONG instance) noexcept;
  // A client's key: a copy when it is valid, else the invalid form.
  explicit InstanceKey(const SBinary& binary) noexcept;
  InstanceKey(const BYTE* bytes, ULONG length) noexcept;

  InstanceKey(const InstanceKey& other) noexcept { assign(other); }
  InstanceKey& operator=(const InstanceKey& other) noexcept {
    assign(other);
    return *this;
  }

  void assign(const InstanceKey& other) noexcept;
  void clear() noexcept { length_ = 0; }
  bool isEmpty() const noexcept { return length_ == 0; }
  bool isValid() const noexcept;

  std::size_t size() const noexcept { return static_cast<std::size_t>(length_); }
  const BYTE* data() const noexcept { return bytes_.data(); }

  // Shorter keys order first; keys of one length by their bytes.
  int compare(const InstanceKey& other) const noexcept;
  friend bool operator==(const InstanceKey& a, const InstanceKey& b) noexcept { return a.compare(b) == 0; }
  friend bool operator!=(const InstanceKey& a, const InstanceKey& b) noexcept { return a.compare(b) != 0; }
  friend bool operator<(const InstanceKey& a, const InstanceKey& b) noexcept { return a.compare(b) < 0; }

  std::uint64_t hash() const noexcept;

  // The bytes into MAPI task memory linked to parent (a new root without one); an empty
  // key sets the count to 0 and leaves the pointer as it was.
  void toSBinary(SBinary& out, void* parent) const;
  std::string toBytes() const { return std::string(reinterpret_cast<const char*>(data()), size()); }
  // The GUID and instance number of a leaf key; any other length raises E_INVALIDARG.
  void decompose(GUID& object, ULONG& instance) const;

 private:
  void setInvalid() noexcept;

  std::array<BYTE, kMaxSize> bytes_;
  std::int16_t length_;
};

template <>
struct std::hash<InstanceKey> {
  std::size_t operator()(const InstanceKey& key) const noexcept { return static_cast<std::size_t>(key.hash()); }
};
