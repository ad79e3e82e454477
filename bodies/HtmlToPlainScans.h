#pragma once
// htmlToPlain::htmlGrammar scanners: the parts of the HTML reader's grammar that look far
// ahead for a closer, written so that the time to read a body grows with its size, not
// with its square.
//
// A construct that has no closer makes its rule read to the end of the input and fail,
// and the reader tries again at the next '<'. ScanMemo keeps, for each kind of search,
// where the reader learnt that the search fails, and the scanners fail at once from
// there; the rules match exactly what they would match without it.

#include <bitset>
#include <boost/spirit/include/classic_chset.hpp>
#include <boost/spirit/include/classic_core.hpp>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bodies/MarkupSafeText.h"
#include "bodies/PlainTextWriter.h"

namespace htmlToPlain::htmlGrammar {

namespace sc = boost::spirit::classic;

// Everything a conversion has learnt about the rest of its input. Positions are
// iterators into the buffered input, ordered by their offset.
template <class Iterator>
class ScanMemo {
 public:
  // Where a search for one closer failed: no closer starts at or after that position.
  class Closer {
   public:
    bool noneFrom(const Iterator& at) const { return failedFrom_ && !(at < *failedFrom_); }
    void failedFrom(const Iterator& at) {
      if (!failedFrom_ || at < *failedFrom_) failedFrom_ = at;
    }

   private:
    std::optional<Iterator> failedFrom_;
  };

  Closer commentEnd;      // "-->"
  Closer declarationEnd;  // '>' of "<!" and "<?"
  Closer doubleQuote;
  Closer apostrophe;
  Closer jisShiftBack;  // ESC '('
  Closer hzShiftBack;   // "~}"

  Closer& quote(char q) { return q == '"' ? doubleQuote : apostrophe; }

  // The input the positions below are offsets into.
  void setInput(Iterator first, Iterator last) {
    first_ = first;
    size_ = static_cast<std::size_t>(std::distance(first, last));
  }

  // The rest of a tag read from a position outside quotes fails when it reaches a
  // position from which it failed before: the positions a failed reading passed outside
  // quotes.
  bool tagRestFails(const Iterator& at) const { return isMarked(failedTagRest_, at); }
  // Marks [first, last] (last may be the end of the input).
  void tagRestFailed(const Iterator& first, const Iterator& last) {
    for (Iterator at = first;; ++at) {
      mark(failedTagRest_, at);
      if (at == last) break;
    }
  }

  // The meta attributes read on from a position (its blanks, then attributes) failed,
  // and the code page that the last charset declaration read from there set, if one did.
  std::optional<std::optional<UINT>> metaAttributesFailed(const Iterator& at) const {
    if (!isMarked(failedMetaAttributes_, at)) return std::nullopt;
    const auto codePage = metaCodePages_.find(offset(at));
    return codePage == metaCodePages_.end() ? std::optional<UINT>() : std::optional(codePage->second);
  }
  void metaAttributesFailed(const Iterator& at, std::optional<UINT> codePage) {
    if (isMarked(failedMetaAttributes_, at)) return;
    mark(failedMetaAttributes_, at);
    if (codePage) metaCodePages_.emplace(offset(at), *codePage);
  }

  // Long runs of a meta tag's attributes that were read, [first, last) to the byte that
  // ended them, by the kind of byte that ends them. Read again from a byte inside, a run
  // ends at the same byte.
  std::map<Iterator, Iterator> blankRuns;  // ended by a byte other than a blank
  std::map<Iterator, Iterator> nameRuns;   // ended by a blank, '=', '/' or '>'
  std::map<Iterator, Iterator> valueRuns;  // ended by a blank or '>'

 private:
  std::size_t offset(const Iterator& at) const { return static_cast<std::size_t>(std::distance(first_, at)); }
  bool isMarked(const std::vector<bool>& marks, const Iterator& at) const {
    return !marks.empty() && marks[offset(at)];
  }
  // The marks are made when first needed: one bit for each position and the end.
  void mark(std::vector<bool>& marks, const Iterator& at) {
    if (marks.empty()) marks.resize(size_ + 1);
    marks[offset(at)] = true;
  }

