/*
 * Feeds short scripts to splitStatements and compares the whole list of statements, covering
 * terminator changes, quotes, comments, empty input and unclosed openings.
 */
#include "dbserver/db/SchemaScript.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using DbSchema::splitStatements;
using Statements = std::vector<std::string>;

TEST(SchemaScript, SplitsAtTheCurrentTerminator) {
  const std::string script = R"(/* header; with a terminator */
create table A (X integer);  -- trailing; comment
create exception EX_A 'it''s; fine';
create view "V;1" as select * from A;

set term ^ ;
create trigger A_BI for A before insert as
begin
  new.X = 1; /* ; */
end^
SET   TERM ;^
commit;
last statement without terminator
)";
  // The comment after the first statement's terminator disappears because it precedes the next
  // statement, while the one inside the trigger body stays as part of its text.
  const Statements expected = {
      "create table A (X integer)",
      "create exception EX_A 'it''s; fine'",
      "create view \"V;1\" as select * from A",
      "create trigger A_BI for A before insert as\nbegin\n  new.X = 1; /* ; */\nend",
      "commit",
      "last statement without terminator",
  };
  EXPECT_EQ(splitStatements(script), expected);
}

TEST(SchemaScript, MultiCharacterTerminatorsAndEmptyScripts) {
  EXPECT_EQ(splitStatements("set term !! ;\na; b!! c !!\n"), (Statements{"a; b", "c"}));
  EXPECT_EQ(splitStatements("  -- only a comment\n/* and another */ "), Statements{});
  EXPECT_EQ(splitStatements(" ; ;a;"), Statements{"a"});
  // "set terminal" is not a terminator change.
  EXPECT_EQ(splitStatements("set terminal x;"), Statements{"set terminal x"});
}

TEST(SchemaScript, OpenQuotesAndCommentsAreRefused) {
  // In the last script the doubled quote does not close the string, so it is still open at the
  // end.
  const char* scripts[] = {"select 'abc;\n", "select \"abc;", "a;\n\n/* open", "select 'it''s"};
  for (const char* script : scripts) EXPECT_THROW(splitStatements(script), std::invalid_argument) << script;
  try {
    splitStatements("a;\nb;\nselect 'x\n;");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
}

}  // namespace
