/*
 * Checks the exact texts and codes of the layer's exceptions, and the status vector they are built
 * from. Some vectors are filled by hand to reach single rules, and one comes from a real failed
 * attach, so the engine's own wording is compared too. The client library must be loaded first,
 * because the SQL code and the message lines come from it.
 */
#include "sqlclient/internals/Exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <string>

#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace sqlclient_internals;

class ExceptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::testing::useEngineRoot();
    // Runs before every test, but after the first successful load Init returns at once.
    GDS::Init();
  }
};

TEST_F(ExceptionsTest, LogicTextHasOnlyTheLinesThatAreGiven) {
  // An empty context drops its whole line, not just the value after the label.
  const LogicExceptionImpl noContext("", "Oops");
  EXPECT_STREQ(noContext.what(), "*** SqlClient::LogicException ***\nMessage: Oops\n\n");
  EXPECT_STREQ(noContext.Origin(), "");

  const LogicExceptionImpl formatted("Database::Connect", "wrong ODS version (%d)", 9);
  EXPECT_STREQ(formatted.ErrorMessage(),
               "*** SqlClient::LogicException ***\nContext: Database::Connect\nMessage: wrong ODS version (9)\n\n");
  // The copy must carry its own strings, as exceptions may be copied when thrown or stored.
  const LogicExceptionImpl copy = formatted;
  EXPECT_STREQ(copy.what(), formatted.what());
  EXPECT_STREQ(copy.Origin(), "Database::Connect");

  // The buffer has 1024 bytes including the final zero, so 1023 of the 2000 characters remain, and
  // the empty line still follows.
  const std::string longText(2000, 'x');
  const LogicExceptionImpl cut("C", "%s", longText.c_str());
  EXPECT_EQ(std::string(cut.what()),
            "*** SqlClient::LogicException ***\nContext: C\nMessage: " + std::string(1023, 'x') + "\n\n");
}

TEST_F(ExceptionsTest, WrongTypeNamesTheColumnTypeAndTheValueKind) {
  // Adding 1 gives the nullable form of the type, which must be named like the plain one.
  const WrongTypeImpl nullableInteger("RowImpl::SetValue", SQL_LONG + 1, ValueKind::String, "Incompatible types.");
  EXPECT_STREQ(nullableInteger.what(),
               "*** SqlClient::WrongType ***\nContext: RowImpl::SetValue\nMessage: Incompatible types.\n\n"
               "INTEGER  and  std::string\n");
  // SqlTypeName has no case for 530, so the left side stays empty while the separator and the
  // value kind are still written.
  const WrongTypeImpl unknownType("X", 530, ValueKind::Bytes, "Incompatible types.");
  EXPECT_TRUE(std::string(unknownType.what()).ends_with("\n\n  and  int8_t\n"));
  // A handler for LogicException also receives a WrongType, and the virtual call through that base
  // still finds the real context.
  const SqlClient::LogicException& asLogic = nullableInteger;
  EXPECT_STREQ(asLogic.Origin(), "RowImpl::SetValue");
}

TEST_F(ExceptionsTest, StatusWithoutSqlCodeStartsWithTheEngineCode) {
  EngineStatus clean;
  EXPECT_FALSE(clean.Failed());
  // A vector of zeros has no SQL code, so the text below starts directly with the engine code.
  EXPECT_EQ(clean.SqlCode(), -999);
  EXPECT_EQ(clean.Text(), "Engine Code    : 0\nEngine Message :\n\n");

  EngineStatus notAnError;
  // Word 1 holds a real error code here, but it counts only when word 0 is 1.
  notAnError[0] = 2;
  notAnError[1] = isc_deadlock;
  EXPECT_EQ(notAnError.EngineCode(), 0);
  EXPECT_FALSE(notAnError.Failed());
}

TEST_F(ExceptionsTest, TheSystemErrorIsFoundPastCountedStrings) {
  static const char kName[] = "f.fdb";
  EngineStatus status;
  // The walk visits words 0, 2, 5 and 7 and returns word 8. With a step of two over the counted
  // string it would visit 4, 6 and 8 instead and miss the system error.
  const ISC_STATUS words[] = {
      isc_arg_gds, isc_io_error,     isc_arg_cstring, 5,      reinterpret_cast<ISC_STATUS>(kName),
      isc_arg_gds, isc_io_write_err, isc_arg_unix,    ENOSPC, isc_arg_end};
  for (int i = 0; i < static_cast<int>(std::size(words)); ++i) status[i] = words[i];
  EXPECT_EQ(status.SystemError(), ENOSPC);
  EXPECT_EQ(EngineStatus().SystemError(), 0);
}

TEST_F(ExceptionsTest, FailedAttachGivesTheEngineTextAndCodes) {
  const std::string file = (vesk::testing::testDir() / "missing.fdb").string();
  EngineStatus status;
  isc_db_handle db = 0;
  // A length of 0 tells the engine that the file name ends with a zero byte; no parameter block is
  // passed.
  GDS::Call().isc_attach_database(status.Vector(), 0, file.c_str(), &db, 0, nullptr);
  // Stops the test here if the attach succeeds, since the checks below need a filled error vector.
  ASSERT_TRUE(status.Failed());
  const SQLExceptionImpl error(status, "Database::Connect", "isc_attach_database failed");

  // One failure yields three separate codes: the SQL code, the engine's own code and the errno of
  // the failed open.
  EXPECT_EQ(error.SqlCode(), -902);
  EXPECT_EQ(error.EngineCode(), isc_io_error);
  EXPECT_EQ(error.SystemError(), ENOENT);
  EXPECT_STREQ(error.Origin(), "Database::Connect");
  EXPECT_EQ(std::string(error.what()),
            "*** SqlClient::SQLException ***\n"
            "Context: Database::Connect\n"
            "Message: isc_attach_database failed\n"
            "\n"
            "SQL Message : -902\n"
            "Unsuccessful execution caused by a system error that precludes successful execution of subsequent "
            "statements\n"
            "\n"
            "Engine Code    : 335544344\n"
            "Engine Message :\n"
            "I/O error during \"open\" operation for file \"" +
                file +
                "\"\n"
                "Error while trying to open file\n"
                "No such file or directory\n");

  // Without a message the empty line follows the context directly, and the status text comes after
  // it.
  const SQLExceptionImpl noMessage(status, "Transaction::Start");
  EXPECT_TRUE(std::string(noMessage.what())
                  .starts_with("*** SqlClient::SQLException ***\nContext: Transaction::Start\n\nSQL Message : -902\n"));
}

}  // namespace
