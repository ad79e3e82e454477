#pragma once
// The client protocol's framing and packets: the 4-byte packet header, length-encoded
// integers and strings, and the packets the daemon sends (handshake, OK, ERR, EOF,
// column definitions, text rows) and reads (handshake response, commands).
// Every reader is bounded: a short or inconsistent packet is reported, never read past.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::searchd {

// The largest packet payload accepted from a client; a statement must fit in one packet
// (a packet of 0xFFFFFF bytes would go on in the next one, which is not accepted).
inline constexpr std::size_t kMaxPacketPayload = 0xfffffe;

// Capability flags the daemon announces and understands.
inline constexpr std::uint32_t kClientLongPassword = 0x00000001;
inline constexpr std::uint32_t kClientConnectWithDb = 0x00000008;
inline constexpr std::uint32_t kClientProtocol41 = 0x00000200;
inline constexpr std::uint32_t kClientTransactions = 0x00002000;
inline constexpr std::uint32_t kClientSecureConnection = 0x00008000;
inline constexpr std::uint32_t kClientPluginAuth = 0x00080000;
inline constexpr std::uint32_t kClientPluginAuthLenencData = 0x00200000;
inline constexpr std::uint32_t kServerCapabilities = kClientLongPassword | kClientProtocol41 | kClientTransactions |
                                                     kClientSecureConnection | kClientPluginAuth |
                                                     kClientPluginAuthLenencData;

inline constexpr std::uint8_t kComQuit = 0x01;
inline constexpr std::uint8_t kComQuery = 0x03;
inline constexpr std::uint8_t kComPing = 0x0e;

// Column types of result sets.
inline constexpr std::uint8_t kTypeLongLong = 0x08;
inline constexpr std::uint8_t kTypeVarString = 0xfd;

// Appends the wire forms of values to a byte string.
class PacketWriter {
 public:
  PacketWriter& u8(std::uint8_t value);
  PacketWriter& u16(std::uint16_t value);
  PacketWriter& u24(std::uint32_t value);
  PacketWriter& u32(std::uint32_t value);
  PacketWriter& lenencInt(std::uint64_t value);
  PacketWriter& lenencString(std::string_view text);
  PacketWriter& nulString(std::string_view text);
  PacketWriter& bytes(std::string_view data);
  PacketWriter& zeros(std::size_t count);

  const std::string& payload() const { return payload_; }
  std::string take() { return std::move(payload_); }

 private:
  std::string payload_;
};

// Reads wire values from a payload; every read fails (returns nullopt) rather than
// reading past the end.
class PacketReader {
 public:
  explicit PacketReader(std::string_view payload) : rest_(payload) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> lenencInt();
  std::optional<std::string_view> bytes(std::size_t count);
  std::optional<std::string_view> lenencString();
  std::optional<std::string_view> nulString();
  std::string_view rest() const { return rest_; }
  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Splits a byte stream into packets. Bytes are fed as they arrive; whole packets come out.
class PacketFramer {
 public:
  struct Packet {
    std::uint8_t sequence = 0;
    std::string payload;
  };

  // Adds received bytes.
  void feed(std::string_view data);
  // The next whole packet, or nullopt when more bytes are needed. A packet whose header
  // announces more than kMaxPacketPayload bytes sets
  // the oversize state: the stream cannot be read any further.
  std::optional<Packet> next();
  bool oversize() const { return oversize_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool oversize_ = false;
};

// Frames one payload with its header.
std::string framePacket(std::uint8_t sequence, std::string_view payload);

// The initial handshake (protocol 10) with a 20-byte scramble.
std::string handshakePayload(std::string_view serverVersion, std::uint32_t connectionId, std::string_view scramble);

// The client's handshake response (protocol 4.1 form).
struct HandshakeResponse {
  std::uint32_t capabilities = 0;
  std::string user;
  std::string authResponse;
  std::string database;
  std::string plugin;
};
std::optional<HandshakeResponse> parseHandshakeResponse(std::string_view payload);

std::string okPayload(std::uint64_t affectedRows, std::uint64_t lastInsertId = 0);
std::string errPayload(std::uint16_t code, std::string_view message, std::string_view sqlState = "42000");
std::string eofPayload();
std::string columnPayload(std::string_view name, std::uint8_t type);
// A text row: each value length-encoded, a missing one as NULL (0xFB).
std::string rowPayload(const std::vector<std::optional<std::string>>& values);

}  // namespace vesk::searchd