  Iterator first_{};
  std::size_t size_ = 0;
  std::vector<bool> failedTagRest_;
  std::vector<bool> failedMetaAttributes_;
  std::unordered_map<std::size_t, UINT> metaCodePages_;  // of the marked positions that have one
};

// Matches the input up to and including the first occurrence of `closer`; fails when it
// does not occur.
template <class Iterator>
class UntilCloser : public sc::parser<UntilCloser<Iterator>> {
 public:
  using Closer = typename ScanMemo<Iterator>::Closer;

  UntilCloser(std::string_view closer, Closer& memo) : closer_(closer), memo_(&memo) {}

  template <class ScannerT>
  typename sc::parser_result<UntilCloser, ScannerT>::type parse(const ScannerT& scan) const {
    const Iterator start = scan.first;
    if (memo_->noneFrom(start)) return scan.no_match();
    std::ptrdiff_t length = 0;
    for (Iterator at = start; at != scan.last; ++at, ++length) {
      Iterator probe = at;
      std::size_t matched = 0;
      while (matched < closer_.size() && probe != scan.last && *probe == closer_[matched]) {
        ++probe;
        ++matched;
      }
      if (matched == closer_.size()) {
        scan.first = probe;
        return scan.create_match(length + static_cast<std::ptrdiff_t>(matched), sc::nil_t(), start, probe);
      }
    }
    memo_->failedFrom(start);
    return scan.no_match();
  }

 private:
  std::string_view closer_;
  Closer* memo_;
};

// A string in double quotes or in apostrophes, to the next quote of its kind wherever
// that is.
template <class Iterator>
class QuotedString : public sc::parser<QuotedString<Iterator>> {
 public:
  explicit QuotedString(ScanMemo<Iterator>& memo) : memo_(&memo) {}

  template <class ScannerT>
  typename sc::parser_result<QuotedString, ScannerT>::type parse(const ScannerT& scan) const {
    if (scan.at_end() || (*scan.first != '"' && *scan.first != '\'')) return scan.no_match();
    const Iterator start = scan.first;
    const char quote = *scan.first;
    ++scan.first;
    const auto rest = UntilCloser<Iterator>(quote == '"' ? "\"" : "'", memo_->quote(quote)).parse(scan);
    if (!rest) {
      scan.first = start;
      return scan.no_match();
    }
    return scan.create_match(rest.length() + 1, sc::nil_t(), start, scan.first);
  }

 private:
  ScanMemo<Iterator>* memo_;
};

// The rest of a tag after its name: blanks, attributes (a quoted string, or bytes other
// than '>' and quotes), an optional '/', blanks and '>'. Read outside quotes it ends at
// the first '>' and fails at a quote that no quote of its kind follows or at the end.
template <class Iterator>
class TagRest : public sc::parser<TagRest<Iterator>> {
 public:
  explicit TagRest(ScanMemo<Iterator>& memo) : memo_(&memo) {}

  template <class ScannerT>
  typename sc::parser_result<TagRest, ScannerT>::type parse(const ScannerT& scan) const {
    const Iterator start = scan.first;
    std::vector<std::pair<Iterator, Iterator>> walked;  // the stretches read outside quotes
    const auto fail = [&] {
      for (const auto& [first, last] : walked) memo_->tagRestFailed(first, last);
      scan.first = start;
      return scan.no_match();
    };
    Iterator at = start;
    std::ptrdiff_t length = 0;
    for (;;) {
      if (memo_->tagRestFails(at)) return fail();
      const Iterator stretch = at;
      while (at != scan.last && *at != '>' && *at != '"' && *at != '\'') {
        ++at;
        ++length;
      }
      if (at == scan.last) {
        walked.emplace_back(stretch, at);
        return fail();
      }
      if (*at == '>') {
        ++at;
        scan.first = at;
        return scan.create_match(length + 1, sc::nil_t(), start, at);
      }
      walked.emplace_back(stretch, at);
      scan.first = at;
      const auto quoted = QuotedString<Iterator>(*memo_).parse(scan);
      if (!quoted) return fail();
      at = scan.first;
      length += quoted.length();
    }
  }

