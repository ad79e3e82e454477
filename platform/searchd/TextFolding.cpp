/*
 * Turns UTF-8 text into folded words. One scan cuts the text into runs of word characters and
 * hands each run to a callback, together with whether it is pure ASCII. ASCII runs are lowered
 * byte by byte; the others take the slower route through ICU. The word list and the joined text
 * are both built on this scan, so they hold the same words in the same order.
 */
#include "platform/searchd/TextFolding.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace vesk::searchd {
namespace {

// Nonspacing marks count as part of a word, so an "e" followed by U+0301 stays in one run; without
// them the accent would cut the word in two.
bool isWordCharacter(UChar32 c) {
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_MN_MASK)) != 0;
}

void appendUtf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// Folds a word that holds more than ASCII: case fold, NFKD, combining marks removed.
std::string foldUnicode(std::string_view word) {
  std::u16string utf16;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(word.size());) {
    UChar32 c = 0;
    U8_NEXT(word.data(), i, static_cast<std::int32_t>(word.size()), c);
    if (c < 0) continue;
    if (U_IS_BMP(c)) {
      utf16.push_back(static_cast<char16_t>(c));
    } else {
      utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
      utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  // Full case folding yields at most three UTF-16 units per input unit and NFKD at most eighteen,
  // which sets both buffer sizes: "Müller" gets 6 * 3 + 4 = 22 units here and 6 * 18 + 4 = 112
  // below. If an ICU call fails, the word is returned unfolded.
  std::u16string folded(utf16.size() * 3 + 4, u'\0');
  const int32_t foldedLength = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), utf16.data(),
                                             static_cast<int32_t>(utf16.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(word);
  folded.resize(static_cast<std::size_t>(foldedLength));
  const UNormalizer2* nfkd = unorm2_getNFKDInstance(&status);
  if (U_FAILURE(status)) return std::string(word);
  std::u16string decomposed(folded.size() * 18 + 4, u'\0');
  const int32_t decomposedLength =
      unorm2_normalize(nfkd, folded.data(), static_cast<int32_t>(folded.size()), decomposed.data(),
                       static_cast<int32_t>(decomposed.size()), &status);
  if (U_FAILURE(status)) return std::string(word);
  std::string out;
  for (int32_t i = 0; i < decomposedLength;) {
    UChar32 c = 0;
    U16_NEXT(decomposed.data(), i, decomposedLength, c);
    // Keeping just letters and numbers drops the marks that NFKD split off, and also symbols it
    // brings in: "½" becomes 1, U+2044, 2 and ends as "12".
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) appendUtf8(out, c);
  }
  return out;
}

// Appends the folded word to out (nothing when it folds to nothing); true when it did.
bool appendFolded(std::string_view word, bool ascii, std::string& out) {
  if (word.empty()) return false;
  if (!ascii) {
    const std::string folded = foldUnicode(word);
    out += folded;
    return !folded.empty();
  }
  for (const char c : word) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return true;
}

// Calls found(word, ascii) for each word of the text, in order.
template <typename Found>
void forEachWord(std::string_view text, Found found) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t wordStart = -1;
  bool ascii = true;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    bool inWord = false;
    if (byte < 0x80) {
      ++i;
      // Setting bit 0x20 maps A-Z onto a-z and brings no other ASCII byte into that range.
      inWord = (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
    } else {
      UChar32 c = 0;
      // An ill-formed sequence gives a negative c but still moves i on, so it ends the word and
      // the loop goes forward.
      U8_NEXT(text.data(), i, length, c);
      inWord = c >= 0 && isWordCharacter(c);
      if (inWord) ascii = false;
    }
    if (inWord) {
      if (wordStart < 0) wordStart = at;
    } else if (wordStart >= 0) {
      found(text.substr(static_cast<std::size_t>(wordStart), static_cast<std::size_t>(at - wordStart)), ascii);
      wordStart = -1;
      ascii = true;
    }
  }
  if (wordStart >= 0) found(text.substr(static_cast<std::size_t>(wordStart)), ascii);
}

}  // namespace

std::vector<std::string> foldedWords(std::string_view text) {
  std::vector<std::string> words;
  forEachWord(text, [&](std::string_view word, bool ascii) {
    std::string folded;
    if (appendFolded(word, ascii, folded)) words.push_back(std::move(folded));
  });
  return words;
}

std::string foldedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachWord(text, [&](std::string_view word, bool ascii) {
    const std::size_t before = out.size();
    // The space goes in before it is known whether the word leaves anything; resize(before) takes
    // it back, so "a", a lone mark and "b" give "a b".
    if (before > 0) out.push_back(' ');
    if (!appendFolded(word, ascii, out)) out.resize(before);
  });
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), hence code points: the 10
// bytes of "αθηνα" count as 5.
std::size_t characterCount(std::string_view word) {
  std::size_t count = 0;
  for (const char c : word)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
  return count;
}

}  // namespace vesk::searchd
