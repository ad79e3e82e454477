#pragma once
// The bytes of calls between a local server and its clients: fixed-width integers,
// GUIDs and counted byte strings, written and read in the machine's own byte order
// (both ends run on one machine). Every message is bounded by kMaxRemoteMessage; what
// does not fit is refused with kRemoteMessageTooLarge, never cut.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/hresults.h"
#include "platform/wintypes.h"

inline constexpr std::size_t kMaxRemoteMessage = std::size_t{64} << 20;
inline constexpr HRESULT kRemoteMessageTooLarge = STG_E_MEDIUMFULL;

class RemoteMessageWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value) { raw(&value, sizeof value); }
  void u64(std::uint64_t value) { raw(&value, sizeof value); }
  void guid(const GUID& value) { raw(&value, sizeof value); }
  // A length (64 bits) and the bytes.
  void bytes(std::string_view value) {
    u64(value.size());
    bytes_.append(value);
  }
  bool fits() const noexcept { return bytes_.size() <= kMaxRemoteMessage; }
  std::string& data() noexcept { return bytes_; }

 private:
  void raw(const void* data, std::size_t size) { bytes_.append(static_cast<const char*>(data), size); }

  std::string bytes_;
};

// Each read is false, and reads nothing, when the message holds too few bytes.
class RemoteMessageReader {
 public:
  explicit RemoteMessageReader(std::string_view bytes) noexcept : rest_(bytes) {}

  bool u8(std::uint8_t& value) noexcept { return raw(&value, sizeof value); }
  bool u32(std::uint32_t& value) noexcept { return raw(&value, sizeof value); }
  bool u64(std::uint64_t& value) noexcept { return raw(&value, sizeof value); }
  bool guid(GUID& value) noexcept { return raw(&value, sizeof value); }
  bool bytes(std::string& value) {
    std::string_view view;
    if (!bytes(view)) return false;
    value.assign(view);
    return true;
  }
  bool bytes(std::string_view& value) noexcept {
    std::uint64_t length = 0;
    if (rest_.size() < sizeof length) return false;
    std::memcpy(&length, rest_.data(), sizeof length);
    if (length > rest_.size() - sizeof length) return false;
    value = rest_.substr(sizeof length, length);
    rest_.remove_prefix(sizeof length + length);
    return true;
  }
  // What is left unread.
  std::string_view rest() const noexcept { return rest_; }
  std::size_t remaining() const noexcept { return rest_.size(); }
  bool atEnd() const noexcept { return rest_.empty(); }

 private:
  bool raw(void* out, std::size_t size) noexcept {
    if (rest_.size() < size) return false;
    std::memcpy(out, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
  }

  std::string_view rest_;
};
