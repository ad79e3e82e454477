#pragma once
// How texts become index words: a word is a run of letters and digits (any script);
// everything else separates words. Words are folded: case folded and diacritics
// removed (compatibility decomposition, combining marks dropped), so "Müller",
// "MULLER" and "muller" are one word. Documents and queries are folded alike.

#include <string>
#include <string_view>
#include <vector>

namespace vesk::searchd {

// The folded words of a UTF-8 text, in order (repeats kept). Invalid UTF-8 bytes
// separate words.
std::vector<std::string> foldedWords(std::string_view text);
// The same words joined by single spaces.
std::string foldedText(std::string_view text);

// The number of characters of a folded word.
std::size_t characterCount(std::string_view word);

}  // namespace vesk::searchd
