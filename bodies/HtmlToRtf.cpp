// RichTextConvertor::htmlToRtf. Both passes walk the text from its end to its start, so
// that an edit at the current position never moves what is still to be visited; each
// builds its result reversed and turns it round at the end.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "bodies/MarkupSafeText.h"
#include "bodies/RichTextConvertor.h"
#include "comsupport/StrUtils.h"

namespace {

constexpr char kEsc = 0x1B;

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// A text built from its end: pieces are added in reverse, and the character the
// current position's right neighbour holds is at the back.
class ReversedText {
 public:
  void add(std::string_view piece) { text_.append(piece.rbegin(), piece.rend()); }
  void add(char c) { text_.push_back(c); }
  // The character `k` places after the current position, or 0 beyond the end.
  char after(std::size_t k) const { return k <= text_.size() ? text_[text_.size() - k] : '\0'; }
  // How many characters follow the current position.
  std::size_t size() const { return text_.size(); }
  void dropLast(std::size_t count) { text_.resize(text_.size() - std::min(count, text_.size())); }
  std::string take() {
    std::reverse(text_.begin(), text_.end());
    return std::move(text_);
  }

 private:
  std::string text_;
};

std::string hexEscape(unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {'\\', '\'', kDigits[byte >> 4], kDigits[byte & 0xF]};
}

std::string unicodeEscape(char16_t unit) { return "\\u" + std::to_string(static_cast<std::int16_t>(unit)) + "?"; }

// The \u escapes of the first character that the UTF-8 bytes decode to: one for a
// character of the basic plane, one for each surrogate of any other.
std::string utf8Escape(const char* bytes, std::size_t length) {
  const std::wstring decoded = strUtils::utf8ToWide(bytes, length);
  if (decoded.empty()) return unicodeEscape(u'?');
  const auto code = static_cast<std::uint32_t>(decoded.front());
  if (code < 0x10000) return unicodeEscape(static_cast<char16_t>(code));
  const std::uint32_t offset = code - 0x10000;
  return unicodeEscape(static_cast<char16_t>(0xD800 + (offset >> 10))) +
         unicodeEscape(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
}

// A comment found by the first pass, as distances from the text's end.
struct Comment {
  std::size_t start;
  std::optional<std::size_t> end;  // the '>' of its "-->"
};

struct FirstPass {
  std::string text;
  std::vector<Comment> comments;  // as recorded: later comments first
};

// For each position, whether the code page reads its byte as part of a character whatever
// it looks like (markupSafeText); empty when the code page has no such stretches.
std::vector<bool> safeBytes(const std::string& html, UINT codePage) {
  const markupSafeText::Shape shape = markupSafeText::shapeOf(codePage);
  if (!shape.any()) return {};
  std::vector<bool> safe(html.size(), false);
  const char* const begin = html.data();
  const char* const end = begin + html.size();
  for (const char* at = begin; at != end;) {
    const char* const stretchEnd = markupSafeText::safeStretchEnd(shape, at, end);
    if (stretchEnd == nullptr) {
      ++at;
      continue;
    }
    std::fill(safe.begin() + (at - begin), safe.begin() + (stretchEnd - begin), true);
    at = stretchEnd;
  }
  return safe;
}

// UTF-8 decoding is on for `utf8`; otherwise bytes of 0x80 or more become \'hh escapes.
FirstPass escapeText(const std::string& html, bool utf8, bool iso2022, UINT codePage) {
  const std::size_t n = html.size();
  const std::vector<bool> safe = safeBytes(html, codePage);
  // For each position, the nearest ESC '$' starting at or before it.
  std::vector<std::ptrdiff_t> escDollar;
  if (iso2022) {
    escDollar.resize(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
      escDollar[i] = i > 0 ? escDollar[i - 1] : -1;
      if (html[i] == kEsc && i + 1 < n && html[i + 1] == '$') escDollar[i] = static_cast<std::ptrdiff_t>(i);
    }
  }

  ReversedText out;
  std::vector<Comment> comments;
  std::optional<std::size_t> pendingEnd;
  std::ptrdiff_t runStart = -1;  // the first position of the double-byte run being walked
  // The continuation bytes between runLead and runLeadFor (that one included) follow the
  // byte at runLead (-1: the start of the text).
  std::ptrdiff_t runLead = -1;
  std::ptrdiff_t runLeadFor = -1;
  for (std::ptrdiff_t p = static_cast<std::ptrdiff_t>(n) - 1; p >= 0; --p) {
    const auto byte = static_cast<unsigned char>(html[p]);
    if (p < runStart) runStart = -1;
    if (iso2022 && runStart < 0 && byte == kEsc && static_cast<std::size_t>(p) + 1 < n && html[p + 1] == '(' &&
        escDollar[p] >= 0) {
      runStart = escDollar[p];
      out.add(html[p]);
      continue;
    }
    if ((runStart >= 0 || (!safe.empty() && safe[static_cast<std::size_t>(p)])) && (byte == '<' || byte == '>')) {
      out.add(hexEscape(byte));
      continue;
    }
    if (byte == '\t') {
      out.add("\\tab ");
    } else if (byte >= 0x80 && !utf8) {
      out.add(hexEscape(byte));
    } else if (byte >= 0x80) {
      // Every continuation byte of one run has the same byte before the run; it is
      // looked for once per run, not once per byte.
      if (!isContinuation(byte) || p <= runLead || p >= runLeadFor) {
        runLead = p;
        while (runLead >= 0 && isContinuation(static_cast<unsigned char>(html[runLead]))) --runLead;
      }
      runLeadFor = p;
      const std::ptrdiff_t lead = runLead;
      if (lead >= 0 && lead < p && static_cast<unsigned char>(html[lead]) >= 0xC0) {
        out.add(utf8Escape(html.data() + lead, static_cast<std::size_t>(p - lead + 1)));
        p = lead;
      } else {
        out.add(hexEscape(byte));
      }
    } else if (byte == '{' || byte == '}' || byte == '\\') {
      out.add(static_cast<char>(byte));
      out.add('\\');
    } else if (byte == '\r' || (byte == '\n' && (p == 0 || html[p - 1] != '\r'))) {
      // A line break (CR LF, a lone CR or a lone LF) is a blank to the reader.
      out.add(static_cast<char>(byte));
      out.add(' ');
    } else if (byte == '<' && out.after(1) == '!' && out.after(2) == '-' && out.after(3) == '-') {
      if (!comments.empty() && !pendingEnd) {
        comments.back().start = out.size() + 1;
      } else {
        comments.push_back({out.size() + 1, pendingEnd});
        pendingEnd.reset();
      }
      out.add('<');
    } else if (byte == '-' && out.after(1) == '-' && out.after(2) == '>') {
      pendingEnd = out.size() - 1;
      out.add('-');
    } else {
      out.add(static_cast<char>(byte));
    }
  }
  return {out.take(), std::move(comments)};
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the tag ending at a '>' starts, walking back from it: a quoted attribute value is
// passed over from its closing quote to the matching quote that follows '=' directly or
// after blanks; the walk stops at a '<' (the tag start), at another '>' (none: the '>'
// is text) or at the first character of the text (the tag starts there). From the
// opening quote a walk lands on, it goes on the same way whichever '>' it came from, so
// its outcome is kept and each stretch of the text is walked once.
class TagStarts {
 public:
  explicit TagStarts(const std::string& text) : text_(text) {
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] != '"' && text[k] != '\'') continue;
      std::size_t before = k;
      while (before > 0 && isBlank(text[before - 1])) --before;
      if (before > 0 && text[before - 1] == '=') (text[k] == '"' ? doubleQuotes_ : singleQuotes_).push_back(k);
    }
  }

