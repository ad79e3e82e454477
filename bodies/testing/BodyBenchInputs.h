#pragma once
// Bodies for the conversion benchmarks: an ordinary mail-like HTML message, and bodies
// made of one construct repeated, each of which once made a conversion take time that
// grew with the square of its size.

#include <cstddef>
#include <string>

namespace bodiesBench {

// About `size` bytes of mail-like HTML: markup with attributes, entities, tables, lists
// and long runs of text.
inline std::string message(std::size_t size) {
  std::string html =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
      "<title>Report</title><style>td { padding: 2px }</style></head><body>\r\n";
  int row = 0;
  while (html.size() < size) {
    html +=
        "<p class=\"MsoNormal\" style=\"margin:0\">Dear colleague, the figures for the quarter are "
        "below &ndash; caf\xE9, na&iuml;ve &amp; &lt;raw&gt; text &#8364;&nbsp;42 and &#x1F600;.</p>\r\n";
    html += "<table border=\"1\"><tr><td>item " + std::to_string(row) + "</td><td>&copy; value</td></tr></table>\r\n";
    html +=
        "<ul><li>first point</li><li>second point with a much longer run of words that goes on for a while "
        "before it ends</li></ul><br>\r\n<!-- a comment -->\r\n";
    ++row;
  }
  return html + "</body></html>";
}

enum class Body {
  ordinary,
  unclosedComment,      // "<!--" without "-->"
  unclosedDeclaration,  // "<!" without '>'
  unclosedTag,          // a '<' before a name and no '>' after it: program text
  unpairedQuote,        // attribute values whose quotes pair up across tags
  quotedCloser,         // tags whose only '>' is inside quotes
  unclosedMeta,         // meta attributes without '>'
  unclosedMetaRun,      // meta tags each inside the one attribute of the one before
  unshiftedJis,         // ISO-2022-JP shifts that never shift back
  apostrophes,          // prose with apostrophes and '>'
  quotedText,           // quoted words before '>'
  farOpeningQuote,      // many '>' whose quotes lead far back to one opening quote
  continuationBytes,    // UTF-8 continuation bytes after ASCII
  loneAmpersands,       // '&' that starts no reference, one after another
  lessThanLetters,      // "<a" that never becomes a tag
  loneLessThans,        // '<' that opens nothing, one after another
};

inline std::string body(Body kind, std::size_t size) {
  if (kind == Body::ordinary) return message(size);
  std::string head;
  std::string unit;
  switch (kind) {
    case Body::ordinary: break;
    case Body::unclosedComment: unit = "<!--x"; break;
    case Body::unclosedDeclaration: unit = "<!x"; break;
    case Body::unclosedTag: unit = "for (i=0;i<n;i++) "; break;
    case Body::unpairedQuote: unit = "<a href=\"x "; break;
    case Body::quotedCloser: unit = "<a \"x>\" "; break;
    case Body::unclosedMeta: unit = "<meta name=x "; break;
    case Body::unclosedMetaRun: unit = "<metaa"; break;
    case Body::unshiftedJis: unit = "\x1B$BF|K\\<72"; break;
    case Body::apostrophes: unit = "it's > "; break;
    case Body::quotedText: unit = "\"x\">"; break;
    case Body::farOpeningQuote:
      head = "x>" + std::string(size / 2, 'a') + "=\"";
      unit = "\"b>";
      break;
    case Body::continuationBytes: unit = "a\x80\x80\x80\x80\x80\x80\x80"; break;
    case Body::loneAmpersands: unit = "&"; break;
    case Body::lessThanLetters: unit = "<a"; break;
    case Body::loneLessThans: unit = "<"; break;
  }
  std::string html = head;
  while (html.size() + unit.size() <= size) html += unit;
  return html;
}

}  // namespace bodiesBench
