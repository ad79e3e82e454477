#pragma once
// The 16-byte identifier of every object, store and namespace, in the memory layout
// of the platform GUID. Text forms: braced upper case (38 characters), plain lower
// case (36), and the 16 raw bytes. Ordered by its bytes in memory order.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/wintypes.h"

class Guid {
 public:
  Guid() noexcept : value_(GUID_NULL) {}
  explicit Guid(const GUID* guid);
  Guid(const GUID& guid) noexcept : value_(guid) {}
  explicit Guid(const std::string& text);

  static Guid create();
  // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", optionally braced, with surrounding
  // blanks, tabs and line ends ignored. Leaves out unchanged on failure.
  static bool parse(const char* text, GUID& out);

  HRESULT tryAssign(const std::string& text);
  Guid& operator=(const std::string& text);

  void setData(const void* data, std::uint32_t size);
  void setData(const std::string& bytes);

  std::wstring toWString() const;
  std::string toString() const;
  std::string toPlainString() const;
  std::string toBinary() const;

  const GUID& get() const noexcept { return value_; }
  operator const GUID&() const noexcept { return value_; }
  const std::uint8_t* bytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(&value_); }

  bool isSet() const noexcept;
  explicit operator bool() const noexcept { return isSet(); }

  std::uint64_t hash() const noexcept;

  friend bool operator==(const Guid& a, const Guid& b) noexcept;
  friend bool operator!=(const Guid& a, const Guid& b) noexcept { return !(a == b); }
  friend bool operator<(const Guid& a, const Guid& b) noexcept;

 private:
  GUID value_;
};

bool isNullGuid(const GUID& guid) noexcept;

// The identifier that the full-text indexing service compares its queries with.
const Guid& ftsClassifierGuid();

template <>
struct std::hash<Guid> {
  std::size_t operator()(const Guid& guid) const noexcept { return static_cast<std::size_t>(guid.hash()); }
};