  std::optional<std::size_t> find(std::size_t end) {
    std::vector<std::size_t> landings;
    std::optional<std::size_t> start = 0;
    for (std::size_t j = end; j-- > 0;) {
      const char c = text_[j];
      if (c == '<') {
        start = j;
        break;
      }
      if (c == '>') {
        start.reset();
        break;
      }
      if (c == '"' || c == '\'') {
        if (const auto opening = openingQuote(j)) {
          j = *opening;
          const auto known = fromLanding_.find(j);
          if (known != fromLanding_.end()) {
            start = known->second;
            break;
          }
          landings.push_back(j);
        }
      }
      if (j == 0) {
        start = 0;
        break;
      }
    }
    for (const std::size_t landing : landings) fromLanding_.emplace(landing, start);
    return start;
  }

 private:
  // The nearest quote of the same kind before `quote` that follows '=' directly or after
  // blanks.
  std::optional<std::size_t> openingQuote(std::size_t quote) const {
    const std::vector<std::size_t>& openings = text_[quote] == '"' ? doubleQuotes_ : singleQuotes_;
    const auto after = std::lower_bound(openings.begin(), openings.end(), quote);
    if (after == openings.begin()) return std::nullopt;
    return *std::prev(after);
  }

  const std::string& text_;
  std::vector<std::size_t> doubleQuotes_;  // ascending
  std::vector<std::size_t> singleQuotes_;  // ascending
  std::unordered_map<std::size_t, std::optional<std::size_t>> fromLanding_;
};

