/*
 * Builds and takes apart packets of the MySQL client protocol. The payload builders each fill one
 * writer through chained calls and take its string; framePacket puts the header in front. In the
 * other direction, received bytes go into the framer, whole payloads come out, and a reader
 * consumes a payload from the front, giving nullopt when bytes are lacking. Multi-byte numbers go
 * low byte first. The reader's views point into the payload it was given, so that payload must
 * outlive them.
 */
#include "platform/searchd/Wire.h"

namespace vesk::searchd {

PacketWriter& PacketWriter::u8(std::uint8_t value) {
  payload_.push_back(static_cast<char>(value));
  return *this;
}

PacketWriter& PacketWriter::u16(std::uint16_t value) { return u8(value & 0xff).u8(value >> 8); }

PacketWriter& PacketWriter::u24(std::uint32_t value) {
  return u8(value & 0xff).u8((value >> 8) & 0xff).u8((value >> 16) & 0xff);
}

PacketWriter& PacketWriter::u32(std::uint32_t value) { return u16(value & 0xffff).u16(value >> 16); }

// The first byte tells the width: up to 250 it is the value itself, while 0xfc, 0xfd and 0xfe
// announce 2, 3 and 8 bytes. So 250 is FA, 251 is FC FB 00 and 65536 is FD 00 00 01. 0xfb and 0xff
// never begin a number, as rows use 0xfb for NULL and error packets begin with 0xff.
PacketWriter& PacketWriter::lenencInt(std::uint64_t value) {
  if (value < 251) return u8(static_cast<std::uint8_t>(value));
  if (value < 0x10000) return u8(0xfc).u16(static_cast<std::uint16_t>(value));
  if (value < 0x1000000) return u8(0xfd).u24(static_cast<std::uint32_t>(value));
  u8(0xfe);
  for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

PacketWriter& PacketWriter::lenencString(std::string_view text) { return lenencInt(text.size()).bytes(text); }

PacketWriter& PacketWriter::nulString(std::string_view text) { return bytes(text).u8(0); }

PacketWriter& PacketWriter::bytes(std::string_view data) {
  payload_.append(data);
  return *this;
}

PacketWriter& PacketWriter::zeros(std::size_t count) {
  payload_.append(count, '\0');
  return *this;
}

std::optional<std::uint8_t> PacketReader::u8() {
  if (rest_.empty()) return std::nullopt;
  const auto value = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return value;
}

std::optional<std::uint16_t> PacketReader::u16() {
  const auto data = bytes(2);
  if (!data) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>((*data)[0]) |
                                    (static_cast<std::uint8_t>((*data)[1]) << 8));
}

std::optional<std::uint32_t> PacketReader::u32() {
  const auto data = bytes(4);
  if (!data) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>((*data)[i]);
  return value;
}

std::optional<std::uint64_t> PacketReader::lenencInt() {
  const auto first = u8();
  if (!first) return std::nullopt;
  std::size_t width = 0;
  switch (*first) {
    case 0xfc: width = 2; break;
    case 0xfd: width = 3; break;
    case 0xfe: width = 8; break;
    case 0xfb:
    case 0xff: return std::nullopt;
    default: return *first;
  }
  const auto data = bytes(width);
  if (!data) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>((*data)[i]);
  return value;
}

std::optional<std::string_view> PacketReader::bytes(std::size_t count) {
  // Comparing with what is left, rather than adding to a position, keeps a huge announced length
  // from overflowing. A failed read here consumes nothing.
  if (count > rest_.size()) return std::nullopt;
  const auto data = rest_.substr(0, count);
  rest_.remove_prefix(count);
  return data;
}

std::optional<std::string_view> PacketReader::lenencString() {
  const auto length = lenencInt();
  if (!length) return std::nullopt;
  return bytes(*length);
}

std::optional<std::string_view> PacketReader::nulString() {
  const auto end = rest_.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  const auto text = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  return text;
}

void PacketFramer::feed(std::string_view data) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(data);
}

