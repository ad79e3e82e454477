// The indexing service against the search daemon stand-in as a real process: its
// connections, the statement runner, searches, the groups' status and the task queue.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/search/FTSWatcher.h"
#include "dbserver/search/testing/FakeIndexedObject.h"
#include "dbserver/search/testing/IndexingServiceTesting.h"
#include "platform/hresults.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

namespace {

using vesk::testing::AllLinesLogger;
using vesk::testing::IndexingServiceFixture;
using vesk::testing::StatusGroup;
using vesk::testing::testNamespace;
using Connection = FTSIndexingServiceImpl::Connection;
using Seen = std::vector<std::pair<ULONG, ULONG>>;

// The tests write this file to point a service at a port of their choosing. The path is made
// narrow because the registry side gives it as wide text.
std::filesystem::path configFile() { return utf::wideToUtf8(FTSWatcher::getConfigPath()); }

// The parser works on text alone, so no service or daemon is needed here. A port of 0 is its
// answer when no line has all three parts of host, port and protocol, and discoverPort then has to
// fall back.
TEST(FTSIndexingPortTest, TheFirstListenLineOfHostPortAndProtocolGivesThePort) {
  struct Case {
    const char* name;
    const char* text;
    ULONG port;
  } cases[] = {
      {"the single line", "listen = 127.0.0.1:9306:mysql", 9306},
      {"no listen line", "searchd {\n  log = /tmp/x.log\n}\n", 0},
      {"a listen line without a protocol", "listen = 9312\n", 0},
      {"the first of several", "listen = 127.0.0.1:9306:mysql\nlisten = 127.0.0.1:9312:http\n", 9306},
      {"a port-only line before one with host and protocol", "listen = 9312\nlisten = 127.0.0.1:9400:mysql\n", 9400},
      {"a commented-out line", "# listen = 127.0.0.1:1111:mysql\n  listen=localhost:2222:mysql\n", 2222},
      {"colons in a later path", "listen = 127.0.0.1:9306:mysql\npid_file = C:\\data:7:x:\n", 9306},
      {"colons in an earlier path", "binlog_path = /a:1:b:\nlisten = 127.0.0.1:9306:mysql\n", 9306},
      {"any case and blanks, CR LF lines", "searchd {\r\n\tLISTEN   =   127.0.0.1:19400:mysql  \r\n}\r\n", 19400},
      {"a port wider than 32 bits is cut", "listen = h:4294967297:mysql", 1},
      {"a trailing comment", "listen = 127.0.0.1:9306:mysql # the daemon\n", 9306},
      {"a carriage return inside a trailing comment", "listen = 127.0.0.1:9306:mysql # a\rb\n", 0},
  };
  // The case wider than 32 bits shows the cut with numbers: 4294967297 is 2^32 + 1, so its low 32
  // bits give port 1. The two path cases guard against a match on any colon, digits and colon in
  // the file: a match must start from a listen key.
  for (const Case& test : cases)
    EXPECT_EQ(FTSIndexingServiceImpl::getIndexDbPortFromConfig(test.text), test.port) << test.name;
  // A line far longer than any real one is read in one pass, not by recursion.
  const std::string longHost = "listen = " + std::string(200000, 'h') + ":9306:mysql";
  EXPECT_EQ(FTSIndexingServiceImpl::getIndexDbPortFromConfig(longHost), 9306u);
}

// The steps build on each other. With no file and no port read yet the answer is 19306; after 9307
// was read once, neither a file without a listen line nor a missing file brings 19306 back.
TEST(FTSIndexingPortTest, DiscoveryFallsBackToTheLastPortThenTo19306) {
  std::filesystem::remove(configFile());
  auto service = FTSIndexingServiceImpl::create(boost::make_shared<AllLinesLogger>());
  // Only the test reads the file: the indexing thread, which reads it to reconnect, stops.
  service->stop();
  EXPECT_EQ(service->discoverPort(), 19306u) << "a missing file";
  std::filesystem::create_directories(configFile().parent_path());
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before discoverPort opens it.
  std::ofstream(configFile()) << "searchd {\n  listen = 127.0.0.1:9307:mysql\n}\n";
  EXPECT_EQ(service->discoverPort(), 9307u);
  std::ofstream(configFile()) << "searchd {\n}\n";
  EXPECT_EQ(service->discoverPort(), 9307u) << "the last port read";
  std::filesystem::remove(configFile());
  EXPECT_EQ(service->discoverPort(), 9307u);
}

class FTSIndexingServiceTest : public IndexingServiceFixture {
 protected:
  const Guid space = testNamespace(1);
  const std::string table = FTSIndexingServiceImpl::getIndexTableName(testNamespace(1));