std::string tagGroup(std::string_view tag) {
  if (tag.size() > 1 && tag[1] == '/') return "{\\*\\htmltag8 " + std::string(tag) + "}";
  const auto startsWith = [&](std::string_view word) {
    return tag.size() >= 1 + word.size() && boost::algorithm::iequals(tag.substr(1, word.size()), word);
  };
  const bool paragraph = startsWith("P>") || startsWith("P ") || startsWith("BR>") || startsWith("BR ");
  return "{\\*\\htmltag0 " + std::string(paragraph ? "\\par " : "") + std::string(tag) + "}";
}

std::string convertTags(const std::string& text, std::vector<Comment> comments) {
  const std::size_t n = text.size();
  if (n > 0 && text[0] == '>') return text;
  // Distances from the end become positions.
  struct Span {
    std::size_t start;
    std::optional<std::size_t> end;
  };
  std::vector<Span> spans;
  for (const Comment& comment : comments) {
    spans.push_back({n - comment.start, comment.end ? std::optional(n - *comment.end) : std::nullopt});
  }
  std::size_t next = 0;  // the next comment, walking back
  TagStarts tagStarts(text);

  ReversedText out;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(n) - 1; i >= 0; --i) {
    const auto at = static_cast<std::size_t>(i);
    while (next < spans.size() && spans[next].start > at) ++next;
    if (next < spans.size() && spans[next].end && at > spans[next].start && at <= *spans[next].end) {
      const std::size_t start = spans[next].start;
      out.add("{\\*\\htmltag0 " + text.substr(start, at - start + 1) + "}");
      i = static_cast<std::ptrdiff_t>(start);
      ++next;
      continue;
    }
    if (next < spans.size() && !spans[next].end && at == spans[next].start) {
      out.dropLast(3);
      ++next;
      continue;
    }
    if (text[at] != '>') {
      out.add(text[at]);
      continue;
    }
    const auto start = tagStarts.find(at);
    if (!start) {
      out.add('>');
      continue;
    }
    out.add(tagGroup(std::string_view(text).substr(*start, at - *start + 1)));
    i = static_cast<std::ptrdiff_t>(*start);
  }
  return out.take();
}

std::string header(UINT c) {
  const std::string cs = std::to_string(c);
  return "{\\rtf1\\ansi\\ansicpg" + cs + "\\fromhtml1\\deff0{\\fonttbl\r\n" +  //
         "{\\f0\\fswiss\\fcharset" + cs + " Arial;}\r\n" +                     //
         "{\\f1\\fmodern\\fcharset" + cs + " Courier New;}\r\n" +              //
         "{\\f2\\fnil\\fcharset" + cs + " Symbol;}\r\n" +                      //
         "{\\f3\\fmodern\\fcharset" + cs + " Courier New;}}\r\n" +             //
         "\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n";
}

}  // namespace

void RichTextConvertor::htmlToRtf(const std::string& html, std::string& rtf, UINT codePage) {
  const UINT c = codePage == 65001 ? 0 : codePage;
  const bool iso2022 = codePage >= 50220 && codePage <= 50229;
  FirstPass first = escapeText(html, c == 0, iso2022, codePage);
  rtf = header(c) + convertTags(first.text, std::move(first.comments)) + "}";
}
