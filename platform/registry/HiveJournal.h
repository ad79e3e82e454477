#pragma once
// The journal beside a hive file, "<root name>.journal": the changes made since the
// hive file was written, one group of lines per change, so that a change costs what
// it changes rather than the size of the whole hive.
//   vesk-journal 1 <sequence of the hive file the journal follows>
// then per change its edit lines, closed by
//   commit <sequence after the change> <CRC-32 of the group's edit lines, 8 hex digits>
// The edit lines (fields as in hive files, keys named by their id):
//   set <key> <name> <type> <data>          a value set (added, or changed in place)
//   unset <key> <name>                      a value removed
//   clear <key>                             every value of the key removed
//   add <parent> <name> <id> <last write> <security>   a subkey created
//   drop <parent> <name>                    a subkey removed with all below it
//   prune <key>                             every subkey of the key removed
//   key <key> <values stamp> <names stamp> <security stamp> <last write> <security>
// A journal whose first line names another sequence than its hive file's follows an
// older hive file and is ignored. A last group without its commit line, or whose lines
// do not match their checksum, is what a writer killed (or a power loss) left: it is
// ignored, and the next writer cuts it off. A group that does not match its checksum
// while more follows it, or that does not apply, is damage: what follows it is no torn
// tail, and the hive sets the journal aside rather than cutting it (Hive.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/RegistryTree.h"

namespace registry {

std::string journalHeader(std::uint64_t hiveSequence);
// The sequence of the first line, and the line's length; nothing when the text does
// not start with a whole first line of a journal.
std::optional<std::uint64_t> parseJournalHeader(std::string_view text, std::size_t& length);

// The group of a change: its edit lines and the commit line of the sequence.
std::string journalGroup(std::string_view edits, std::uint64_t sequence);

// How much of a journal's text applies.
struct JournalReplay {
  // The length of the whole groups at the start of the text that were applied.
  std::size_t taken = 0;
  // The group at taken is damaged (see above): the rest of the text is not a torn tail.
  bool damaged = false;
  // The damaged group was partly applied before it failed: the tree is to be read
  // again and only the text up to taken replayed on it.
  bool treeSpoiled = false;
};

// Applies the whole groups at the start of the text to the tree, up to the end, a torn
// tail or the first damaged group.
JournalReplay replayJournal(Tree& tree, std::string_view text);

}  // namespace registry
