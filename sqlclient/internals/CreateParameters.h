#pragma once
// The clauses a database's create parameters may add to its CREATE DATABASE statement.
// They are appended to SQL text, so only these clauses are let through (keywords in any
// case, numbers, names and simple string literals):
//   PAGE_SIZE [=] n
//   LENGTH [=] n [PAGE | PAGES]
//   SET NAMES 'charset'
//   DEFAULT CHARACTER SET charset [COLLATION collation]
// Anything else (secondary files, difference files, other users, comments, statement
// separators) is refused.

#include <string>

namespace sqlclient_internals {

bool AreCreateParametersAllowed(const std::string& parameters);

// The text as an SQL string literal: in single quotes, apostrophes doubled.
std::string SqlStringLiteral(const std::string& text);

}  // namespace sqlclient_internals
