// The daemon's listener in-process, with small bounds: connections that never log in
// are held to their own few slots, ended after the login time-out or to make room for a
// newer connection, so logged-in sessions always find room and the owner always gets
// in; connections of another user are refused at once.

#include "platform/searchd/Server.h"
#include "platform/searchd/PeerOwner.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <bit>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/searchd/testing/SearchDaemon.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/Watchdog.h"

namespace vesk::searchd {
namespace {

using testing::MysqlHandle;

constexpr const char* kSecret = "the daemon's secret";

// A TCP connection that reads the daemon's first packet and then says nothing. Given
// beforeConnect, it binds first and tells its own port before it connects.
class SilentClient {
 public:
  explicit SilentClient(std::uint16_t port, const std::function<void(std::uint16_t)>& beforeConnect = {})
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A safeguard only: the reads below wait for the daemon's own answer or end.
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (beforeConnect) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof own;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        throw std::runtime_error("cannot bind");
      beforeConnect(ntohs(own.sin_port));
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect");
    first_ = readPacket();
  }
  ~SilentClient() { ::close(fd_); }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

  // The payload of the daemon's first packet: its handshake (protocol 10) or an error
  // (0xFF, then the error number).
  const std::string& first() const { return first_; }
  bool refused(std::uint16_t code) const {
    return first_.size() >= 3 && static_cast<unsigned char>(first_[0]) == 0xFF &&
           (static_cast<unsigned char>(first_[1]) | (static_cast<unsigned char>(first_[2]) << 8)) == code;
  }
  // Waits until the daemon ends the connection; false when the safeguard ran out first.
  bool endedByTheDaemon() {
    char buffer[256];
    for (;;) {
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count == 0) return true;
      if (count < 0) return false;
    }
  }

