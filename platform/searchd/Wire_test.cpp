/*
 * Checks the packet code by round trips: what the writer and framePacket produce is read back by
 * the framer, the reader and the handshake parser, and shortened or oversized input must be
 * refused. The handshake test also runs the parsed answer through the native password check.
 */
#include "platform/searchd/Wire.h"

#include <gtest/gtest.h>

#include "platform/searchd/NativePassword.h"

namespace vesk::searchd {
namespace {

TEST(WireTest, FramerJoinsSplitPacketsAndStopsAtOversizedOnes) {
  // The second packet is complete with its header alone, and the third needs the third length
  // byte: 70000 is 70 11 01, low byte first.
  const std::string stream = framePacket(0, "abc") + framePacket(1, "") + framePacket(2, std::string(70000, 'x'));
  PacketFramer framer;
  std::vector<PacketFramer::Packet> packets;
  for (const char c : stream) {  // one byte at a time
    framer.feed(std::string_view(&c, 1));
    while (auto packet = framer.next()) packets.push_back(std::move(*packet));
  }
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].payload, "abc");
  EXPECT_EQ(packets[1].sequence, 1);
  EXPECT_EQ(packets[2].payload.size(), 70000u);

  PacketFramer oversized;
  // The explicit size keeps the trailing zero byte. The announced length 0xffffff is one above
  // kMaxPacketPayload, and the refusal needs no payload to follow.
  const std::string continued("\xff\xff\xff\x00", 4);
  oversized.feed(continued);
  EXPECT_FALSE(oversized.next());
  EXPECT_TRUE(oversized.oversize());
}

TEST(WireTest, LengthEncodedValuesRoundTripAndShortInputFails) {
  for (const std::uint64_t value : {0ull, 250ull, 251ull, 65535ull, 65536ull, 16777215ull, 16777216ull, ~0ull}) {
    PacketWriter writer;
    writer.lenencInt(value);
    PacketReader reader(writer.payload());
    EXPECT_EQ(reader.lenencInt(), value);
    EXPECT_TRUE(reader.atEnd());
    PacketReader truncated(std::string_view(writer.payload()).substr(0, writer.payload().size() - 1));
    EXPECT_FALSE(truncated.lenencInt().has_value());
  }
  // Splitting the literal keeps \x05 from taking a, b and c as further hex digits. The string
  // announces 5 bytes and holds 3.
  const std::string shortString(
      "\x05"
      "abc",
      4);
  PacketReader overlong(shortString);
  EXPECT_FALSE(overlong.lenencString().has_value());
}

TEST(WireTest, HandshakeResponseCarriesTheNativePasswordAnswer) {
  const std::string scramble = makeScramble();
  const std::string answer = nativePasswordAnswer(scramble, "s3cret");
  PacketWriter writer;
  // The fixed fields take 4 + 4 + 1 + 23 = 32 bytes and "user" with its zero 5 more, which gives
  // the 37 of the loop below: a shorter prefix ends before the user name is complete.
  writer.u32(kClientProtocol41 | kClientSecureConnection | kClientPluginAuth | kClientPluginAuthLenencData)
      .u32(1 << 24)
      .u8(33)
      .zeros(23)
      .nulString("user")
      .lenencString(answer)
      .nulString("mysql_native_password");
  const auto response = parseHandshakeResponse(writer.payload());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->user, "user");
  EXPECT_EQ(response->plugin, "mysql_native_password");
  EXPECT_TRUE(checkNativePassword(scramble, response->authResponse, passwordDigest("s3cret")));
  EXPECT_FALSE(checkNativePassword(scramble, response->authResponse, passwordDigest("other")));
  EXPECT_FALSE(checkNativePassword(scramble, "", passwordDigest("s3cret")));
  // Every truncation of the packet is refused, not read past.
  for (std::size_t size = 0; size < 37; ++size)
    EXPECT_FALSE(parseHandshakeResponse(std::string_view(writer.payload()).substr(0, size))) << size;
}

}  // namespace
}  // namespace vesk::searchd
