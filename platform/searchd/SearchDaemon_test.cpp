// The daemon driven as a real process through the client library, with the statements
// of the indexing service and the running searches sent as they are written there.

#include "platform/searchd/testing/SearchDaemon.h"
#include "platform/searchd/IndexTable.h"

#include <errmsg.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/searchd/DaemonFolder.h"
#include "platform/searchd/SqliteDb.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/Watchdog.h"

namespace vesk::searchd::testing {
namespace {

// The name holds only letters, digits and underscores, so it can stand unquoted in a statement,
// and it is also the name of the table's folder under "store".
constexpr const char* kTable = "indexed_0a1b2c3d_0000_4000_8000_00000000abcd";

// The two string columns are attributes for filters and the text columns are what MATCH searches.
// The min_infix_len of 2 is what the inside-word searches below rest on. IF NOT EXISTS lets
// helpers and loops run this again on a table that is already there.
std::string createIndexTable(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table +
         " (object_id string, parent_id string, X0037001F text, LONG_X0037001F text, X0E04001F text, LONG_X0E04001F "
         "text, X0E03001F text, LONG_X0E03001F text, X0C1F001F text, LONG_X0C1F001F text, X0C1A001F text, "
         "LONG_X0C1A001F text, X0065001F text, LONG_X0065001F text, X0042001F text, LONG_X0042001F text, p16_string "
         "text, p16_long_string text, p3586_string text, p3586_long_string text, p4096_string text, p4096_long_string "
         "text, p26_string text, p26_long_string text) expand_keywords = '1' min_infix_len = '2'";
}

// Pads the number to twelve digits, so guid(7) ends in 000000000007. The text is 36 characters
// long, and different small numbers give different ids.
std::string guid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Keeps only the first column, as a set, so neither the order of the rows nor a repeated id shows
// in a comparison. Tests that care about those, or about other columns, use queryRows.
std::set<std::string> ids(MYSQL* handle, const std::string& statement) {
  std::set<std::string> found;
  for (const auto& row : queryRows(handle, statement)) found.insert(row.at(0));
  return found;
}

// Runs a statement that must fail; returns its error number and text.
std::pair<unsigned, std::string> failure(MYSQL* handle, const std::string& statement) {
  // A statement that succeeds gives the pair 0 and "", which callers can test for as well. Its
  // result set has to be fetched and freed first, or the connection would refuse the next
  // statement as out of sync.
  if (mysql_real_query(handle, statement.data(), statement.size()) == 0) {
    if (MYSQL_RES* result = mysql_store_result(handle)) mysql_free_result(result);
    return {0, ""};
  }
  return {mysql_errno(handle), mysql_error(handle)};
}

// The listening socket as the kernel reports it: the local address of the listener on the port.
std::string listenAddress(std::uint16_t port) {
  // Only the IPv4 table is read. For port 8080 a row with the local field "0100007F:1F90" in state
  // 0A (listening) matches on its last five characters and gives "0100007F". An empty return means
  // that nothing listens on the port there.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(tcp, line)) {
    // The heading line needs no special case, since its fourth word is not 0A.
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) return local.substr(0, 8);
  }
  return "";
}

class SearchDaemonTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees the tables of another.
  // The tests connect without calling start first, so the constructor has to leave a running
  // daemon behind.
  SearchDaemon daemon_;
};

// Follows one table from its creation to its drop. The steps build on each other: rows 7 and 8 are
// written, searched, replaced and deleted in turn, so a step moved or added in between changes the
// counts expected later.
TEST_F(SearchDaemonTest, IndexTableStatementsGetTheAnswersTheIndexingServiceExpects) {
  auto db = daemon_.open();
  const std::string table = kTable;
  execute(db.get(), createIndexTable(table));
  execute(db.get(), createIndexTable(table));  // a second create of an existing table is harmless
  execute(db.get(), "ALTER TABLE " + table + " rt_mem_limit='24M'");
  // Each table has a folder of its own under "store", which the damage tests below rely on to
  // reach a table's files.
  EXPECT_TRUE(std::filesystem::is_directory(daemon_.folder() / "store" / table));

  // A row of one saved object: the subject a-b as the row builder escapes it.
  execute(db.get(), "REPLACE INTO " + table + " (id, X0037001f, object_id, parent_id) values (7, 'a\\\\-b', '" +
                        guid(1) + "', '" + guid(100) + "')");
  EXPECT_EQ(mysql_affected_rows(db.get()), 1u);
  // A row read from the cache database, with the upper-case long column names.
  execute(db.get(), "REPLACE INTO " + table +
                        " (id, object_id, parent_id, X0037001F, LONG_X0037001F, p4096_string, p4096_long_string) "
                        "values (8, '" +
                        guid(2) + "', '" + guid(100) + "', 'short', 'a much longer subject', 'it\\'s the body', '')");
  execute(db.get(), "FLUSH TABLE " + table);

  // The word "longer" stands only in the LONG_ column of row 8, so this hit shows that both fields
  // of the list are searched.
  EXPECT_EQ(ids(db.get(), "SELECT id FROM " + table + " WHERE MATCH('(@(X0037001f,long_X0037001f) longer)')"),
            (std::set<std::string>{"8"}));
  // The C++ text it\\'s reaches the daemon as it\'s, an escaped quote inside the SQL string, and
  // stands for the word it's.
  EXPECT_EQ(ids(db.get(), "SELECT id FROM " + table + " WHERE MATCH('(@(p4096_string,p4096_long_string) it\\'s)')"),
            (std::set<std::string>{"8"}));

  // Replacing a row keeps one row of that id.
  execute(db.get(), "REPLACE INTO " + table + " (id, X0037001f, object_id, parent_id) values (7, 'other', '" + guid(1) +
                        "', '" + guid(100) + "')");
  // No flush comes between the REPLACE and this search, so a row has to be found as soon as its
  // write was answered. The set returned by ids would hide a second row 7; the DELETE below, which
  // must count exactly one row, shows that there is none.
  EXPECT_EQ(ids(db.get(), "SELECT id FROM " + table + " WHERE MATCH('(@(X0037001f,long_X0037001f) other)')"),
            (std::set<std::string>{"7"}));
  // Attributes a row leaves out are empty.
  execute(db.get(), "REPLACE INTO " + table + " (id, X0037001f) values (9, 'lone')");
  // A MATCH text without a field list is searched in the text columns at large. Both attributes
  // were left out of the REPLACE and come back as empty strings.
  EXPECT_EQ(queryRows(db.get(), "SELECT id, object_id, parent_id FROM " + table + " WHERE MATCH('lone')"),
            (std::vector<std::vector<std::string>>{{"9", "", ""}}));
  execute(db.get(), "DELETE FROM " + table + " where id = 9");

  execute(db.get(), "DELETE FROM " + table + " where id = 7");
  EXPECT_EQ(mysql_affected_rows(db.get()), 1u);
  // Deleting a row that is gone is no error. The client sees the difference only in the count,
  // which falls from 1 to 0.
  execute(db.get(), "DELETE FROM " + table + " where id = 7");
  EXPECT_EQ(mysql_affected_rows(db.get()), 0u);
  // The second form of the DELETE picks the row by its object id instead of its number; guid(2)
  // belongs to row 8.
  execute(db.get(), "DELETE FROM " + table + " where object_id = '" + guid(2) + "'");
  EXPECT_EQ(mysql_affected_rows(db.get()), 1u);
  // "short" was the subject of row 8, so a hit here would mean that the DELETE took the row but
  // left its words searchable.
  EXPECT_TRUE(ids(db.get(), "SELECT id FROM " + table + " WHERE MATCH('(@(X0037001f,long_X0037001f) short)')").empty());

  execute(db.get(), "DROP TABLE IF EXISTS " + table);
  // The drop must take the folder off the disk as well, not just forget the name. The second drop
  // then finds no table, and IF EXISTS makes that a success.
  EXPECT_FALSE(std::filesystem::exists(daemon_.folder() / "store" / table));
  execute(db.get(), "DROP TABLE IF EXISTS " + table);
}