 private:
  ScanMemo<Iterator>* memo_;
};

// A run of bytes up to the first one of `stop` (none, or at least one byte when
// `nonEmpty`). Long runs are kept, so that reading one again from inside takes a lookup;
// a short one is read again.
template <class Iterator>
class CachedRun : public sc::parser<CachedRun<Iterator>> {
 public:
  CachedRun(const sc::chset<char>& stop, std::map<Iterator, Iterator>& runs, bool nonEmpty)
      : stop_(stop), runs_(&runs), nonEmpty_(nonEmpty) {}

  template <class ScannerT>
  typename sc::parser_result<CachedRun, ScannerT>::type parse(const ScannerT& scan) const {
    const Iterator start = scan.first;
    Iterator end = start;
    const auto known = runs_->upper_bound(start);
    if (known != runs_->begin() && !(std::prev(known)->second < start)) {
      end = std::prev(known)->second;
    } else {
      while (end != scan.last && !stop_.test(*end)) ++end;
      if (std::distance(start, end) >= kKeptRun) runs_->emplace(start, end);
    }
    if (nonEmpty_ && end == start) return scan.no_match();
    scan.first = end;
    return scan.create_match(std::distance(start, end), sc::nil_t(), start, end);
  }

 private:
  static constexpr std::ptrdiff_t kKeptRun = 64;

  sc::chset<char> stop_;
  std::map<Iterator, Iterator>* runs_;
  bool nonEmpty_;
};

// The attributes of a meta tag and its end: one or more `attribute` each with the blanks
// after it, an optional '/', blanks and '>'. Charset declarations among the attributes
// take effect as they are read, also when the tag fails afterwards; when the attributes
// are read on from a place they failed from before, the code page becomes what reading
// them on from there had made it.
template <class Iterator, class RuleT>
class MetaRest : public sc::parser<MetaRest<Iterator, RuleT>> {
 public:
  MetaRest(const RuleT& attribute, ScanMemo<Iterator>& memo, PlainTextWriter& writer)
      : attribute_(&attribute),
        memo_(&memo),
        writer_(&writer),
        blanks_(~sc::chset<char>(" \t\n\v\f\r"), memo.blankRuns, false) {}

  template <class ScannerT>
  typename sc::parser_result<MetaRest, ScannerT>::type parse(const ScannerT& scan) const {
    const Iterator start = scan.first;
    struct Read {
      Iterator at;
      Iterator end;                  // before the blanks after it
      std::optional<UINT> codePage;  // set by a declaration in this attribute
    };
    std::vector<Read> read;
    const auto fail = [&](std::optional<UINT> codePage) {
      for (auto r = read.rbegin(); r != read.rend(); ++r) {
        memo_->metaAttributesFailed(r->end, codePage);
        if (r->codePage) codePage = r->codePage;
        memo_->metaAttributesFailed(r->at, codePage);
      }
      scan.first = start;
      return scan.no_match();
    };
    const auto failedBefore = [&] {
      const auto known = memo_->metaAttributesFailed(scan.first);
      if (!known) return false;
      if (*known) writer_->setCodePage(**known);
      fail(*known);
      return true;
    };
    for (;;) {
      if (failedBefore()) return scan.no_match();
      const Iterator at = scan.first;
      const std::size_t declared = writer_->codePageSetCount();
      if (!attribute_->parse(scan)) break;
      read.push_back({at, scan.first,
                      writer_->codePageSetCount() != declared ? std::optional(writer_->codePage()) : std::nullopt});
      if (failedBefore()) return scan.no_match();
      blanks_.parse(scan);
    }
    if (read.empty()) return fail(std::nullopt);
    if (!(!sc::ch_p('/') >> blanks_ >> '>').parse(scan)) return fail(std::nullopt);
    return scan.create_match(std::distance(start, scan.first), sc::nil_t(), start, scan.first);
  }

 private:
  const RuleT* attribute_;
  ScanMemo<Iterator>* memo_;
  PlainTextWriter* writer_;
  CachedRun<Iterator> blanks_;
};

// A run of double-byte text that a stateful code page shifts into, taken whole: from
// ESC '$' to the next ESC '(' for ISO-2022-JP, from "~{" to the next "~}" for HZ. Its
// bytes may look like '<' or '&'. Nothing matches for other code pages or where the run
// is not shifted back.
template <class Iterator>
class ShiftedRun : public sc::parser<ShiftedRun<Iterator>> {
 public:
  ShiftedRun(ScanMemo<Iterator>& memo, const PlainTextWriter& writer) : memo_(&memo), writer_(&writer) {}

