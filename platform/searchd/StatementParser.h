#pragma once
// Parses one statement of the daemon's SQL dialect. Keywords and names are compared
// without regard to case; string literals take the backslash escapes \\ (a backslash),
// \' and \" (the quote); any other backslash is kept with the character after it, for
// the full-text level to read. Raises StatementError (1064) for anything else.

#include <string_view>

#include "platform/searchd/Statement.h"

namespace vesk::searchd {

struct ParseOptions {
  bool faultControl = false;  // accept the fault injection statements
};

Statement parseStatement(std::string_view text, ParseOptions options = {});

}  // namespace vesk::searchd
