#include "platform/searchd/TextFolding.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace vesk::searchd {
namespace {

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
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) appendUtf8(out, c);
  }
  return out;
}

void finishWord(std::string_view word, bool ascii, std::vector<std::string>& words) {
  if (word.empty()) return;
  std::string folded;
  if (ascii) {
    folded.assign(word);
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    folded = foldUnicode(word);
  }
  if (!folded.empty()) words.push_back(std::move(folded));
}

}  // namespace

std::vector<std::string> foldedWords(std::string_view text) {
  std::vector<std::string> words;
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t wordStart = -1;
  bool ascii = true;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    bool inWord = false;
    if (byte < 0x80) {
      ++i;
      inWord = (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
    } else {
      UChar32 c = 0;
      U8_NEXT(text.data(), i, length, c);
      inWord = c >= 0 && isWordCharacter(c);
      if (inWord) ascii = false;
    }
    if (inWord) {
      if (wordStart < 0) wordStart = at;
    } else if (wordStart >= 0) {
      finishWord(text.substr(static_cast<std::size_t>(wordStart), static_cast<std::size_t>(at - wordStart)), ascii,
                 words);
      wordStart = -1;
      ascii = true;
    }
  }
  if (wordStart >= 0) finishWord(text.substr(static_cast<std::size_t>(wordStart)), ascii, words);
  return words;
}

std::size_t characterCount(std::string_view word) {
  std::size_t count = 0;
  for (const char c : word)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
  return count;
}

}  // namespace vesk::searchd