  template <class ScannerT>
  typename sc::parser_result<ShiftedRun, ScannerT>::type parse(const ScannerT& scan) const {
    const UINT codePage = writer_->codePage();
    const bool jis = codePage >= 50220 && codePage <= 50222;
    const bool hz = codePage == 52936;
    if (!jis && !hz) return scan.no_match();
    const Iterator start = scan.first;
    const char opener[] = {jis ? '\x1B' : '~', jis ? '$' : '{'};
    for (const char c : opener) {
      if (scan.at_end() || *scan.first != c) {
        scan.first = start;
        return scan.no_match();
      }
      ++scan.first;
    }
    const auto rest = jis ? UntilCloser<Iterator>("\x1B(", memo_->jisShiftBack).parse(scan)
                          : UntilCloser<Iterator>("~}", memo_->hzShiftBack).parse(scan);
    if (!rest) {
      scan.first = start;
      return scan.no_match();
    }
    return scan.create_match(rest.length() + 2, sc::nil_t(), start, scan.first);
  }

 private:
  ScanMemo<Iterator>* memo_;
  const PlainTextWriter* writer_;
};

// A '<' that opens a tag of an ordinary name (one that no table name, script, style or
// meta tag can begin with, as `special` says of its first letter) whose rest, read from
// where the name ends, failed before: the tag fails again, and so does every other
// construct at that '<'. Matches nothing; the markup rule looks for it ahead.
template <class Iterator>
class FailedTag : public sc::parser<FailedTag<Iterator>> {
 public:
  template <class Special>
  FailedTag(const ScanMemo<Iterator>& memo, Special special) : memo_(&memo) {
    for (int c = 0; c < 256; ++c) special_[static_cast<std::size_t>(c)] = special(static_cast<char>(c));
  }

  template <class ScannerT>
  typename sc::parser_result<FailedTag, ScannerT>::type parse(const ScannerT& scan) const {
    Iterator at = scan.first;
    if (at == scan.last || *at != '<') return scan.no_match();
    ++at;
    while (at != scan.last && isBlank(*at)) ++at;
    if (at == scan.last || !isNameStart(*at) || special_[static_cast<unsigned char>(*at)]) return scan.no_match();
    while (at != scan.last && isNameCharacter(*at)) ++at;
    if (!memo_->tagRestFails(at)) return scan.no_match();
    return scan.empty_match();
  }

 private:
  static bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool isNameCharacter(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == ':' || c == '-'; }

  const ScanMemo<Iterator>* memo_;
  std::bitset<256> special_;
};

// A run of text: bytes other than '<', '&', CR and LF, together with the stretches that
// the code page reads as text whatever their bytes look like (the shifted runs above,
// and those of markupSafeText). The input is read by pointer.
template <class Iterator>
class TextRun : public sc::parser<TextRun<Iterator>> {
  static_assert(std::is_same_v<Iterator, const char*>, "the stretches are found by pointer");

 public:
  TextRun(ScanMemo<Iterator>& memo, const PlainTextWriter& writer) : memo_(&memo), writer_(&writer) {}

  template <class ScannerT>
  typename sc::parser_result<TextRun, ScannerT>::type parse(const ScannerT& scan) const {
    const UINT codePage = writer_->codePage();
    const bool shifted = (codePage >= 50220 && codePage <= 50222) || codePage == 52936;
    const markupSafeText::Shape shape = markupSafeText::shapeOf(codePage);
    const Iterator start = scan.first;
    while (!scan.at_end()) {
      if (shifted && ShiftedRun<Iterator>(*memo_, *writer_).parse(scan)) continue;
      if (shape.any()) {
        if (const char* end = markupSafeText::safeStretchEnd(shape, scan.first, scan.last)) {
          scan.first = end;
          continue;
        }
      }
      const char c = *scan.first;
      if (c == '<' || c == '&' || c == '\r' || c == '\n') break;
      ++scan.first;
    }
    if (scan.first == start) return scan.no_match();
    return scan.create_match(std::distance(start, scan.first), sc::nil_t(), start, scan.first);
  }

 private:
  ScanMemo<Iterator>* memo_;
  const PlainTextWriter* writer_;
};

}  // namespace htmlToPlain::htmlGrammar
