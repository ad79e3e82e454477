// Fuzzes the daemon's packet reading: the framer over a byte stream cut at arbitrary
// places, the handshake response and the commands a session reads.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/searchd/StatementParser.h"
#include "platform/searchd/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vesk::searchd::PacketFramer framer;
  // The first byte picks the size of the pieces the stream arrives in.
  const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  bool first = true;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    framer.feed(input.substr(at, piece));
    while (auto packet = framer.next()) {
      if (first) {
        vesk::searchd::parseHandshakeResponse(packet->payload);
        first = false;
        continue;
      }
      vesk::searchd::PacketReader reader(packet->payload);
      const auto command = reader.u8();
      if (command == vesk::searchd::kComQuery) {
        try {
          vesk::searchd::parseStatement(reader.rest(), vesk::searchd::ParseOptions{true});
        } catch (const vesk::searchd::StatementError&) {
        }
      } else {
        while (reader.lenencString()) {
        }
      }
    }
    if (framer.oversize()) break;
  }
  return 0;
}
