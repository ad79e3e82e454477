// The daemon's listener in-process, with small bounds: connections that never log in
// are held to their own few slots and ended after the login time-out, so logged-in
// sessions always find room.

#include "platform/searchd/Server.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/searchd/testing/SearchDaemon.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/Watchdog.h"

namespace vesk::searchd {
namespace {

using testing::MysqlHandle;

constexpr const char* kSecret = "the daemon's secret";

// A TCP connection that reads the daemon's first packet and then says nothing.
class SilentClient {
 public:
  explicit SilentClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A safeguard only: the reads below wait for the daemon's own answer or end.
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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
    server_ = std::make_unique<Server>(catalog_, options);
    server_->start();
  }
  ~ServerSlotsTest() override { server_->stop(); }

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
    // third is refused at once.
    SilentClient one(server_->port());
    SilentClient two(server_->port());
    EXPECT_EQ(static_cast<unsigned char>(one.first().at(0)), 10) << "a handshake";
    EXPECT_EQ(static_cast<unsigned char>(two.first().at(0)), 10);
    SilentClient three(server_->port());
    EXPECT_TRUE(three.refused(ER_CON_COUNT_ERROR));
    // A logged-in session is served meanwhile; the last of the four slots is a logged-in one's.
    EXPECT_EQ(mysql_ping(first.get()), 0);
    // The daemon ends the silent connections once their login time has passed.
    EXPECT_TRUE(one.endedByTheDaemon());
    EXPECT_TRUE(two.endedByTheDaemon());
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

}  // namespace
}  // namespace vesk::searchd
