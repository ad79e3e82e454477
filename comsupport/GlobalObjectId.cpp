/*
 * Builds calendar global object ids and converts between their forms, as byte strings cut and
 * joined at fixed offsets. Ids made from a UID end in assemble, which writes the header, while
 * normalizeTextUid keeps the header it was given. Both converters pass isWellFormed and then
 * dataForm before they cut out the UID, because the byte readers do no bounds check of their own.
 * hashBytes stands apart and takes any bytes.
 */
#include "comsupport/GlobalObjectId.h"

#include <chrono>
#include <cstring>

#include "common/Guid.h"
#include "common/SizeCast.h"

namespace {

constexpr char kClassId[] = "\x04\x00\x00\x00\x82\x00\xE0\x00\x74\xC5\xB7\x10\x1A\x82\xE0\x08";
constexpr char kNamespaceGuid[] = "\x4D\x14\xC6\x8E\x6D\x28\x59\x40\xB1\x9A\x7D\x3D\x1D\xC1\xF8\xD2";
constexpr char kVCalTag[] = "vCal-Uid\x01\x00\x00\x00";
constexpr std::size_t kGuidSize = 16;
constexpr std::size_t kVCalTagSize = 12;
constexpr std::size_t kCreationTimeOffset = 20;
constexpr std::size_t kDataSizeOffset = 36;
constexpr std::size_t kDataOffset = 40;
constexpr std::size_t kNamespaceUidOffset = kDataOffset + kGuidSize;
constexpr std::size_t kVCalUidOffset = kDataOffset + kVCalTagSize;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;

enum class DataForm { Namespace, VCal, Other };

// Needs four bytes from offset on. The cast to unsigned char stops a byte such as 0xE0 from being
// sign-extended over the higher ones.
std::uint32_t readLe32(const std::string& bytes, std::size_t offset) noexcept {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

void appendLe(std::string& bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool hasClassId(const std::string& id) noexcept {
  return id.size() > kGuidSize && std::memcmp(id.data(), kClassId, kGuidSize) == 0;
}

bool isWellFormed(const std::string& id) noexcept {
  // The length test comes first so that the size field can be read. An id of 59 bytes passes only
  // when that field says 19.
  return id.size() > kDataOffset && id.size() - kDataOffset == readLe32(id, kDataSizeOffset);
}

DataForm dataForm(const std::string& id) noexcept {
  // Testing the size first keeps the unsigned subtraction from wrapping on short ids.
  const std::size_t remaining = id.size() > kDataOffset ? id.size() - kDataOffset : 0;
  if (remaining >= kGuidSize && std::memcmp(id.data() + kDataOffset, kNamespaceGuid, kGuidSize) == 0) {
    return DataForm::Namespace;
  }
  if (remaining >= kVCalTagSize && std::memcmp(id.data() + kDataOffset, kVCalTag, kVCalTagSize) == 0) {
    return DataForm::VCal;
  }
  return DataForm::Other;
}

bool isAsciiUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }

std::string asciiLowered(std::string text) {
  for (char& c : text) {
    if (isAsciiUpper(c)) c = static_cast<char>(c + 0x20);
  }
  return text;
}

// The current time as a FILETIME value, the creation time of the published format.
std::uint64_t currentFileTime() {
  const auto sinceUnixEpoch = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(sinceUnixEpoch.count() + kUnixEpochAsFileTime);
}

// Class id, zero instance date, creation time, zero reserved bytes, data size, data.
std::string assemble(std::uint64_t creationTime, const std::string& data) {
  // The length is given because the class id contains zero bytes, at which a plain C string would
  // end.
  std::string id(kClassId, kGuidSize);
  id.reserve(kDataOffset + data.size());
  // These 4, 8 and 8 bytes follow the 16 of the class id and so put the data size at offset 36.
  appendLe(id, 0, 4);
  appendLe(id, creationTime, 8);
  appendLe(id, 0, 8);
  appendLe(id, size_cast<std::uint32_t>(data.size()), 4);
  id += data;
  return id;
}

}  // namespace

namespace GlobalObjectId {

bool clearInstanceDate(std::string& id) {
  if (id.size() < kCreationTimeOffset || !hasClassId(id)) return false;
  std::memset(id.data() + kGuidSize, 0, 4);
  return true;
}

std::string build(const std::string& uid, bool inNamespace) {
  const std::string text = uid.empty() ? Guid::create().toBinary() : uid;
  if (inNamespace) return assemble(0, std::string(kNamespaceGuid, kGuidSize) + asciiLowered(text));
  return assemble(currentFileTime(), text);
}

std::string fromUid(const std::string& uid) { return build(uid, false); }

bool normalizeTextUid(const std::string& id, std::string& out) {
  if (!isWellFormed(id) || dataForm(id) != DataForm::VCal) return false;
  std::string uid = id.substr(kVCalUidOffset);
  if (!uid.empty() && uid.back() == '\0') uid.pop_back();
  const std::string data = std::string(kNamespaceGuid, kGuidSize) + uid;
  // The header is copied up to the size field and the size is worked out anew: 16 GUID bytes
  // replace the 12 of the tag, so a 9-byte UID gives 25.
  std::string normalized = id.substr(0, kDataSizeOffset);
  appendLe(normalized, size_cast<std::uint32_t>(data.size()), 4);
  normalized += data;
  out = std::move(normalized);
  return true;
}

bool lowerCaseUid(std::string& id) {
  if (!isWellFormed(id) || dataForm(id) != DataForm::Namespace || id.size() < kNamespaceUidOffset) return false;
  const std::string uid = id.substr(kNamespaceUidOffset);
  bool hasUpper = false;
  for (char c : uid) hasUpper = hasUpper || isAsciiUpper(c);
  if (!hasUpper) return false;
  // build writes a fresh header, so the instance date and creation time become zero as well. The
  // UID has an upper-case letter and thus is not empty, so no new GUID is drawn.
  id = build(uid, true);
  return true;
}

}  // namespace GlobalObjectId

std::uint32_t hashBytes(const std::string& bytes) noexcept {
  std::uint32_t h = 0;
  for (char c : bytes) {
    // The byte is widened with its sign, so 0xFF adds 0xFFFFFFFF; the unsigned sums wrap modulo
    // 2^32.
    h += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}