std::optional<PacketFramer::Packet> PacketFramer::next() {
  if (oversize_) return std::nullopt;
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::size_t length = header[0] | (header[1] << 8) | (header[2] << 16);
  // The header alone decides, before any payload is waited for. The state sticks: later calls give
  // nullopt as well, so the caller must look at oversize() to tell this from a packet still
  // arriving.
  if (length > kMaxPacketPayload) {
    oversize_ = true;
    return std::nullopt;
  }
  if (available < 4 + length) return std::nullopt;
  Packet packet{header[3], buffer_.substr(start_ + 4, length)};
  start_ += 4 + length;
  // Consumed bytes are erased once they exceed 1 MiB and half the buffer, so an erase moves fewer
  // bytes than it frees: with 1.5 MiB consumed of 2 MiB, it moves 0.5 MiB.
  if (start_ > (1u << 20) && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return packet;
}

std::string framePacket(std::uint8_t sequence, std::string_view payload) {
  PacketWriter writer;
  // The length field has three bytes, so the payload must not exceed 0xffffff bytes.
  writer.u24(static_cast<std::uint32_t>(payload.size())).u8(sequence).bytes(payload);
  return writer.take();
}

std::string handshakePayload(std::string_view serverVersion, std::uint32_t connectionId, std::string_view scramble) {
  PacketWriter writer;
  writer.u8(10).nulString(serverVersion).u32(connectionId);
  // The scramble travels in two parts, 8 bytes here and the rest after the filler; with fewer than
  // 8 bytes, substr(8) throws. The length byte below counts the closing zero too, so a 20-byte
  // scramble gives 21.
  writer.bytes(scramble.substr(0, 8)).u8(0);
  writer.u16(kServerCapabilities & 0xffff).u8(33).u16(0x0002).u16(kServerCapabilities >> 16);
  writer.u8(static_cast<std::uint8_t>(scramble.size() + 1)).zeros(10);
  writer.bytes(scramble.substr(8)).u8(0);
  writer.nulString("mysql_native_password");
  return writer.take();
}

std::optional<HandshakeResponse> parseHandshakeResponse(std::string_view payload) {
  PacketReader reader(payload);
  HandshakeResponse response;
  const auto capabilities = reader.u32();
  if (!capabilities || (*capabilities & kClientProtocol41) == 0) return std::nullopt;
  response.capabilities = *capabilities;
  if (!reader.u32() || !reader.u8() || !reader.bytes(23)) return std::nullopt;
  const auto user = reader.nulString();
  if (!user) return std::nullopt;
  response.user = *user;
  std::optional<std::string_view> auth;
  // The client's flags choose how the end of the answer is told: a length-encoded size, a single
  // length byte, or a closing zero. Reading the wrong form would shift the fields after it.
  if (response.capabilities & kClientPluginAuthLenencData) {
    auth = reader.lenencString();
  } else if (response.capabilities & kClientSecureConnection) {
    const auto length = reader.u8();
    if (length) auth = reader.bytes(*length);
  } else {
    auth = reader.nulString();
  }
  if (!auth) return std::nullopt;
  response.authResponse = *auth;
  if ((response.capabilities & kClientConnectWithDb) && !reader.atEnd()) {
    const auto database = reader.nulString();
    if (!database) return std::nullopt;
    response.database = *database;
  }
  if ((response.capabilities & kClientPluginAuth) && !reader.atEnd()) {
    // A plugin name without its closing zero is accepted as the rest of the packet, whereas an
    // unterminated database name is refused.
    const auto plugin = reader.nulString();
    response.plugin = plugin ? std::string(*plugin) : std::string(reader.rest());
  }
  return response;
}

std::string okPayload(std::uint64_t affectedRows, std::uint64_t lastInsertId) {
  PacketWriter writer;
  writer.u8(0).lenencInt(affectedRows).lenencInt(lastInsertId).u16(0x0002).u16(0);
  return writer.take();
}

std::string errPayload(std::uint16_t code, std::string_view message, std::string_view sqlState) {
  PacketWriter writer;
  // The message has no length or closing zero and runs to the end of the packet. The state before
  // it is cut to 5 bytes but not padded, so callers must pass a full 5.
  writer.u8(0xff).u16(code).u8('#').bytes(sqlState.substr(0, 5)).bytes(message);
  return writer.take();
}

std::string eofPayload() {
  PacketWriter writer;
  writer.u8(0xfe).u16(0).u16(0x0002);
  return writer.take();
}

std::string columnPayload(std::string_view name, std::uint8_t type) {
  PacketWriter writer;
  writer.lenencString("def").lenencString("").lenencString("").lenencString("");
  writer.lenencString(name).lenencString(name);
  // 0x0c is the byte count of the fixed fields after it: 2 + 4 + 1 + 2 + 1 + 2 = 12. A change to
  // their widths must change it too.
  writer.u8(0x0c).u16(33).u32(type == kTypeLongLong ? 20 : 255).u8(type).u16(0).u8(0).u16(0);
  return writer.take();
}

std::string rowPayload(const std::vector<std::optional<std::string>>& values) {
  PacketWriter writer;
  for (const auto& value : values) {
    if (value)
      writer.lenencString(*value);
    else
      writer.u8(0xfb);
  }
  return writer.take();
}

}  // namespace vesk::searchd