 private:
  std::string readExactly(std::size_t size) {
    std::string bytes;
    char buffer[256];
    while (bytes.size() < size) {
      const ssize_t count = ::recv(fd_, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
      if (count <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
  }
  std::string readPacket() {
    const std::string header = readExactly(4);
    if (header.size() != 4) return {};
    const std::size_t length = static_cast<unsigned char>(header[0]) | (static_cast<unsigned char>(header[1]) << 8) |
                               (static_cast<unsigned char>(header[2]) << 16);
    return readExactly(length);
  }

  int fd_;
  std::string first_;
};

class ServerSlotsTest : public ::testing::Test {
 protected:
  ServerSlotsTest() : catalog_(vesk::testing::testSubdir("store")) {
    ServerOptions options;
    options.secret = kSecret;
    options.maxSessions = 4;
    options.maxUnauthenticated = 2;
    options.loginTimeout = std::chrono::milliseconds(200);
    start(options);
  }
  ~ServerSlotsTest() override { server_->stop(); }

  void start(const ServerOptions& options) {
    if (server_) server_->stop();
    server_ = std::make_unique<Server>(catalog_, options);
    server_->start();
  }

  MysqlHandle login() {
    MysqlHandle handle(mysql_init(nullptr));
    const unsigned timeout = 30;
    mysql_options(handle.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(handle.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
    if (mysql_real_connect(handle.get(), "127.0.0.1", nullptr, kSecret, nullptr, server_->port(), nullptr, 0) ==
        nullptr)
      lastError_ = mysql_errno(handle.get());
    else
      lastError_ = 0;
    return handle;
  }

  Catalog catalog_;
  std::unique_ptr<Server> server_;
  unsigned lastError_ = 0;
};

TEST_F(ServerSlotsTest, ConnectionsThatNeverLogInCannotCrowdOutLoggedInSessions) {
  const vesk::testing::Watchdog watchdog("the daemon's session slots");
  MysqlHandle first = login();
  ASSERT_EQ(lastError_, 0u);
  {
    // Two silent connections fill the slots of connections waiting for their login; a
    // third gets its turn, and the oldest of them is ended to make room.
    SilentClient one(server_->port());
    SilentClient two(server_->port());
    EXPECT_EQ(static_cast<unsigned char>(one.first().at(0)), 10) << "a handshake";
    EXPECT_EQ(static_cast<unsigned char>(two.first().at(0)), 10);
    SilentClient three(server_->port());
    EXPECT_EQ(static_cast<unsigned char>(three.first().at(0)), 10);
    EXPECT_TRUE(one.endedByTheDaemon());
    // A logged-in session is served meanwhile; the last of the four slots is a logged-in one's.
    EXPECT_EQ(mysql_ping(first.get()), 0);
    // The daemon ends the other silent connections once their login time has passed.
    EXPECT_TRUE(two.endedByTheDaemon());
    EXPECT_TRUE(three.endedByTheDaemon());
  }
  // Their slots are free again: a login succeeds and fills the session slots.
  std::vector<MysqlHandle> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(login());
    EXPECT_EQ(lastError_, 0u) << i;
  }
  login();
  EXPECT_EQ(lastError_, static_cast<unsigned>(ER_CON_COUNT_ERROR)) << "all four slots are taken";
  for (const auto& session : sessions) EXPECT_EQ(mysql_ping(session.get()), 0);
}

// Another user who keeps every slot of connections waiting for their login taken, and
// opens a new connection each time the daemon ends one, never keeps the owner out.
TEST_F(ServerSlotsTest, TheOwnerLogsInWhileEightOtherConnectionsNeverDo) {
  const vesk::testing::Watchdog watchdog("the owner's logins");
  ServerOptions options;
  options.secret = kSecret;
  // Long enough that only making room, never the time-out, lets the owner in.
  options.loginTimeout = std::chrono::minutes(5);
  start(options);
  std::list<SilentClient> silent;
  for (std::size_t i = 0; i < options.maxUnauthenticated; ++i) silent.emplace_back(server_->port());
  std::vector<MysqlHandle> owner;
  for (int round = 0; round < 5; ++round) {
    owner.push_back(login());
    EXPECT_EQ(lastError_, 0u) << round;
    // The oldest silent connection made room; the other user opens another at once.
    EXPECT_TRUE(silent.front().endedByTheDaemon()) << round;
    silent.pop_front();
    silent.emplace_back(server_->port());
    EXPECT_EQ(static_cast<unsigned char>(silent.back().first().at(0)), 10) << round;
  }
  for (const auto& session : owner) EXPECT_EQ(mysql_ping(session.get()), 0);
}

TEST(PeerOwnerTest, TheKernelsAddressTextsAndTheOwnerOfAnAddressPair) {
  const unsigned char loopback[4] = {127, 0, 0, 1};
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(kernelAddressV4(loopback, 8080), "0100007F:1F90");
    EXPECT_EQ(kernelAddressMappedV6(loopback, 8080), "0000000000000000FFFF00000100007F:1F90");
  }
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:C000 0100007F:1F90 06 00000000:00000000 03:00000001 00000000     0        0 0 3 0\n"
      "   2: 0100007F:C001 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 7 1 0 20 4 30 10 "
      "-1\n";
  const struct {
    const char* local;
    const char* remote;
    std::optional<uid_t> owner;
  } cases[] = {
      {"0100007F:C001", "0100007F:1F90", 1001},          // an established socket
      {"0100007F:1F90", "00000000:0000", std::nullopt},  // the listener is no peer
      {"0100007F:C000", "0100007F:1F90", std::nullopt},  // TIME_WAIT has no owner
      {"0100007F:1F90", "0100007F:C001", std::nullopt},  // the pair the wrong way round
  };
  for (const auto& c : cases) {
    std::istringstream in(table);
    EXPECT_EQ(findSocketOwner(in, c.local, c.remote), c.owner) << c.local << " " << c.remote;
  }
}

// The daemon reads whose the peer's socket is from the kernel's tables: here tables of
// the test's own, which list the client's socket under one owner or another.
TEST_F(ServerSlotsTest, AConnectionIsServedOnlyWhenItsPeerSocketIsTheDaemonUsers) {
  const vesk::testing::Watchdog watchdog("the peer's owner");
  const auto procNet = vesk::testing::testSubdir("net");
  ServerOptions options;
  options.secret = kSecret;
  options.procNet = procNet;
  start(options);
  const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  const std::uint16_t daemonPort = server_->port();
  const unsigned char loopback[4] = {127, 0, 0, 1};
  const struct {
    std::optional<uid_t> listedOwner;  // none: the client's socket is not listed
    bool served;
  } cases[] = {{::geteuid(), true}, {::geteuid() + 1, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SilentClient client(daemonPort, [&](std::uint16_t clientPort) {
      std::ofstream(procNet / "tcp") << heading;
      std::ofstream tcp6(procNet / "tcp6");
      tcp6 << heading;
      if (c.listedOwner)
        tcp6 << "   0: " << kernelAddressMappedV6(loopback, clientPort) << " "
             << kernelAddressMappedV6(loopback, daemonPort) << " 01 00000000:00000000 00:00000000 00000000 "
             << *c.listedOwner << " 0 1 1\n";
    });
    if (c.served) {
      EXPECT_EQ(static_cast<unsigned char>(client.first().at(0)), 10) << "a handshake";
    } else {
      EXPECT_TRUE(client.refused(ER_ACCESS_DENIED_ERROR));
      EXPECT_TRUE(client.endedByTheDaemon());
    }
  }
}

// With the real tables: a connection made by a process of another user is refused.
TEST_F(ServerSlotsTest, AnotherUsersConnectionIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a connection of another user";
  const vesk::testing::Watchdog watchdog("another user's connection");
  const std::uint16_t port = server_->port();
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the child of a threaded process.
    ::close(answer[0]);
    char result = 'x';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      unsigned char packet[7] = {};
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::recv(fd, packet, sizeof packet, MSG_WAITALL) == static_cast<ssize_t>(sizeof packet))
        result = packet[4] == 0xFF && (packet[5] | (packet[6] << 8)) == ER_ACCESS_DENIED_ERROR ? 'r' : 's';
    }
    [[maybe_unused]] const auto written = ::write(answer[1], &result, 1);
    ::_exit(0);
  }
  ::close(answer[1]);
  char result = 0;
  EXPECT_EQ(::read(answer[0], &result, 1), 1);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(result, 'r') << "r: refused, s: served, x: the child could not connect";
  // The owner is served as before.
  MysqlHandle owner = login();
  EXPECT_EQ(lastError_, 0u);
}

}  // namespace
}  // namespace vesk::searchd
