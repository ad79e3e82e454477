#pragma once
// htmlToPlain::HtmlToPlainConvertor: the grammar that reads an HTML body once, byte by
// byte, and hands what it finds to a PlainTextWriter: text runs to decode, character
// references, the texts of block, list and table tags, and the switches of the document
// title; comments, declarations, scripts, styles and processing instructions are
// dropped, and a meta tag's charset can change the code page of the text after it.
// Every byte sequence is consumed: a '<' or '&' that starts nothing is text.
//
// Alternatives are tried in order and an action runs as soon as its part has matched,
// also when an enclosing rule fails afterwards (a tag cut off at the end of the input
// has written its text already). One grammar object serves one conversion; the rules
// that look ahead for a closer keep what they learnt about the rest of the input in the
// grammar's ScanMemo, so that reading a body takes time in proportion to its size.

#include <boost/spirit/include/classic_chset.hpp>
#include <boost/spirit/include/classic_closure.hpp>
#include <boost/spirit/include/classic_core.hpp>
#include <cstdint>
#include <iterator>
#include <string>

#include "bodies/HtmlTables.h"
#include "bodies/HtmlToPlainScans.h"
#include "bodies/PlainTextWriter.h"

namespace htmlToPlain {

// The code-page decision for a charset a meta tag declares.
void parseCodePage(PlainTextWriter& writer, const std::string& charset);

namespace htmlGrammar {

namespace sc = boost::spirit::classic;

// Rules that recognise tag names and line-break runs carry the text to write.
struct tag_closure : sc::closure<tag_closure, std::wstring> {
  member1 val;
};
// Rules that recognise character references carry the value referred to.
struct entity_closure : sc::closure<entity_closure, std::uint32_t> {
  member1 val;
};

// The longest name of a table that the input begins with, its value as the attribute.
template <class T>
class TableParser : public sc::parser<TableParser<T>> {
 public:
  using self_t = TableParser<T>;
  template <class ScannerT>
  struct result {
    using type = typename sc::match_result<ScannerT, T>::type;
  };

  explicit TableParser(const NameTable<T>& table) : table_(&table) {}

  template <class ScannerT>
  typename sc::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    const auto found = table_->lookup(scan.first, scan.last);
    if (!found) return scan.no_match();
    const typename ScannerT::iterator_t start = scan.first;
    std::advance(scan.first, found->length);
    return scan.create_match(found->length, *found->value, start, scan.first);
  }

 private:
  const NameTable<T>* table_;
};

// A tag name of a table where no name character follows (a '-' may), handed to `action`
// once it matched: a closure frame for its value would cost more than the whole lookup,
// and every tag looks its name up.
template <class Action>
class TagNameParser : public sc::parser<TagNameParser<Action>> {
 public:
  TagNameParser(const NameTable<std::wstring>& table, Action action) : table_(&table), action_(action) {}

  template <class ScannerT>
  typename sc::parser_result<TagNameParser, ScannerT>::type parse(const ScannerT& scan) const {
    const auto found = table_->lookup(scan.first, scan.last);
    if (!found) return scan.no_match();
    typename ScannerT::iterator_t end = scan.first;
    std::advance(end, found->length);
    if (end != scan.last && isNameCharacter(*end)) return scan.no_match();
    const typename ScannerT::iterator_t start = scan.first;
    scan.first = end;
    action_(*found->value);
    return scan.create_match(found->length, sc::nil_t(), start, end);
  }

 private:
  static bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  }

  const NameTable<std::wstring>* table_;
  Action action_;
};

struct NoAction {
  void operator()(const std::wstring&) const {}
};

// The semantic actions: each holds the writer and nothing else.

struct StrToOut {
  PlainTextWriter* writer;
  template <class Iterator>
  void operator()(Iterator first, Iterator last) const {
    writer->strToOut(std::string(first, last));
  }
  void operator()(char byte) const { writer->strToOut(byte); }
};

struct ReplaceToOut {
  PlainTextWriter* writer;
  void operator()(const std::wstring& text) const { writer->replaceToOut(text); }
  void operator()(std::uint32_t value) const { writer->replaceToOut(value); }
};

struct ReplaceToOutOptCrLf {
  PlainTextWriter* writer;
  void operator()(const std::wstring& text) const { writer->replaceToOutOptCrLf(text); }
};

struct OutputEnabled {
  PlainTextWriter* writer;
  template <class Iterator>
  void operator()(Iterator, Iterator) const {
    writer->outputEnabled();
  }
};

struct OutputDisabled {
  PlainTextWriter* writer;
  void operator()(const std::wstring&) const { writer->outputDisabled(); }
};

struct ParseCodePage {
  PlainTextWriter* writer;
  template <class Iterator>
  void operator()(Iterator first, Iterator last) const {
    parseCodePage(*writer, std::string(first, last));
  }
};

}  // namespace htmlGrammar

class HtmlToPlainConvertor : public boost::spirit::classic::grammar<HtmlToPlainConvertor> {
 public:
  // [first, last) is the input the grammar will read.
  HtmlToPlainConvertor(PlainTextWriter& writer, const char* first, const char* last)
      : writer_(&writer), first_(first), last_(last) {}