  // Statements go out on the indexing connection, which leaves the search connection to
  // executeSearchQuery. The namespace passed here decides whether a failure can cost an index
  // table: without one there is nothing to drop.
  HRESULT run(const std::string& statement, const Guid& namespaceId = Guid(), std::int64_t version = 0) {
    return service->executeQuery(Connection::indexing, statement, namespaceId, version, true);
  }
  // Compares whole statements, so the text must match to the last blank. A statement sent again is
  // logged again, which is how the tests tell a retry (2) from a single attempt (1).
  long count(const std::string& statement) {
    const std::vector<std::string> sent = logger->statements();
    return std::count(sent.begin(), sent.end(), statement);
  }
  // The id also makes the object id, so distinct ids stand for distinct objects: id 5 gives (5,
  // 'o5', 'p', 'text'). The text goes in unescaped and must hold no quote.
  std::string replace(std::int64_t id, const std::string& text) {
    return "REPLACE INTO " + table + " (id, object_id, parent_id, X0037001F) VALUES (" + std::to_string(id) + ", 'o" +
           std::to_string(id) + "', 'p', '" + text + "')";
  }
};

// The table name is the prefix indexed_ followed by the namespace's GUID with underscores between
// its groups, a form that can stand in a statement without quoting. Other tests build their
// expected statements on it.
TEST_F(FTSIndexingServiceTest, ConnectsWithTheDaemonsSecretAndNamesTables) {
  EXPECT_TRUE(service->isConnected(Connection::indexing));
  EXPECT_TRUE(service->isConnected(Connection::search));
  EXPECT_EQ(service->discoverPort(), daemon.port());
  EXPECT_EQ(table, "indexed_3d2c1b0a_0000_0000_0000_000000000001");
}

// Two services are made in turn. The first meets a listener that stays silent and shows that
// create does not wait for a greeting; the second meets a real daemon and shows that only the
// indexing connection is made without being asked for.
TEST(FTSIndexingStartTest, CreationWaitsForNoDaemonAndASearchConnectsOnFirstUse) {
  // A listener that takes connections but never greets: a connect made while the
  // service is created would hang there for the connection time-out.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The address was bound with port 0, so the system picked a free port; it has to be read back
  // before it can be written to the configuration.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::filesystem::create_directories(configFile().parent_path());
  std::ofstream(configFile()) << "searchd {\n  listen = 127.0.0.1:" << ntohs(address.sin_port) << ":mysql\n}\n";

  const auto began = std::chrono::steady_clock::now();
  auto silent = FTSIndexingServiceImpl::create(boost::make_shared<AllLinesLogger>());
  // Five seconds is only an upper bound that a connection attempt hanging until its time-out would
  // overstep; it is not a figure that create is expected to come near.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // Closing the listener resets the indexing thread's pending connection.
  ::close(listener);
  silent->stop();
  silent.reset();
  // The file still names the port of the closed listener, and a service that read it would try to
  // connect there.
  std::filesystem::remove(configFile());

  vesk::searchd::testing::SearchDaemon daemon;
  // The daemon counts the logins it let in; the test's own is one of them.
  const vesk::searchd::testing::MysqlHandle watch = daemon.open();
  auto logins = [&] {
    return std::stoull(vesk::searchd::testing::queryRows(watch.get(), "SHOW STATUS LIKE 'connections'").at(0).at(1));
  };
  // Taken after the test's own login and before the service exists, so the next rise can only come
  // from the service. The polling below runs on the open watch connection and adds no logins
  // itself.
  const auto before = logins();
  const auto logger = boost::make_shared<AllLinesLogger>();
  auto service = FTSIndexingServiceImpl::create(logger);
  // The indexing thread connects its own connection first thing; the index table below is
  // made over it. The connection is the thread's: it is looked at once the thread ended.
  const auto until = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (logins() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service->stop();
  // This is an ASSERT because the wait above may also end by running out of time, and the table
  // below needs this connection.
  ASSERT_TRUE(service->isConnected(Connection::indexing));
  EXPECT_FALSE(service->isConnected(Connection::search));
  service->ensureIndexTable(testNamespace(1));
  // The table is empty, yet a result is expected: a search without hits gives a result with no
  // rows, while null means that the search failed. The caller owns the result and frees it.
  MYSQL_RES* result =
      service->executeSearchQuery("SELECT id FROM " + FTSIndexingServiceImpl::getIndexTableName(testNamespace(1)));
  ASSERT_NE(result, nullptr);
  mysql_free_result(result);
  EXPECT_TRUE(service->isConnected(Connection::search));
  // The first search made its connection before its statement: nothing failed.
  EXPECT_EQ(logger->errors(), "");
}

// The port is reserved by a bind without listen and then given up, so a connection to it is
// refused at once instead of hanging as with the silent listener above.
TEST(FTSIndexingStartTest, SearchesWhileNoDaemonListensFailWithoutUsingAConnectionThatIsNotThere) {
  // A port that nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  std::filesystem::create_directories(configFile().parent_path());
  std::ofstream(configFile()) << "searchd {\n  listen = 127.0.0.1:" << ntohs(address.sin_port) << ":mysql\n}\n";

  const auto logger = boost::make_shared<AllLinesLogger>();
  auto service = FTSIndexingServiceImpl::create(logger);
  // With the indexing thread stopped, the searches below are the ones that try to connect, and the
  // log holds no new lines from a reconnecting thread.
  service->stop();
  // The second search starts from what the first failed attempt left behind. It too must try to
  // connect and return null, not use a handle that was never connected.
  for (int search = 0; search < 2; ++search)
    EXPECT_EQ(service->executeSearchQuery("SELECT id FROM t WHERE MATCH('x')"), nullptr) << search;
  const std::string errors = logger->errors();
  // This text would show that the statement was handed to the client library without a connection.
  // The next check makes sure that the log is not merely empty.
  EXPECT_EQ(errors.find("invalid connection"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[FTS] Failed to establish connection to manticore on port"), std::string::npos) << errors;
}

// The daemon cuts the connection when the CREATE arrives. The statement is logged twice, once for
// each sending, and the counter stays at 0 because the second sending succeeded. The SELECT at the
// end would throw if the table had not been made.
TEST_F(FTSIndexingServiceTest, AStatementDroppedMidQueryIsSentAgainOnAFreshConnection) {
  daemon.dropNext("CREATE TABLE IF NOT EXISTS index_status");
  EXPECT_EQ(service->indexStatus().create(), S_OK);
  EXPECT_EQ(count("CREATE TABLE IF NOT EXISTS index_status(index_name string, last_indexed_time bigint)"), 2);
  EXPECT_EQ(service->failureCount(FTSIndexingServiceImpl::statusCounter), 0u);
  EXPECT_NO_THROW(rows("SELECT id FROM index_status"));
}

TEST_F(FTSIndexingServiceTest, RefusedConnectionsFailTheStatementAndCountWithoutMarkingTheGroups) {
  StatusGroup group;
  service->addConnectionGroup(group.group, logger);
  // Refusal is switched on before the drop is armed, so that the reconnect after the lost
  // connection already meets it. The other way round, a quick reconnect could succeed and the
  // statement would pass.
  daemon.refuseConnections(true);
  daemon.dropNext("");
  EXPECT_EQ(run("FLUSH TABLE " + table, space), E_FAIL);
  EXPECT_EQ(service->failureCount(FTSIndexingServiceImpl::namespaceCounter), 1u);
  // No status is reported, because the daemon gave no answer to judge by; a connection failure
  // goes to the counter. The next test shows the reverse: an error that the daemon answers marks
  // the groups and leaves the counter at 0.
  EXPECT_EQ(group.seen(), Seen{});
  // Without any connection the next statement reconnects first, and fails the same way.
  EXPECT_EQ(run("FLUSH TABLE " + table, space), E_FAIL);
  EXPECT_EQ(service->failureCount(FTSIndexingServiceImpl::namespaceCounter), 2u);
  daemon.refuseConnections(false);
  EXPECT_EQ(service->indexStatus().create(), S_OK);
}

// Errors that the daemon answers differ from lost connections: sending the same text again would
// fail again, so the statement goes out once. The status then moves only on a change, to
// unavailable at the first failure and back at the next success.
TEST_F(FTSIndexingServiceTest, ASyntaxErrorIsNotRepeatedAndMarksEveryGroupUntilTheNextSuccess) {
  StatusGroup first;
  StatusGroup second({.profileName = L"Work", .serviceNumber = 2});
  service->addConnectionGroup(first.group, logger);
  service->addConnectionGroup(second.group, logger);
  service->addConnectionGroup(first.group, logger);
  int groups = 0;
  service->forEachGroup([&](FTSConnectionGroupState&) { ++groups; });
  EXPECT_EQ(groups, 2) << "a group registered twice counts once";

  daemon.failNext("CREATE TABLE IF NOT EXISTS index_status", "syntax error near 'x'");
  EXPECT_EQ(service->indexStatus().create(), E_FAIL);
  EXPECT_EQ(count("CREATE TABLE IF NOT EXISTS index_status(index_name string, last_indexed_time bigint)"), 1);
  // The first number of a pair is the reported state. As this test uses them, 4 is unavailable, 3
  // is complete and 2 is still indexing.
  EXPECT_EQ(first.seen(), (Seen{{4, 0}}));
  EXPECT_EQ(second.seen(), (Seen{{4, 0}}));
  daemon.failNext("FLUSH", "syntax error near 'y'");
  EXPECT_EQ(service->indexStatus().flush(), E_FAIL);
  EXPECT_EQ(first.seen(), (Seen{{4, 0}})) << "reported once while it stays unavailable";
  EXPECT_EQ(service->failureCount(FTSIndexingServiceImpl::statusCounter), 0u) << "the daemon answered";

  // The indexing loop has listed the first group's stores (none), not yet the second's.
  service->forEachGroup([&](FTSConnectionGroupState& state) { state.listed = state.group == first.group; });
  // One success is worked out separately for each group: the first is listed and has no namespace
  // left to do, so it gets 3, while the second is not listed yet and gets 2.
  ASSERT_EQ(service->indexStatus().create(), S_OK);
  EXPECT_EQ(first.seen(), (Seen{{4, 0}, {3, 0}})) << "no namespaces: complete";
  EXPECT_EQ(second.seen(), (Seen{{4, 0}, {2, 0}})) << "stores not listed yet: indexing";
  service->forEachGroup([&](FTSConnectionGroupState& state) {
    if (state.group != second.group) return;
    state.listed = true;
    // The new namespace keeps a pointer back to its group's state, and its complete flag is not
    // set. That alone must hold the group at 2 although its stores are now listed.
    state.namespaces.emplace_back(&state, space);
  });
  // The failure is needed first: it takes the second group from 2 back to 4, so that the success
  // after it has a change to report. Its whole record then reads 4, 2, 4, 2.
  daemon.failNext("FLUSH", "syntax error near 'z'");
  EXPECT_EQ(service->indexStatus().flush(), E_FAIL);
  ASSERT_EQ(service->indexStatus().flush(), S_OK);
  EXPECT_EQ(second.seen(), (Seen{{4, 0}, {2, 0}, {4, 0}, {2, 0}})) << "a namespace still to page: indexing";
}

// Two threads use the service at once, each through its own connection. The rows written meanwhile
// hold gamma and have ids from 100 to 159, so they neither match the search nor overwrite rows 1
// to 5.
TEST_F(FTSIndexingServiceTest, SearchesRunAlongsideIndexingStatements) {
  service->ensureIndexTable(space);
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(run(replace(id, "alpha beta"), space), S_OK);
  auto indexing = std::async(std::launch::async, [&] {
    int failed = 0;
    for (int id = 100; id < 160; ++id) failed += FAILED(run(replace(id, "gamma"), space)) ? 1 : 0;
    return failed;
  });
  auto searching = std::async(std::launch::async, [&] {
    int found = 0;
    for (int round = 0; round < 60; ++round) {
      MYSQL_RES* result = service->executeSearchQuery("SELECT id FROM " + table + " WHERE MATCH('alpha')");
      if (result != nullptr) {
        // A round counts only if it finds exactly the five alpha rows, so 60 at the end means that
        // no search failed, came back short or picked up a result belonging to the other
        // connection.
        found += mysql_num_rows(result) == 5 ? 1 : 0;
        mysql_free_result(result);
      }
    }
    return found;
  });
  ASSERT_EQ(indexing.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  ASSERT_EQ(searching.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(indexing.get(), 0);
  EXPECT_EQ(searching.get(), 60);
  daemon.failNext("SELECT", "syntax error near 'MATCH'");
  // A refused search gives null, which callers can tell apart from a result without rows.
  EXPECT_EQ(service->executeSearchQuery("SELECT id FROM " + table + " WHERE MATCH('alpha')"), nullptr);
}

// The delete makes the table itself when the service does not know it yet. The two calls therefore
// send four statements, CREATE, ALTER, DELETE and then DELETE alone, and both succeed although the
// object has no row.
TEST_F(FTSIndexingServiceTest, ANewNamespaceGetsItsTableBeforeItsFirstStatementOnly) {
  logger->clear();
  const Guid object = testNamespace(9);
  ASSERT_EQ(service->deleteByObjectId(space, object), S_OK);
  ASSERT_EQ(service->deleteByObjectId(space, object), S_OK);
  const std::vector<std::string> sent = logger->statements();
  ASSERT_EQ(sent.size(), 4u);
  // The full text is pinned because each column name must agree with the names that the REPLACE
  // statements use: property 0x0037001F, for instance, is written to column X0037001F. Most fields
  // come as a pair, a plain column and a long one.
  EXPECT_EQ(sent[0],
            "CREATE TABLE IF NOT EXISTS " + table +
                " (object_id string, parent_id string, X0037001F text, LONG_X0037001F text, X0E04001F text, "
                "LONG_X0E04001F text, X0E03001F text, LONG_X0E03001F text, X0C1F001F text, LONG_X0C1F001F text, "
                "X0C1A001F text, LONG_X0C1A001F text, X0065001F text, LONG_X0065001F text, X0042001F text, "
                "LONG_X0042001F text, p16_string text, p16_long_string text, p3586_string text, p3586_long_string "
                "text, p4096_string text, p4096_long_string text, p26_string text, p26_long_string text) "
                "expand_keywords = '1' min_infix_len = '2'");
  EXPECT_EQ(sent[1], "ALTER TABLE " + table + " rt_mem_limit='24M'");
  // The object id is stored and compared in its plain form, whereas log lines use toString. A
  // delete written with the other form would match no row.
  const std::string remove = "DELETE FROM " + table + " where object_id = '" + object.toPlainString() + "'";
  EXPECT_EQ(sent[2], remove);
  EXPECT_EQ(sent[3], remove);
  EXPECT_TRUE(service->isIndexTableCreated(table));
}

// Creation takes two statements, and the table counts as created only after both. When the ALTER
// fails the table already exists in the daemon, so the later attempt relies on IF NOT EXISTS to
// get past the CREATE.
TEST_F(FTSIndexingServiceTest, AFailedMemoryLimitFailsTheCreationAndTheNextEnsureTriesAgain) {
  daemon.failNext("ALTER", "syntax error");
  EXPECT_EQ(service->createIndexTable(space), E_FAIL);
  EXPECT_TRUE(logger->has("[FTS] Failed to adjust memory limit for " + table));
  daemon.failNext("ALTER", "syntax error");
  service->ensureIndexTable(space);
  EXPECT_FALSE(service->isIndexTableCreated(table));
  service->ensureIndexTable(space);
  EXPECT_TRUE(service->isIndexTableCreated(table));
}

// Success and the deleted flag are separate answers: deleting an absent row still returns S_OK.
// The flag starts false and is true before the second call, so each call has to write it for the
// checks to hold.
TEST_F(FTSIndexingServiceTest, DeleteByIdTellsWhetherARowWent) {
  service->ensureIndexTable(space);
  ASSERT_EQ(run(replace(5, "text"), space), S_OK) << logger->errors();
  bool deleted = false;
  EXPECT_EQ(service->deleteById(space, 5, deleted), S_OK);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(service->deleteById(space, 5, deleted), S_OK);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(count("DELETE FROM " + table + " where id = 5"), 2);
}

// An unknown column means that the table no longer fits the statements, which no retry can mend.
// The service drops the table, its folder, its stored position and the progress in memory
// together; if one of them stayed, rows before position 40 would be missing from the new table.
TEST_F(FTSIndexingServiceTest, AnUnknownColumnDropsTheTableItsStorageAndItsPosition) {
  StatusGroup group;
  service->addConnectionGroup(group.group, logger);
  // The namespace is put in as finished at position 40, so that the reset to false and 0 further
  // down is a visible change and not the starting state.
  service->forEachGroup([&](FTSConnectionGroupState& state) {
    FTSNamespaceState& added = state.namespaces.emplace_back(&state, space);
    added.complete = true;
    added.position = 40;
  });
  service->ensureIndexTable(space);
  ASSERT_EQ(run(replace(1, "kept"), space, 1), S_OK);
  ASSERT_EQ(service->indexStatus().create(), S_OK);
  ASSERT_EQ(service->indexStatus().setPosition(table, 40), S_OK);
  const std::filesystem::path storage = daemon.folder() / "store" / table;
  ASSERT_TRUE(std::filesystem::exists(storage));

  daemon.failNext("REPLACE", "unknown column 'X9'");
  // The statement still reports failure although the cleanup went through, because its own row was
  // not written. Row 2 comes back only when it is sent again after the table is remade.
  EXPECT_EQ(run(replace(2, "lost"), space, 2), E_FAIL);
  EXPECT_TRUE(logger->has("[FTS] Manticore parsing error on database " + space.toString() + ", starting full reindex"));
  EXPECT_FALSE(std::filesystem::exists(storage));
  EXPECT_FALSE(service->isIndexTableCreated(table));
  EXPECT_THROW(rows("SELECT id FROM " + table), std::runtime_error);
  // The 9 is a marker: it shows that getPosition really wrote the 0 and did not just leave the
  // variable alone.
  ULONG position = 9;
  EXPECT_EQ(service->indexStatus().getPosition(table, position), S_OK);
  EXPECT_EQ(position, 0u);
  service->forEachGroup([&](FTSConnectionGroupState& state) {
    EXPECT_FALSE(state.namespaces.front().complete.load());
    EXPECT_EQ(state.namespaces.front().position, 0u);
  });
  // The next ensure makes the table again.
  service->ensureIndexTable(space);
  EXPECT_EQ(run(replace(2, "back"), space, 2), S_OK);
}

// The daemon sets aside a table it cannot open at start and answers for it as corrupted:
// the namespace is dropped and indexed again from the start, as after a parse error.
TEST_F(FTSIndexingServiceTest, ATableTheDaemonSetAsideAtItsStartIsIndexedAgainFromTheStart) {
  StatusGroup group;
  service->addConnectionGroup(group.group, logger);
  service->forEachGroup([&](FTSConnectionGroupState& state) {
    FTSNamespaceState& added = state.namespaces.emplace_back(&state, space);
    added.complete = true;
    added.position = 40;
  });
  service->ensureIndexTable(space);
  ASSERT_EQ(run(replace(1, "kept"), space, 1), S_OK);
  ASSERT_EQ(service->indexStatus().create(), S_OK);
  ASSERT_EQ(service->indexStatus().setPosition(table, 40), S_OK);
  // The table's files are lost while the daemon is down.
  ASSERT_EQ(daemon.stop(), 0);
  const std::filesystem::path storage = daemon.folder() / "store" / table;
  std::filesystem::remove_all(storage);
  // The folder is put back with only a stray file in it, so that at its start the daemon finds a
  // table it knows of but cannot open.
  std::filesystem::create_directories(storage);
  std::ofstream(storage / "leftover") << "x";
  daemon.start();

  // The restart also cut the service's connection, so this statement has to get through on a new
  // one before the daemon can answer that the table is corrupted.
  EXPECT_EQ(run(replace(2, "lost"), space, 2), E_FAIL);
  EXPECT_TRUE(logger->has("[FTS] Manticore parsing error on database " + space.toString() + ", starting full reindex"));
  ULONG position = 9;
  EXPECT_EQ(service->indexStatus().getPosition(table, position), S_OK);
  EXPECT_EQ(position, 0u);
  service->forEachGroup([&](FTSConnectionGroupState& state) {
    EXPECT_FALSE(state.namespaces.front().complete.load());
    EXPECT_EQ(state.namespaces.front().position, 0u);
  });
  service->ensureIndexTable(space);
  EXPECT_EQ(run(replace(2, "back"), space, 2), S_OK);
}

// Dropping a table takes both an error that condemns its layout and a namespace to apply it to.
// The first failure has the unknown column but concerns index_status, without a namespace; the
// second has the namespace but is a plain syntax error.
TEST_F(FTSIndexingServiceTest, ParseErrorsOfOtherKindsOrWithoutANamespaceDropNothing) {
  service->ensureIndexTable(space);
  ASSERT_EQ(service->indexStatus().create(), S_OK);
  daemon.failNext("INSERT", "unknown column 'index_name'");
  EXPECT_EQ(service->indexStatus().setPosition(table, 3), E_FAIL);
  daemon.failNext("REPLACE", "syntax error near 'x'");
  EXPECT_EQ(run(replace(1, "x"), space, 1), E_FAIL);
  EXPECT_TRUE(service->isIndexTableCreated(table));
  EXPECT_NO_THROW(rows("SELECT id FROM " + table));
  EXPECT_TRUE(std::filesystem::exists(daemon.folder() / "store" / table));
}

// A position is one row per table name in index_status. Reading gives 0 for a missing row, and
// writing first looks for the row and then inserts or updates it.
TEST_F(FTSIndexingServiceTest, IndexStatusPositions) {
  IndexStatusTable& status = service->indexStatus();
  ASSERT_EQ(status.create(), S_OK);
  ULONG position = 7;
  EXPECT_EQ(status.getPosition("indexed_none", position), S_OK);
  EXPECT_EQ(position, 0u) << "no row";

  // These rows are written directly, past setPosition, to try the upper edge of 32 bits:
  // 4294967295 reads as 0, a start from the beginning, while 4294967294 is still an ordinary
  // position.
  execute("INSERT INTO index_status(index_name, last_indexed_time) values('indexed_max', 4294967295)");
  execute("INSERT INTO index_status(index_name, last_indexed_time) values('indexed_below', 4294967294)");
  EXPECT_EQ(status.getPosition("indexed_max", position), S_OK);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(status.getPosition("indexed_below", position), S_OK);
  EXPECT_EQ(position, 4294967294u);

  logger->clear();
  // 3000000000 is above 2147483647, so it would turn up negative in the statement if it were
  // formatted as a signed 32-bit number.
  ASSERT_EQ(status.setPosition("indexed_a", 3000000000u), S_OK);
  ASSERT_EQ(status.setPosition("indexed_a", 12), S_OK);
  EXPECT_EQ(rows("SELECT last_indexed_time FROM index_status WHERE index_name='indexed_a'"),
            (std::vector<std::vector<std::string>>{{"12"}}));
  const std::vector<std::string> sent = logger->statements();
  // Two calls make four statements: SELECT and INSERT while there is no row, then SELECT and
  // UPDATE by the id found. The query by rows just above does not pass through the service's
  // logger and is not counted.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "SELECT id from index_status WHERE index_name='indexed_a' ");
  EXPECT_EQ(sent[1], "INSERT INTO index_status(index_name, last_indexed_time) values('indexed_a', 3000000000)");
  const std::string id = rows("SELECT id FROM index_status WHERE index_name='indexed_a'").at(0).at(0);
  EXPECT_EQ(sent[3], "UPDATE index_status SET last_indexed_time=12 where id=" + id);

  // A decrease stops at 0 instead of wrapping round: 3 less 5 gives 0 and 10 less 5 gives 5, each
  // with a read and a write. From a stored 0 there is nothing to lower, so the read is the only
  // statement.
  struct Decrease {
    ULONG stored;
    ULONG count;
    ULONG left;
    std::size_t statements;
  } decreases[] = {{3, 5, 0, 2}, {10, 5, 5, 2}, {0, 5, 0, 1}, {5, 5, 0, 2}};
  for (const Decrease& test : decreases) {
    ASSERT_EQ(status.setPosition("indexed_d", test.stored), S_OK);
    logger->clear();
    EXPECT_EQ(status.decreasePosition("indexed_d", test.count), S_OK);
    EXPECT_EQ(status.getPosition("indexed_d", position), S_OK);
    EXPECT_EQ(position, test.left) << test.stored << " - " << test.count;
    // The one added is the SELECT of the getPosition call above, which is logged after the clear
    // as well.
    EXPECT_EQ(logger->statements().size(), test.statements + 1) << test.stored << " - " << test.count;
  }
  daemon.failNext("SELECT last_indexed_time", "syntax error");
  EXPECT_EQ(status.decreasePosition("indexed_d", 1), E_FAIL);
}

// ---- Groups and tasks ------------------------------------------------------------------

FTSIndexingTask update(const Guid& space, const Guid& object, std::int64_t saved, const std::string& statement,
                       bool keep) {
  // The statement is only a label here, by which the queue test tells the tasks apart; nothing in
  // that test sends it to the daemon.
  FTSIndexingTask task;
  task.namespaceId = space;
  task.objectId = object;
  task.savedObjectVersion = saved;
  task.statement = statement;
  task.keepOtherVersions = keep;
  return task;
}

// The fourth task replaces the first, as both update the same object from saved version 3, and
// takes its place at the end of the queue. The delete and the update from version 4 stay in order,
// which leaves three. Of the two keep flags, false and true, false wins, or the older versions
// would never be removed.
TEST_F(FTSIndexingServiceTest, UpdatesOfOneObjectAndSavedVersionLeaveTheLaterOne) {
  const Guid object = testNamespace(7);
  service->addTask(update(space, object, 3, "first", false));
  service->addTask(FTSIndexingTask::createDelete(space, object));
  service->addTask(update(space, object, 4, "other version", true));
  service->addTask(update(space, object, 3, "second", true));
  const std::deque<FTSIndexingTask> tasks = service->takeTasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].operation, FTSIndexingTask::remove);
  EXPECT_EQ(tasks[1].statement, "other version");
  EXPECT_EQ(tasks[2].statement, "second");
  EXPECT_FALSE(tasks[2].keepOtherVersions) << "a replaced update that removed other versions still does";
  EXPECT_TRUE(service->takeTasks().empty());

  const FTSIndexingTask moved = FTSIndexingTask::createCopyOrMove(space, object, testNamespace(8), true);
  EXPECT_EQ(moved.operation, FTSIndexingTask::copyOrMove);
  EXPECT_EQ(moved.destinationObjectId, testNamespace(8));
  EXPECT_TRUE(moved.move);
}

TEST_F(FTSIndexingServiceTest, AnUpdateCarriesTheStatementThatIndexesTheSavedObject) {
  vesk::testing::FakeIndexedObject message;
  message.guid = testNamespace(0x21);
  message.parent = testNamespace(0x22);
  // The object's own version, 31, becomes the row id, while the saved version, 30, stays in the
  // task. The search further down therefore expects id 31.
  message.version = 31;
  message.strings = {{0x0037001F, "quarterly figures"}};
  const FTSIndexingTask task = FTSIndexingTask::createUpdate(space, message, 30, true, logger);
  EXPECT_EQ(task.operation, FTSIndexingTask::update);
  EXPECT_EQ(task.objectId, message.guid);
  EXPECT_EQ(task.savedObjectVersion, 30);
  EXPECT_TRUE(task.keepOtherVersions);
  EXPECT_EQ(task.retries, 0);
  // With a start position of 0, rfind can match only at the beginning, so this checks a prefix
  // without searching the whole statement.
  ASSERT_EQ(task.statement.rfind("REPLACE INTO " + table + " (id", 0), 0u) << task.statement;
  service->ensureIndexTable(space);
  ASSERT_EQ(run(task.statement, space, 31), S_OK) << logger->errors();
  EXPECT_EQ(rows("SELECT id FROM " + table + " WHERE MATCH('quarterly')"),
            (std::vector<std::vector<std::string>>{{"31"}}));

  // The failure does not reach the caller as an exception: the task comes back with its ids filled
  // in and an empty statement, and the log names the object.
  message.failGetProps = true;
  const FTSIndexingTask failed = FTSIndexingTask::createUpdate(space, message, 30, false, logger);
  EXPECT_TRUE(failed.statement.empty());
  EXPECT_EQ(failed.objectId, message.guid);
  EXPECT_NE(logger->errors().find("[FTS] Failed to get object properties, objectId=" + message.guid.toString() + ": "),
            std::string::npos);
}

// Each call returns what was pending before it. The full request finds 0 and leaves 2, the resume
// finds that 2 and leaves 1, and the last call finds the 1.
TEST_F(FTSIndexingServiceTest, AResumeAfterAFullRequestReturnsTwoAndLeavesOne) {
  EXPECT_EQ(service->requestReindex(true), 0);
  EXPECT_EQ(service->requestReindex(false), 2);
  EXPECT_EQ(service->requestReindex(false), 1);
}

TEST_F(FTSIndexingServiceTest, AnOnlineGroupDropsOnlyTheTasksOfItsOwnNamespaces) {
  StatusGroup offline;
  service->addConnectionGroup(offline.group, logger);
  service->forEachGroup([&](FTSConnectionGroupState& state) { state.namespaces.emplace_back(&state, space); });
  // The profile is seeded before the group is made, so that the group finds the flag; the ASSERT
  // below confirms it before anything is built on it.
  seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\Outlook2");
  VeskRegistryUtils::setDwordProp(L"Outlook2", 0, 0x672C000B, 1);
  StatusGroup online({.profileName = L"Work", .clientProfileName = L"Outlook2", .serviceNumber = 2});
  ASSERT_TRUE(online.group->isProfileFlagSet());
  service->addConnectionGroup(online.group, logger);
  EXPECT_EQ(online.seen(), (Seen{{2, 0}})) << "reset for a full rebuild";
  EXPECT_TRUE(service->isIndexingDisabled());
  const Guid onlineSpace = testNamespace(2);
  service->forEachGroup([&](FTSConnectionGroupState& state) {
    if (state.group == online.group) state.namespaces.emplace_back(&state, onlineSpace);
  });

  // Without an argument the question covers the whole service, and the one online group is enough
  // for a yes. With a namespace it depends on the group holding that namespace, so the offline
  // group's namespace can still be indexed.
  EXPECT_FALSE(service->isIndexingDisabled(space));
  EXPECT_TRUE(service->isIndexingDisabled(onlineSpace));
  // Both tasks name the same object id, so only the namespace can decide which of them is kept.
  service->addTask(FTSIndexingTask::createDelete(space, testNamespace(5)));
  service->addTask(FTSIndexingTask::createDelete(onlineSpace, testNamespace(5)));
  const std::deque<FTSIndexingTask> tasks = service->takeTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].namespaceId, space);

  service->addTask(FTSIndexingTask::createDelete(space, testNamespace(6)));
  service->forEachGroup([&](FTSConnectionGroupState& state) {
    // Called directly on the offline group, the cleanup must also take out the task already
    // waiting for its namespace; left in the queue, it would later run against an index that was
    // meant to be emptied.
    if (state.group == offline.group) service->dropIndexForOnlineMode(state, true);
  });
  EXPECT_TRUE(service->takeTasks().empty());
  EXPECT_TRUE(logger->has("[FTS] Cleaned up index table " + table + " for online mode"));
  EXPECT_NO_THROW(rows("SELECT id FROM " + table));
}

}  // namespace
