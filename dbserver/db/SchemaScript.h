#pragma once
// The statements of a schema script written for the engine's interactive tool:
// statements end with the current terminator (";" at first), "set term X" makes
// X the terminator, so that procedure and trigger bodies may hold ";", and
// terminators inside quotes and comments do not count.

#include <string>
#include <string_view>
#include <vector>

namespace DbSchema {

// The statements in order, without their terminators, the comments before
// them, empty statements and the "set term" statements. A quote or comment left open raises
// std::invalid_argument naming the line where it starts.
std::vector<std::string> splitStatements(std::string_view script);

}  // namespace DbSchema