  template <class ScannerT>
  struct definition {
    explicit definition(const HtmlToPlainConvertor& self);
    const boost::spirit::classic::rule<ScannerT>& start() const { return document; }

    using rule_t = boost::spirit::classic::rule<ScannerT>;
    using tag_rule_t = boost::spirit::classic::rule<ScannerT, typename htmlGrammar::tag_closure::context_t>;
    using entity_rule_t = boost::spirit::classic::rule<ScannerT, typename htmlGrammar::entity_closure::context_t>;

    htmlGrammar::ScanMemo<typename ScannerT::iterator_t> memo;
    rule_t document, textItem, textRun, entity, unknownEntity, markup, commentOrDeclaration, skippedElement,
        scriptElement, scriptCloser, styleElement, styleCloser, processingInstruction, piCloser, metaTag, metaItem,
        contentCharset, metaAttribute, tag, openingTag, closingTag, tagTail, tagName, quotedString;
    tag_rule_t lineBreakRun;
    entity_rule_t namedEntity, hexEntity, decimalEntity;
  };

 private:
  PlainTextWriter* writer_;
  const char* first_;
  const char* last_;
};

template <class ScannerT>
HtmlToPlainConvertor::definition<ScannerT>::definition(const HtmlToPlainConvertor& self) {
  namespace sc = boost::spirit::classic;
  using Iterator = typename ScannerT::iterator_t;
  using htmlGrammar::TableParser;
  using htmlGrammar::TagNameParser;
  using UntilCloser = htmlGrammar::UntilCloser<Iterator>;
  using phoenix::arg1;

  memo.setInput(self.first_, self.last_);
  const HtmlTables& tables = htmlTables();
  PlainTextWriter* const writer = self.writer_;
  const htmlGrammar::StrToOut strToOut{writer};
  const htmlGrammar::ReplaceToOut replaceToOut{writer};
  const htmlGrammar::ReplaceToOutOptCrLf replaceToOutOptCrLf{writer};
  const htmlGrammar::OutputEnabled outputEnabled{writer};
  const htmlGrammar::OutputDisabled outputDisabled{writer};
  const htmlGrammar::ParseCodePage parseCodePage{writer};

  // Bytes of the C locale's white space.
  const sc::chset<char> blank(" \t\n\v\f\r");
  const sc::chset<char> lineBreak("\r\n");
  const sc::chset<char> letter("a-zA-Z");
  const sc::chset<char> letterOrDigit("a-zA-Z0-9");
  // A table name (or a skipped element's name) counts only where no name character
  // follows; a '-' may.
  const auto nameEnd = ~sc::eps_p(sc::chset<char>("a-zA-Z0-9_:"));

  document = *(textItem | (markup >> *lineBreak)) >> sc::end_p;
  // The rules that carry a value are entered only where their first byte stands: making
  // their frames costs more than the look at that byte.
  textItem = (sc::eps_p(lineBreak) >> lineBreakRun[replaceToOut]) | (sc::eps_p('&') >> entity) | textRun;
  lineBreakRun = (+lineBreak)[lineBreakRun.val = std::wstring(L" ")];
  // Under a stateful or double-byte code page a shifted run or a character's trail byte is
  // text whatever its bytes look like.
  textRun = htmlGrammar::TextRun<Iterator>(memo, *writer)[strToOut];

  // The forms in their order, each entered only where its second byte can stand: every
  // name begins with a letter. A lone '&' then costs two looks at the byte after it.
  entity = (sc::eps_p("&#") >> (hexEntity[replaceToOut] | decimalEntity[replaceToOut])) |
           (sc::eps_p(sc::ch_p('&') >> letter) >> (namedEntity[replaceToOut] | unknownEntity[strToOut])) |
           sc::ch_p('&')[strToOut];
  namedEntity = sc::ch_p('&') >> TableParser<char16_t>(tables.entities)[namedEntity.val = arg1] >> ';';
  // Numbers that do not fit in 32 bits make the form fail.
  hexEntity = sc::str_p("&#x") >> sc::uint_parser<std::uint32_t, 16>()[hexEntity.val = arg1] >> ';';
  decimalEntity = sc::str_p("&#") >> sc::uint_parser<std::uint32_t, 10>()[decimalEntity.val = arg1] >> ';';
  unknownEntity = sc::ch_p('&') >> letter >> *letterOrDigit >> ';';

  // Every construct has '<', blanks and one of these bytes (a letter or '_' of a name, '/'
  // of a closing tag, '?', or '!' and '-' of comments and declarations): a '<' without
  // them is text at once. Each construct is entered only where its first bytes can stand
  // (comments and declarations have no blanks after '<'; scripts, styles and processing
  // instructions begin with 's' or '?', meta tags with 'm'), in the order written; an
  // ordinary tag known to fail is not read again.
  const auto special = [&tables](char c) {
    return tables.titleTags.mayBegin(c) || tables.openingTags.mayBegin(c) || tables.emptyTags.mayBegin(c) || c == 's' ||
           c == 'S' || c == 'm' || c == 'M';
  };
  markup = (sc::eps_p(sc::ch_p('<') >> *blank >> (sc::chset<char>("a-zA-Z_/?!") | sc::ch_p('-'))) >>
            ~sc::eps_p(htmlGrammar::FailedTag<Iterator>(memo, special)) >>
            ((sc::eps_p(sc::ch_p('<') >> (sc::chset<char>("!?") | sc::ch_p('-'))) >> commentOrDeclaration) |
             (sc::eps_p(sc::ch_p('<') >> *blank >> sc::chset<char>("sS?")) >> skippedElement) |
             (sc::eps_p(sc::ch_p('<') >> *blank >> sc::chset<char>("mM")) >> metaTag) | tag)) |
           sc::ch_p('<')[strToOut];

  // Each form runs to the first occurrence of its closer.
  commentOrDeclaration = (sc::str_p("<!--") >> UntilCloser("-->", memo.commentEnd)) |
                         (sc::str_p("<--") >> UntilCloser("-->", memo.commentEnd)) |
                         (sc::str_p("<!") >> UntilCloser(">", memo.declarationEnd)) |
                         (sc::str_p("<?") >> UntilCloser(">", memo.declarationEnd));

  // Scripts, styles and processing instructions run to their closer or to the end of the
  // input.
  skippedElement = scriptElement | styleElement | processingInstruction;
  scriptElement = sc::ch_p('<') >> *blank >> sc::as_lower_d["script"] >> nameEnd >> *(sc::anychar_p - scriptCloser) >>
                  !scriptCloser;
  scriptCloser = sc::ch_p('/') >> *blank >> sc::as_lower_d["script"] >> *blank >> '>';
  styleElement =
      sc::ch_p('<') >> *blank >> sc::as_lower_d["style"] >> nameEnd >> *(sc::anychar_p - styleCloser) >> !styleCloser;
  styleCloser = sc::ch_p('/') >> *blank >> sc::as_lower_d["style"] >> *blank >> '>';
  processingInstruction = sc::ch_p('<') >> *blank >> '?' >> *(sc::anychar_p - piCloser) >> !piCloser;
  piCloser = sc::chset<char>("?=/") >> *blank >> '>';

  // One or more attributes, each with the blanks after it, an optional '/', blanks, '>'.
  metaTag = sc::ch_p('<') >> *blank >> sc::as_lower_d["meta"] >> *blank >>
            htmlGrammar::MetaRest<Iterator, rule_t>(metaItem, memo, *writer);
  metaItem = contentCharset | metaAttribute;
  contentCharset = sc::as_lower_d["content"] >> *blank >> '=' >> *blank >> '"' >> *blank >>
                   sc::as_lower_d["text/html"] >> *blank >> ';' >> *blank >> sc::as_lower_d["charset"] >> *blank >>
                   '=' >> *blank >> (+~sc::chset<char>(" \t\n\v\f\r\""))[parseCodePage] >> *blank >> '"';
  // Its runs of name, value and blank bytes are read once however often a meta tag reads
  // on over them.
  const htmlGrammar::CachedRun<Iterator> metaBlanks(~blank, memo.blankRuns, false);
  const htmlGrammar::CachedRun<Iterator> valueRun(sc::chset<char>("> \t\n\v\f\r"), memo.valueRuns, true);
  metaAttribute =
      (letter >> htmlGrammar::CachedRun<Iterator>(sc::chset<char>(" \t\n\v\f\r=/>"), memo.nameRuns, false) >>
       metaBlanks >> '=' >> metaBlanks >> (quotedString | valueRun)) |
      valueRun;

  tag = openingTag | closingTag[outputEnabled];
  // Every table name begins with a letter.
  openingTag = sc::ch_p('<') >> *blank >>
               ((sc::eps_p(letter) >> (TagNameParser(tables.titleTags, outputDisabled) |
                                       TagNameParser(tables.openingTags, replaceToOutOptCrLf) |
                                       TagNameParser(tables.emptyTags, replaceToOut))) |
                tagName) >>
               tagTail;
  closingTag = sc::ch_p('<') >> *blank >> '/' >> *blank >>
               ((sc::eps_p(letter) >> (TagNameParser(tables.titleTags, htmlGrammar::NoAction{}) |
                                       TagNameParser(tables.closingTags, replaceToOutOptCrLf))) |
                tagName) >>
               tagTail;
  // Blanks, any number of (a quoted string, or bytes other than '>' and quotes, then
  // blanks), an optional '/', blanks, '>'.
  tagTail = htmlGrammar::TagRest<Iterator>(memo);
  tagName = sc::chset<char>("a-zA-Z_") >> *sc::chset<char>("a-zA-Z0-9_:-");
  // Runs to the matching quote wherever it is: across '>', line breaks and tags.
  quotedString = htmlGrammar::QuotedString<Iterator>(memo);
}

}  // namespace htmlToPlain