TEST_F(SearchDaemonTest, IndexStatusStatementsStoreAndReadPositions) {
  auto db = daemon_.open();
  execute(db.get(), "CREATE TABLE IF NOT EXISTS index_status(index_name string, last_indexed_time bigint)");
  const std::string name = kTable;
  const std::string read = "SELECT last_indexed_time from index_status WHERE index_name='" + name + "'";
  const std::string find = "SELECT id from index_status WHERE index_name='" + name + "' ";
  // With no row stored yet, both reads must answer with an empty result and not with an error.
  EXPECT_TRUE(queryRows(db.get(), read).empty());
  EXPECT_TRUE(queryRows(db.get(), find).empty());

  execute(db.get(), "INSERT INTO index_status(index_name, last_indexed_time) values('" + name + "', 100)");
  execute(db.get(), "INSERT INTO index_status(index_name, last_indexed_time) values('other', 5)");
  // The INSERT names no id, so the daemon has to give one. It is read back here because the first
  // UPDATE below addresses the row by that number.
  const auto found = queryRows(db.get(), find);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_GE(std::stoll(found[0][0]), 1);

  // 4294967295 is 2^32 - 1, which does not fit a signed 32-bit integer, so a position narrowed on
  // its way in or out would show in the next check.
  execute(db.get(), "UPDATE index_status SET last_indexed_time=4294967295 where id=" + found[0][0]);
  EXPECT_EQ(mysql_affected_rows(db.get()), 1u);
  EXPECT_EQ(queryRows(db.get(), read), (std::vector<std::vector<std::string>>{{"4294967295"}}));
  execute(db.get(), "UPDATE index_status SET last_indexed_time=3 where index_name='" + name + "'");
  EXPECT_EQ(mysql_affected_rows(db.get()), 1u);
  EXPECT_EQ(queryRows(db.get(), read), (std::vector<std::vector<std::string>>{{"3"}}));
  // The row named "other" still holds its 5, which shows that neither UPDATE reached beyond the
  // row it named.
  EXPECT_EQ(queryRows(db.get(), "SELECT last_indexed_time from index_status WHERE index_name='other'"),
            (std::vector<std::vector<std::string>>{{"5"}}));
  execute(db.get(), "FLUSH TABLE index_status");

  // The column names of the result are those of the statement.
  ASSERT_EQ(mysql_real_query(db.get(), read.data(), read.size()), 0);
  MYSQL_RES* result = mysql_store_result(db.get());
  ASSERT_NE(result, nullptr);
  // The field belongs to the result, so its name has to be read before the result is freed.
  EXPECT_STREQ(mysql_fetch_field(result)->name, "last_indexed_time");
  mysql_free_result(result);
}

TEST_F(SearchDaemonTest, HealthProbeAndPing) {
  auto db = daemon_.open();
  // The answer must have the shape of name and value, in one row: the second fetch on the stored
  // result returns null because no row is left.
  const std::string probe = "SHOW STATUS LIKE 'uptime'";
  ASSERT_EQ(mysql_real_query(db.get(), probe.data(), probe.size()), 0);
  MYSQL_RES* result = mysql_store_result(db.get());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(mysql_num_fields(result), 2u);
  MYSQL_ROW row = mysql_fetch_row(result);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "uptime");
  EXPECT_EQ(mysql_fetch_row(result), nullptr);
  mysql_free_result(result);
  EXPECT_EQ(mysql_ping(db.get()), 0);
}

