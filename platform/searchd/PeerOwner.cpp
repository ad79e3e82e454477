/*
 * Finds the user behind a loopback connection by turning the socket's two addresses into the text
 * of the kernel's tables and scanning those for the peer's row. loopbackPeerOwner asks the socket
 * for both ends, formats them once per table and hands each table to findSocketOwner, stopping at
 * the first hit.
 */
#include "platform/searchd/PeerOwner.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vesk::searchd {
namespace {

constexpr std::string_view kListening = "0A";
constexpr std::string_view kTimeWait = "06";

// One 32-bit word of an address as the kernel prints it: the word in memory order, read
// as a host integer.
void appendWord(std::string& out, const unsigned char* bytes) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
  out += text;
}

void appendPort(std::string& out, std::uint16_t port) {
  // A colon, four hex digits and the closing NUL. The port comes in host order, so 8080 prints as
  // ":1F90".
  char text[6];
  std::snprintf(text, sizeof text, ":%04X", static_cast<unsigned>(port));
  out += text;
}

}  // namespace

std::string kernelAddressV4(const unsigned char (&address)[4], std::uint16_t port) {
  std::string out;
  appendWord(out, address);
  appendPort(out, port);
  return out;
}

std::string kernelAddressMappedV6(const unsigned char (&address)[4], std::uint16_t port) {
  unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, address[0], address[1], address[2], address[3]};
  std::string out;
  for (int word = 0; word < 4; ++word) appendWord(out, mapped + 4 * word);
  appendPort(out, port);
  return out;
}

std::optional<uid_t> findSocketOwner(std::istream& table, std::string_view local, std::string_view remote) {
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, state, queues, timer, retransmits, uid;
    // The uid is the eighth field, because the queue pair and the timer pair are one word each.
    // Shorter lines are passed over.
    if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (localField != local || remoteField != remote || state == kListening || state == kTimeWait) continue;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    // The whole field must be a decimal number, or the row is skipped.
    if (error != std::errc() || end != uid.data() + uid.size()) continue;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

PeerOwner loopbackPeerOwner(int connectedFd, const std::filesystem::path& procNet) {
  sockaddr_in ours{};
  sockaddr_in peer{};
  socklen_t length = sizeof ours;
  if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
    return {PeerOwner::Kind::NotListed};
  length = sizeof peer;
  if (::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
    return {PeerOwner::Kind::NotListed};
  unsigned char oursBytes[4];
  unsigned char peerBytes[4];
  std::memcpy(oursBytes, &ours.sin_addr, 4);
  std::memcpy(peerBytes, &peer.sin_addr, 4);
  const std::uint16_t oursPort = ntohs(ours.sin_port);
  const std::uint16_t peerPort = ntohs(peer.sin_port);

  bool readable = false;
  // An IPv4 connection can be held by an IPv6 socket at the other end, which is listed in tcp6
  // alone, so both tables are tried.
  for (const bool v6 : {false, true}) {
    std::ifstream table(procNet / (v6 ? "tcp6" : "tcp"));
    if (!table) continue;
    readable = true;
    // The ends are swapped here, since the row wanted is written from the peer's side.
    const std::string local = v6 ? kernelAddressMappedV6(peerBytes, peerPort) : kernelAddressV4(peerBytes, peerPort);
    const std::string remote = v6 ? kernelAddressMappedV6(oursBytes, oursPort) : kernelAddressV4(oursBytes, oursPort);
    if (const auto uid = findSocketOwner(table, local, remote)) return {PeerOwner::Kind::Found, *uid};
  }
  // One table that opened is enough for NotListed.
  return {readable ? PeerOwner::Kind::NotListed : PeerOwner::Kind::Unreadable};
}

}  // namespace vesk::searchd
