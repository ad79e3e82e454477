#pragma once
// Who holds the other end of a loopback TCP connection. The kernel lists every TCP
// socket of the machine with the uid of its owner (/proc/net/tcp and /proc/net/tcp6);
// the peer's socket is the one whose local address is the connection's remote address
// and whose remote address is the connection's local one. The daemon serves only
// connections whose peer socket belongs to its own user.

#include <sys/types.h>

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::searchd {

struct PeerOwner {
  enum class Kind {
    Found,       // uid holds the owner of the peer's socket
    NotListed,   // the tables hold no socket of that address pair
    Unreadable,  // the tables cannot be read
  };
  Kind kind = Kind::Unreadable;
  uid_t uid = 0;
};

// The owner of the peer socket of a connected TCP socket. The tables are read from
// procNet (the folder holding "tcp" and "tcp6").
PeerOwner loopbackPeerOwner(int connectedFd, const std::filesystem::path& procNet = "/proc/net");

// The kernel's text of a socket address in those tables ("0100007F:1F90" for
// 127.0.0.1:8080 on a little-endian machine): the IPv4 form, and the form an IPv6 socket
// that reached an IPv4 address through its mapped form is listed under.
std::string kernelAddressV4(const unsigned char (&address)[4], std::uint16_t port);
std::string kernelAddressMappedV6(const unsigned char (&address)[4], std::uint16_t port);

// The uid of the table's socket with that local and remote address (a listening socket
// or one in TIME_WAIT, which has no owner any more, never counts).
std::optional<uid_t> findSocketOwner(std::istream& table, std::string_view local, std::string_view remote);

}  // namespace vesk::searchd