TEST_F(SearchDaemonTest, RejectedStatementsName1064AndNeverQuoteTheirData) {
  auto db = daemon_.open();
  const std::string table = kTable;
  execute(db.get(), createIndexTable(table));
  // Each statement carries the marker "corrupted" as a value, a search word or part of a table
  // name, and the first also has "secret" in a column name. The phrase is what the message must
  // say about the cause. A new case needs one of the markers too, or the checks for quoted data
  // have nothing to find.
  const struct {
    std::string statement;
    std::string phrase;
  } cases[] = {
      {"REPLACE INTO " + table + " (id, X0037001f, unknown_secret_col) values (1, 'corrupted', 'corrupted')",
       "unknown column"},
      {"INSERT INTO " + table + "(id, nosuchcolumn) values(1, 'corrupted')", "unknown column"},
      {"SELECT id FROM " + table + " WHERE MATCH('(@(nosuchfield) corrupted)')", "unknown field"},
      {"SELECT id FROM " + table + " WHERE MATCH('(corrupted')", "syntax error"},
      {"SELECT id FROM " + table + " WHERE MATCH('!corrupted')", "negated terms only"},
      {"SELECT id FROM nosuchtable_corrupted WHERE MATCH('x')", "unknown table"},
      {"REPLACE INTO " + table + " (id, X0037001f) values ('corrupted', 'x')", "wrong value type"},
      {"SELEKT 'corrupted'", "syntax error"},
      {"REPLACE INTO " + table + " (id, X0037001f) values (1, 'corrupted", "unterminated string"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.statement);
    const auto [code, message] = failure(db.get(), test.statement);
    EXPECT_EQ(code, 1064u);
    EXPECT_NE(message.find(test.phrase), std::string::npos) << message;
    // The message gives the place of the error as an offset, which lets a client find the spot
    // although the text itself is left out.
    EXPECT_NE(message.find("offset"), std::string::npos) << message;
    EXPECT_EQ(message.find("corrupted"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
  // The connection stays usable after errors.
  EXPECT_EQ(mysql_ping(db.get()), 0);
}

// The rows of a small mailbox, and MATCH texts as the match builder writes them.
class MatchTest : public SearchDaemonTest {
 protected:
  void SetUp() override {
    db_ = daemon_.open();
    execute(db_.get(), createIndexTable(kTable));
    // Rows 1 and 3 lie in folder 1, rows 2 and 6 in folder 2, rows 4 and 5 in folder 3. Row 3 has
    // its subject and row 5 its body in the long column only, so a search that forgot the long
    // columns would miss them. The cases below list exact ids, so a changed word here can change
    // several of them.
    const struct {
      int id;
      int parent;
      std::string columns;
      std::string values;
    } rows[] = {
        {1, 1, "X0037001F, p4096_string, X0C1F001F",
         "'Hello world', 'quarterly report attached', 'john.smith@example.com'"},
        {2, 2, "X0037001F, p4096_string, X0E04001F", "'Re: hello', 'see the report', 'M\xc3\xbcller, J\xc3\xbcrgen'"},
        {3, 1, "X0037001F, LONG_X0037001F, p4096_string", "'', 'budget-2024 plan', 'numbers'"},
        {4, 3, "X0037001F, p4096_string", "'x\\\\y', 'other'"},
        {5, 3, "X0037001F, p4096_long_string, p26_string", "'Invoice', 'payment due', 'IPM.Note'"},
        {6, 2, "X0037001F, p4096_string", "'a b', 'abc'"},
    };
    for (const auto& row : rows)
      execute(db_.get(), std::string("REPLACE INTO ") + kTable + " (id, object_id, parent_id, " + row.columns +
                             ") values (" + std::to_string(row.id) + ", '" + guid(row.id) + "', '" + guid(row.parent) +
                             "', " + row.values + ")");
  }

  // Both arguments go into the statement as they are. The match text must therefore carry its SQL
  // escapes already, and a filter must begin with a space. The option not_terms_only_allowed lets
  // a text made only of a negation through; without it the daemon rejects such a text, as the
  // "negated terms only" case above shows.
  std::set<std::string> search(const std::string& match, const std::string& filter = "") {
    return ids(db_.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('" + match + "')" + filter +
                              " GROUP BY id LIMIT 50000 OPTION not_terms_only_allowed=1, max_matches=50000");
  }

  // Being a member of the derived class, the connection is destroyed before the daemon in the base
  // class, so it is closed while the daemon still exists.
  MysqlHandle db_;
};

TEST_F(MatchTest, MatchTextsFindExactlyTheExpectedRows) {
  using Ids = std::set<std::string>;
  const std::string subject = "@(X0037001f,long_X0037001f)";
  const std::string body = "@(p4096_string,p4096_long_string)";
  // Backslashes are used up in two steps before the match text is read, once by C++ and once by
  // the SQL string. "budget\\\\-2024" is sent as budget\\-2024 and read as budget\-2024, a literal
  // minus. The eight backslashes of the x and y case become four, then two, which stand for the
  // single one stored in row 4.
  const struct {
    std::string match;
    Ids expected;
  } cases[] = {
      {"(" + subject + " hello)", {"1", "2"}},
      {"(" + body + " report)", {"1", "2"}},
      {"((" + subject + " hello) (" + body + " quarterly))", {"1"}},
      {"((" + subject + " hello) | (" + body + " payment))", {"1", "2", "5"}},
      {"(!((" + subject + " hello)))", {"3", "4", "5", "6"}},
      {"( (" + subject + " hello) )", {"1", "2"}},
      {"((" + subject + " hello) (!((" + body + " quarterly))))", {"2"}},
      {"(" + body + " hello)", {}},
      {"(" + subject + " ell)", {"1", "2"}},            // a word of two letters or more matches inside words
      {"(" + body + " a)", {}},                         // one letter matches whole words only
      {"(" + subject + " a b)", {"6"}},                 // space is AND
      {"(" + subject + " HELLO)", {"1", "2"}},          // case folded
      {"(@(X0E04001f,long_X0E04001f) muller)", {"2"}},  // diacritics folded
      {"(@(X0E04001f,long_X0E04001f) M\xc3\x9cLLER)", {"2"}},
      {"(@(X0C1F001f,long_X0C1F001f) john\\\\@example.com)", {"1"}},  // escaped at sign
      {"(" + subject + " budget\\\\-2024)", {"3"}},                   // escaped minus, long column
      {"(" + subject + " x\\\\\\\\y)", {"4"}},                        // escaped backslash
      {"(@(p26_string,p26_long_string) IPM.Note)", {"5"}},
      {"(@p4096_string payment)", {}},  // a single field: the short column only
      {"(@p4096_long_string payment)", {"5"}},
      {"@X0037001F hello @p4096_string report", {"1", "2"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.match);
    // The sets are compared whole, so a row found too many fails a case just as a missing one
    // does.
    EXPECT_EQ(search(test.match), test.expected);
  }
}

TEST_F(MatchTest, FolderFilterGroupingAndLimit) {
  const std::string hello = "(@(X0037001f,long_X0037001f) hello)";
  // The word alone finds rows 1 and 2, which lie in folders 1 and 2, so naming folder 1 must leave
  // row 1 and naming both must leave both.
  EXPECT_EQ(search(hello, " AND parent_id in ('" + guid(1) + "')"), (std::set<std::string>{"1"}));
  EXPECT_EQ(search(hello, " AND parent_id in ('" + guid(1) + "', '" + guid(2) + "')"),
            (std::set<std::string>{"1", "2"}));
  EXPECT_TRUE(search(hello, " AND false").empty());
  // A folder list longer than one storage statement binds is filtered as well.
  std::string many = " AND parent_id in ('" + guid(1) + "'";
  // The list grows to 30002 folders. The added ones run from guid(1000) to guid(31000), and no row
  // lies in them, so the answer must stay row 1.
  for (int i = 0; i < 30001; ++i) many += ", '" + guid(1000 + i) + "'";
  EXPECT_EQ(search(hello, many + ")"), (std::set<std::string>{"1"}));
  // "AND false" still answers with an empty result set.
  EXPECT_TRUE(queryRows(db_.get(),
                        std::string("SELECT id FROM ") + kTable + " WHERE MATCH('" + hello +
                            "') AND false GROUP BY id LIMIT 50000 OPTION not_terms_only_allowed=1, max_matches=50000")
                  .empty());
  // Two rows match and one is allowed; the one kept has to be row 1.
  EXPECT_EQ(
      ids(db_.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('" + hello + "') GROUP BY id LIMIT 1"),
      (std::set<std::string>{"1"}));
  // Here max_matches is the tighter bound: although the LIMIT would allow ten rows, only one may
  // come back.
  EXPECT_EQ(ids(db_.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('" + hello +
                               "') LIMIT 10 OPTION max_matches=1"),
            (std::set<std::string>{"1"}));
}

TEST_F(SearchDaemonTest, RowsSurviveAStopAndARestart) {
  {
    // The block closes the connection before the daemon is stopped, and the checks after the
    // restart open a new one.
    auto db = daemon_.open();
    execute(db.get(), createIndexTable(kTable));
    execute(db.get(), "CREATE TABLE IF NOT EXISTS index_status(index_name string, last_indexed_time bigint)");
    execute(db.get(), std::string("REPLACE INTO ") + kTable +
                          " (id, X0037001F, object_id, parent_id) values (42, "
                          "'persisted subject', '" +
                          guid(1) + "', '" + guid(2) + "')");
    execute(db.get(), "INSERT INTO index_status(index_name, last_indexed_time) values('t', 9)");
  }
  EXPECT_EQ(daemon_.stop(), 0);
  daemon_.start();
  auto db = daemon_.open();
  // "persist" is only a part of the stored word "persisted", so this also shows that searching
  // inside words still works on a table read from disk.
  EXPECT_EQ(
      ids(db.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('(@(X0037001f,long_X0037001f) persist)')"),
      (std::set<std::string>{"42"}));
  EXPECT_EQ(queryRows(db.get(), "SELECT last_indexed_time from index_status WHERE index_name='t'"),
            (std::vector<std::vector<std::string>>{{"9"}}));
  // Ids the daemon gives go on after the restart.
  execute(db.get(), "INSERT INTO index_status(index_name, last_indexed_time) values('u', 1)");
  // The row "t" got id 1 before the restart. A counter that began anew would give 1 again and
  // clash with it, so the next id must be 2.
  EXPECT_EQ(queryRows(db.get(), "SELECT id from index_status WHERE index_name='u' ").at(0).at(0), "2");
}

TEST_F(SearchDaemonTest, AKilledDaemonKeepsEveryWriteItAnswered) {
  // Writes are committed in batches: a kill in the middle of a batch, and one right
  // after a batch was committed, lose nothing that was answered.
  const int counts[] = {5, static_cast<int>(IndexTable::kBatchRows) + 3};
  // The count runs on through both rounds, so ids do not repeat: the first round writes 1 to 5 and
  // the second begins at 6. That way the second kill is also a test for the rows that outlived the
  // first.
  int written = 0;
  for (const int count : counts) {
    {
      auto db = daemon_.open();
      execute(db.get(), createIndexTable(kTable));
      for (int i = 0; i < count; ++i, ++written)
        execute(db.get(), std::string("REPLACE INTO ") + kTable + " (id, X0037001F, object_id, parent_id) values (" +
                              std::to_string(written + 1) + ", 'killed subject', '" + guid(written + 1) + "', '" +
                              guid(0) + "')");
      // A deletion and an update must outlive the kill like the insertions do. Both come last in
      // the round, so they are among the newest writes when the daemon dies. In the second round
      // row 1 is gone already, and this DELETE finds nothing.
      execute(db.get(), std::string("DELETE FROM ") + kTable + " WHERE id = 1");
      execute(db.get(), std::string("UPDATE ") + kTable + " SET parent_id = '" + guid(7) + "' WHERE id = 2");
    }
    // The process is ended without the orderly stop, so whatever it kept only in its own memory is
    // lost.
    daemon_.kill();
    daemon_.start();
    auto db = daemon_.open();
    std::set<std::string> expected;
    // Row 1 was deleted, so the ids begin at 2; after the first round that is 2, 3, 4 and 5.
    for (int i = 2; i <= written; ++i) expected.insert(std::to_string(i));
    // After the second round kBatchRows + 7 rows match. Both limits have to stay above that
    // number, or the result is cut and the test fails without any row being lost.
    EXPECT_EQ(ids(db.get(), std::string("SELECT id FROM ") + kTable +
                                " WHERE MATCH('killed') LIMIT 5000 OPTION max_matches=5000"),
              expected);
    // Rows are written into folder guid(0), and only the UPDATE puts one into guid(7). If the
    // update were lost, this set would be empty.
    EXPECT_EQ(ids(db.get(), std::string("SELECT id FROM ") + kTable + " WHERE parent_id = '" + guid(7) + "'"),
              (std::set<std::string>{"2"}));
  }
}

// After a kill, the table's files damaged: a cut write-ahead file takes no committed
// row with it; a damaged write log sets the table aside, so that it answers as
// corrupted (its client then drops it and indexes it again), and the daemon's log file
// says so.
TEST_F(SearchDaemonTest, AfterAKillADamagedTableIsWholeOrAnswersAsCorrupted) {
  const auto folder = daemon_.folder() / "store" / kTable;
  const std::string select =
      std::string("SELECT id FROM ") + kTable + " WHERE MATCH('killed') LIMIT 5000 OPTION max_matches=5000";
  // The connection lives only inside the lambda, so it is closed by the time the caller kills the
  // daemon. The ids go from first to first + count - 1, and the second call begins after the rows
  // of the first.
  const auto writeRows = [&](int first, int count) {
    auto db = daemon_.open();
    execute(db.get(), createIndexTable(kTable));
    for (int id = first; id < first + count; ++id)
      execute(db.get(), std::string("REPLACE INTO ") + kTable + " (id, X0037001F, object_id, parent_id) values (" +
                            std::to_string(id) + ", 'killed subject', '" + guid(id) + "', '" + guid(0) + "')");
  };
  // With more than two batches written, there are committed batches to cut from the write-ahead
  // file. The sum must stay within the 5000 rows that the select returns, since the check below
  // counts them.
  const int rows = 2 * static_cast<int>(IndexTable::kBatchRows) + 200;
  writeRows(1, rows);
  daemon_.kill();
  const auto wal = folder / "table.db-wal";
  // The cut is made while no daemon runs. SQLite takes the write-ahead file only as far as its
  // frames are whole and valid, so the commits beyond the first third are gone from it, and still
  // the test expects every row after the start.
  std::filesystem::resize_file(wal, std::filesystem::file_size(wal) / 3);
  daemon_.start();
  {
    auto db = daemon_.open();
    EXPECT_EQ(ids(db.get(), select).size(), static_cast<std::size_t>(rows));
  }

  // Twenty new rows are written before the second kill, after which the write log is replaced as a
  // whole.
  writeRows(rows + 1, 20);
  daemon_.kill();
  {
    // The inner block closes the file before the daemon starts, so all 4096 bytes are written out
    // by then. They come from a formula, which makes the damage the same in each run.
    std::ofstream log(folder / "write.log", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 4096; ++i) log.put(static_cast<char>(i * 131 + 7));
  }
  daemon_.start();
  auto db = daemon_.open();
  // The table must not answer with the rows it could still read: the client has to see an error
  // that names the corruption, because that is its cue to index again.
  const auto [code, message] = failure(db.get(), select);
  EXPECT_EQ(code, 1064u);
  EXPECT_NE(message.find("is corrupted"), std::string::npos) << message;
  std::ifstream log(logPath(daemon_.folder()));
  std::stringstream text;
  text << log.rdbuf();
  // The log names the table folder and the cause, which an operator needs to tell a damaged write
  // log from other failures to open.
  EXPECT_NE(text.str().find("the table folder " + std::string(kTable) +
                            " cannot be opened (the table's write log is corrupted"),
            std::string::npos)
      << text.str();
}

// Storage made by a daemon that kept the words in an FTS5 table is taken over at start.
TEST_F(SearchDaemonTest, ATableOfTheOlderStorageLayoutIsReadAndWrittenOn) {
  EXPECT_EQ(daemon_.stop(), 0);
  const auto folder = daemon_.folder() / "store" / kTable;
  std::filesystem::create_directories(folder);
  {
    // The block closes this database before the daemon starts and opens the same file itself.
    SqliteDb db(folder / "table.db");
    // Columns are known by their position, which also names them in the tables below: object_id at
    // 0 and parent_id at 1 are a0 and a1 in docs, X0037001F at 2 and p4096_string at 3 are f2 and
    // f3 in fts.
    db.exec("CREATE TABLE columns(position INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL)");
    db.exec(
        "INSERT INTO columns VALUES(0, 'object_id', 'string'), (1, 'parent_id', 'string'), "
        "(2, 'X0037001F', 'text'), (3, 'p4096_string', 'text')");
    db.exec("CREATE TABLE options(name TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db.exec("INSERT INTO options VALUES('min_infix_len', '2'), ('expand_keywords', '1')");
    db.exec("CREATE TABLE terms(term TEXT PRIMARY KEY) WITHOUT ROWID");
    // These are all the words of the two rows below, each once. A word added to the rows needs an
    // entry here as well to keep the made-up storage consistent.
    db.exec("INSERT INTO terms VALUES('hello'), ('old'), ('report'), ('quarterly')");
    db.exec("CREATE TABLE docs(id INTEGER PRIMARY KEY, a0 TEXT NOT NULL DEFAULT '', a1 TEXT NOT NULL DEFAULT '')");
    db.exec("CREATE VIRTUAL TABLE fts USING fts5(f2, f3, tokenize='ascii')");
    db.exec("INSERT INTO docs VALUES(1, '" + guid(1) + "', '" + guid(9) + "'), (2, '" + guid(2) + "', '" + guid(9) +
            "')");
    // The rowid ties the words of a row to its attributes in docs, so both tables must use the
    // same numbers.
    db.exec("INSERT INTO fts(rowid, f2, f3) VALUES(1, 'hello old', 'quarterly report'), (2, 'old', 'report')");
  }
  daemon_.start();
  const std::string select = std::string("SELECT id FROM ") + kTable + " WHERE MATCH('";
  {
    auto db = daemon_.open();
    // "ell" is inside "hello", which only row 1 has, so searching inside words must work on the
    // rows taken over.
    EXPECT_EQ(ids(db.get(), select + "(@X0037001F ell)')"), (std::set<std::string>{"1"}));
    EXPECT_EQ(ids(db.get(), select + "(@p4096_string report)')"), (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(ids(db.get(), std::string("SELECT id FROM ") + kTable + " WHERE parent_id = '" + guid(9) + "'"),
              (std::set<std::string>{"1", "2"}));
    execute(db.get(), std::string("REPLACE INTO ") + kTable +
                          " (id, X0037001F, object_id, parent_id) values (2, "
                          "'new subject', '" +
                          guid(2) + "', '" + guid(9) + "')");
  }
  // The second restart shows that the new row 2 was written to disk, and that the storage can be
  // opened again after it was taken over and changed.
  EXPECT_EQ(daemon_.stop(), 0);
  daemon_.start();
  auto db = daemon_.open();
  // Row 2 held "old" until it was replaced, so finding it here would mean that words of the former
  // row stayed behind.
  EXPECT_EQ(ids(db.get(), select + "old')"), (std::set<std::string>{"1"}));
  EXPECT_EQ(ids(db.get(), select + "(@X0037001F subject)')"), (std::set<std::string>{"2"}));
  // The REPLACE gave row 2 no body. A row is replaced whole, so its former "report" must be gone
  // and only row 1 is left.
  EXPECT_EQ(ids(db.get(), select + "report')"), (std::set<std::string>{"1"}));
}

// A table folder that holds no readable table is set aside at start, so that the name
// can be made again; an index table answers as corrupted until it is dropped, so that
// its client drops it and indexes it again from the start.
TEST_F(SearchDaemonTest, ATableFolderThatCannotBeOpenedAtStartIsSetAside) {
  const std::string index = kTable;
  const std::string status = "index_status";
  const std::string createStatus =
      "CREATE TABLE IF NOT EXISTS index_status(index_name string, last_indexed_time bigint)";
  const auto store = daemon_.folder() / "store";
  // The folders are looked over at the start, so they have to be put in place while no daemon
  // runs.
  EXPECT_EQ(daemon_.stop(), 0);
  for (const std::string& name : {index, status}) {
    std::filesystem::create_directories(store / name);
    // The folder holds this one file and no database. The file also serves as a marker: finding it
    // under the new name later shows that the folder was moved with its contents and not deleted.
    std::ofstream(store / name / "leftover") << "x";
  }
  daemon_.start();
  for (const std::string& name : {index, status}) {
    EXPECT_FALSE(std::filesystem::exists(store / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(store / (name + ".damaged-1") / "leftover")) << name;
  }
  auto db = daemon_.open();
  // The position table may be made again at once under its old name, unlike the index table, whose
  // statements are refused below.
  execute(db.get(), createStatus);
  execute(db.get(), "INSERT INTO index_status(index_name, last_indexed_time) values('t', 9)");

  // The CREATE is among the refused statements on purpose. If it succeeded, the client would go on
  // with an empty table and never learn that the earlier rows are missing.
  const std::string statements[] = {createIndexTable(index), "SELECT id FROM " + index + " WHERE MATCH('x')",
                                    "REPLACE INTO " + index + " (id, object_id) values (1, 'x')",
                                    "FLUSH TABLE " + index};
  for (const std::string& statement : statements) {
    const auto [code, message] = failure(db.get(), statement);
    EXPECT_EQ(code, 1064u) << statement;
    EXPECT_NE(message.find("corrupted"), std::string::npos) << message;
  }
  // The mark outlives a restart while the name has no table.
  db.reset();
  EXPECT_EQ(daemon_.stop(), 0);
  daemon_.start();
  db = daemon_.open();
  // After the restart no folder of that name exists, yet the CREATE is still refused, so the mark
  // must have been kept on disk.
  EXPECT_EQ(failure(db.get(), createIndexTable(index)).first, 1064u);
  // The DROP takes the mark away although there is no table to drop. It has to come before the
  // CREATE, which is accepted only from then on.
  execute(db.get(), "DROP TABLE IF EXISTS " + index);
  execute(db.get(), createIndexTable(index));
  execute(db.get(), "REPLACE INTO " + index + " (id, object_id, parent_id) values (1, 'x', 'p')");

  // Made again, the tables are used after a restart; the set-aside folders stay.
  db.reset();
  EXPECT_EQ(daemon_.stop(), 0);
  daemon_.start();
  db = daemon_.open();
  // Although two columns are selected, ids compares just the first one, the row's number.
  EXPECT_EQ(ids(db.get(), "SELECT id, object_id FROM " + index + " LIMIT 10"), (std::set<std::string>{"1"}));
  EXPECT_EQ(queryRows(db.get(), "SELECT last_indexed_time from index_status WHERE index_name='t'"),
            (std::vector<std::vector<std::string>>{{"9"}}));
  for (const std::string& name : {index, status})
    EXPECT_TRUE(std::filesystem::exists(store / (name + ".damaged-1"))) << name;
  // A second folder set aside would mean that one of the restarts failed to open the table made
  // anew.
  EXPECT_FALSE(std::filesystem::exists(store / (index + ".damaged-2")));
}

TEST_F(SearchDaemonTest, FaultsShowInTheClientAsConnectionErrors) {
  {
    // The kernel's table is asked first, which shows that the port has really stopped listening
    // and that the failed connection below is not an error of another kind.
    daemon_.refuseConnections(true);
    EXPECT_EQ(listenAddress(daemon_.port()), "");
    auto refused = daemon_.connect();
    EXPECT_FALSE(refused.connected);
    // The client library reports a refused connection as 2002 with the text of 2003
    // ("Can't connect to server on ..."); either number means the daemon cannot be reached.
    EXPECT_THAT(mysql_errno(refused.handle.get()),
                ::testing::AnyOf(static_cast<unsigned>(CR_CONNECTION_ERROR), static_cast<unsigned>(CR_CONN_HOST_ERROR)))
        << mysql_error(refused.handle.get());
    daemon_.refuseConnections(false);
    EXPECT_TRUE(daemon_.connect().connected);
  }
  auto db = daemon_.open();
  execute(db.get(), createIndexTable(kTable));
  {
    // The daemon ends the connection without an answer to the next statement of this kind, and the
    // client library reports that as a lost server. The handle is of no use after that, so the
    // next block opens a new one.
    daemon_.dropNext("REPLACE INTO");
    const auto [code, message] =
        failure(db.get(), std::string("REPLACE INTO ") + kTable + " (id, object_id) values (1, 'x')");
    EXPECT_EQ(code, static_cast<unsigned>(CR_SERVER_LOST));
  }
  {
    db = daemon_.open();
    daemon_.failNext("SELECT", "index is corrupted");
    // The given text must come through word for word under number 1064. The table index_status was
    // not created in this test, so without the fault the message would be a different one.
    EXPECT_EQ(failure(db.get(), "SELECT id from index_status WHERE index_name='x' "),
              (std::pair<unsigned, std::string>{1064, "index is corrupted"}));
    // The fault fired once.
    EXPECT_EQ(failure(db.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('x')").first, 0u);
  }
  {
    ConnectOptions options;
    // The client gives up after one second without an answer. The number is the same as for a
    // dropped connection, so only the time spent tells the two apart: the check for 900 ms shows
    // that the client really waited, with a little room for the clock.
    options.readTimeoutSeconds = 1;
    auto slow = daemon_.connect(options);
    ASSERT_TRUE(slow.connected);
    daemon_.stallNext("SHOW");
    const auto started = std::chrono::steady_clock::now();
    const auto [code, message] = failure(slow.handle.get(), "SHOW STATUS LIKE 'uptime'");
    EXPECT_EQ(code, static_cast<unsigned>(CR_SERVER_LOST)) << message;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  }
  // After all the faults, a new connection must be served as before.
  EXPECT_EQ(mysql_ping(daemon_.open().get()), 0);
}

TEST_F(SearchDaemonTest, OnlyALoginWithTheSecretIsServed) {
  // The last case is the right secret with one character more, which catches a check that compares
  // only the beginning.
  const struct {
    bool noPassword;
    std::string password;
  } cases[] = {{true, ""}, {false, "wrong"}, {false, daemon_.secret() + "x"}};
  for (const auto& test : cases) {
    ConnectOptions options;
    options.noPassword = test.noPassword;
    options.password = test.password;
    auto connection = daemon_.connect(options);
    EXPECT_FALSE(connection.connected);
    EXPECT_EQ(mysql_errno(connection.handle.get()), static_cast<unsigned>(ER_ACCESS_DENIED_ERROR));
  }
  // The same daemon accepts the right secret afterwards, so the refusals came from the passwords
  // and do not last.
  EXPECT_TRUE(daemon_.connect().connected);
  const auto secret = std::filesystem::status(secretPath(daemon_.folder())).permissions();
  // Only the bits of the group and of others are looked at; none of them may be set on the file
  // with the secret.
  EXPECT_EQ(secret & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST_F(SearchDaemonTest, ListensOnLoopbackOnlyAndRefusesOtherAddresses) {
  EXPECT_EQ(listenAddress(daemon_.port()), "0100007F");  // 127.0.0.1
  EXPECT_EQ(daemon_.stop(), 0);
  // The file is rewritten while the daemon is stopped, with the same port but all addresses of the
  // machine. The stream is a temporary, so it is closed at the end of the statement and the whole
  // text is there when start runs.
  std::ofstream(configPath(daemon_.folder()), std::ios::trunc)
      << "searchd\n{\n\tlisten = 0.0.0.0:" << daemon_.port() << ":mysql\n}\n";
  // The daemon must refuse to start on such a setting and not quietly fall back to loopback.
  EXPECT_THROW(daemon_.start(), std::runtime_error);
}

// A raw TCP connection to the daemon, for bytes no client library would send.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A read gives up after five seconds, so a daemon that never closes the connection makes a
    // check fail and does not hang the test.
    const timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect");
  }
  ~RawSocket() { ::close(fd_); }
  // The daemon may have closed its end already. MSG_NOSIGNAL then turns the failure into a return
  // value, where SIGPIPE would end the whole test program.
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until the daemon closes the connection (or 5 s pass); returns what came.
  std::string readToEnd() {
    std::string received;
    char buffer[4096];
    ssize_t count = 0;
    // The loop ends on 0, when the other side closed, and on -1, for a timeout or an error. The
    // bytes received until then are returned either way.
    while ((count = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(count));
    return received;
  }

 private:
  int fd_;
};

TEST_F(SearchDaemonTest, HostileBytesEndOnlyTheirOwnConnection) {
  // A packet begins with a three-byte length, lowest byte first, and a sequence number. The second
  // text thus announces one byte and sends it, while the third announces 16777215 and sends 1000.
  // Its headers contain zero bytes or stand before more data, so the lengths are given explicitly.
  const std::string hostile[] = {
      std::string(64, '\xff'),                                      // garbage for a handshake response
      std::string("\x01\x00\x00\x01\x00", 5),                       // a response too short to read
      std::string("\xff\xff\xff\x01", 4) + std::string(1000, 'x'),  // a packet announcing 16 MB
  };
  for (const auto& bytes : hostile) {
    // Each text gets a new connection, and every one of these must be accepted, which shows that
    // the bytes before it did no harm to the daemon.
    RawSocket raw(daemon_.port());
    raw.send(bytes);
    // The daemon answers with an ERR packet (0xFF) after its handshake and ends the connection.
    EXPECT_NE(raw.readToEnd().find('\xff', 4), std::string::npos);
  }
  { RawSocket leavesAtOnce(daemon_.port()); }
  // A statement that stalls does not hold up the stop.
  daemon_.stallNext("");
  auto stalled = daemon_.connect();
  ASSERT_TRUE(stalled.connected);
  // The statement blocks its caller, so it runs in a thread of its own. It returns when the stop
  // ends the connection, which is why the join comes after the stop; joined earlier, the test
  // would wait for itself.
  std::thread waiting([&] { failure(stalled.handle.get(), "SHOW STATUS"); });
  EXPECT_EQ(mysql_ping(daemon_.open().get()), 0);
  const auto started = std::chrono::steady_clock::now();
  // Gives the thread time to send its statement, so that the stop meets a connection in the middle
  // of its work. The pause counts towards the five seconds allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(daemon_.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  waiting.join();
}

TEST_F(SearchDaemonTest, SeveralConnectionsWorkAtOnce) {
  const vesk::testing::Watchdog watchdog("concurrent connections");
  {
    auto db = daemon_.open();
    // The table is made before the threads begin, so they compete only over rows and searches.
    execute(db.get(), createIndexTable(kTable));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // An exception that leaves a thread's function ends the whole program, so it is caught and
      // counted here, and the main thread checks the count after the joins.
      try {
        // Each thread opens its own connection, because one client handle must not be used by two
        // threads at the same time.
        auto db = daemon_.open();
        for (int i = 0; i < 25; ++i) {
          // The ids of the threads do not meet: thread 0 writes 1 to 25 and thread 3 writes 301 to
          // 325. More than 100 rows per thread would make them overwrite each other's.
          const int id = t * 100 + i + 1;
          execute(db.get(), std::string("REPLACE INTO ") + kTable + " (id, X0037001F, object_id, parent_id) values (" +
                                std::to_string(id) + ", 'thread" + std::to_string(t) + " words', '" + guid(id) +
                                "', '" + guid(t) + "')");
          queryRows(db.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('words') LIMIT 5");
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto db = daemon_.open();
  // Only the third thread wrote the word "thread2", so all of its 25 rows must be there, none lost
  // to the writes of the others.
  EXPECT_EQ(ids(db.get(), std::string("SELECT id FROM ") + kTable + " WHERE MATCH('thread2') LIMIT 100").size(), 25u);
}

TEST(SearchDaemonFiles, TheConfigurationAndTheStorageAreTheUsersAloneWhateverTheUmask) {
  // Under this mask new files would usually be 0644 and folders 0755, so the tighter modes checked
  // below cannot come from the environment. The daemon is a local variable and not a fixture
  // member because it must be started after the mask is set.
  const mode_t previous = ::umask(022);
  {
    SearchDaemon daemon;
    auto db = daemon.open();
    execute(db.get(), "CREATE TABLE IF NOT EXISTS index_status(index_name string, last_indexed_time bigint)");
    // A row is written so that the walk below also meets the files of a table in use.
    execute(db.get(), "INSERT INTO index_status(index_name, last_indexed_time) values('one', 1)");
    std::vector<std::filesystem::path> paths = {configPath(daemon.folder()), storePath(daemon.folder()),
                                                logPath(daemon.folder()), logPath(daemon.folder()).parent_path()};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storePath(daemon.folder())))
      paths.push_back(entry.path());
    EXPECT_GT(paths.size(), 3u);
    for (const auto& path : paths) {
      // lstat looks at the entry itself, so a symbolic link would be judged by its own mode and
      // not by that of its target.
      struct stat status {};
      ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
      // The mask leaves only the permission bits. Folders need the execute bit to be entered,
      // hence 0700 for them and 0600 for files.
      EXPECT_EQ(status.st_mode & 0777, S_ISDIR(status.st_mode) ? 0700u : 0600u) << path;
    }
  }
  ::umask(previous);
}

}  // namespace
}  // namespace vesk::searchd::testing
