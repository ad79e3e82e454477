/*
 * Checks the shared name tables of the HTML reader against contents written out in full here, and
 * then the two ways to read them. find needs the exact spelling of a name, while lookup takes the
 * start of a longer text, ignores case and reports how many characters it matched. Content tests
 * use find and compare sizes as well, so a surplus entry fails just as a missing one does. The
 * shared tables are only read; the test of adding names builds a small table of its own.
 */
#include "bodies/HtmlTables.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

using htmlToPlain::htmlTables;

// The character entity references of HTML 4.01 (its sets HTMLlat1, HTMLsymbol and
// HTMLspecial), name=code point in hexadecimal.
const char* const kStandardEntities =
    "AElig=C6 Aacute=C1 Acirc=C2 Agrave=C0 Alpha=391 Aring=C5 Atilde=C3 Auml=C4 Beta=392 Ccedil=C7 "
    "Chi=3A7 Dagger=2021 Delta=394 ETH=D0 Eacute=C9 Ecirc=CA Egrave=C8 Epsilon=395 Eta=397 Euml=CB "
    "Gamma=393 Iacute=CD Icirc=CE Igrave=CC Iota=399 Iuml=CF Kappa=39A Lambda=39B Mu=39C Ntilde=D1 "
    "Nu=39D OElig=152 Oacute=D3 Ocirc=D4 Ograve=D2 Omega=3A9 Omicron=39F Oslash=D8 Otilde=D5 Ouml=D6 "
    "Phi=3A6 Pi=3A0 Prime=2033 Psi=3A8 Rho=3A1 Scaron=160 Sigma=3A3 THORN=DE Tau=3A4 Theta=398 Uacute=DA "
    "Ucirc=DB Ugrave=D9 Upsilon=3A5 Uuml=DC Xi=39E Yacute=DD Yuml=178 Zeta=396 aacute=E1 acirc=E2 "
    "acute=B4 aelig=E6 agrave=E0 alefsym=2135 alpha=3B1 amp=26 and=2227 ang=2220 aring=E5 asymp=2248 "
    "atilde=E3 auml=E4 bdquo=201E beta=3B2 brvbar=A6 bull=2022 cap=2229 ccedil=E7 cedil=B8 cent=A2 "
    "chi=3C7 circ=2C6 clubs=2663 cong=2245 copy=A9 crarr=21B5 cup=222A curren=A4 dArr=21D3 dagger=2020 "
    "darr=2193 deg=B0 delta=3B4 diams=2666 divide=F7 eacute=E9 ecirc=EA egrave=E8 empty=2205 emsp=2003 "
    "ensp=2002 epsilon=3B5 equiv=2261 eta=3B7 eth=F0 euml=EB euro=20AC exist=2203 fnof=192 forall=2200 "
    "frac12=BD frac14=BC frac34=BE frasl=2044 gamma=3B3 ge=2265 gt=3E hArr=21D4 harr=2194 hearts=2665 "
    "hellip=2026 iacute=ED icirc=EE iexcl=A1 igrave=EC image=2111 infin=221E int=222B iota=3B9 iquest=BF "
    "isin=2208 iuml=EF kappa=3BA lArr=21D0 lambda=3BB lang=2329 laquo=AB larr=2190 lceil=2308 ldquo=201C "
    "le=2264 lfloor=230A lowast=2217 loz=25CA lrm=200E lsaquo=2039 lsquo=2018 lt=3C macr=AF mdash=2014 "
    "micro=B5 middot=B7 minus=2212 mu=3BC nabla=2207 nbsp=A0 ndash=2013 ne=2260 ni=220B not=AC "
    "notin=2209 nsub=2284 ntilde=F1 nu=3BD oacute=F3 ocirc=F4 oelig=153 ograve=F2 oline=203E omega=3C9 "
    "omicron=3BF oplus=2295 or=2228 ordf=AA ordm=BA oslash=F8 otilde=F5 otimes=2297 ouml=F6 para=B6 "
    "part=2202 permil=2030 perp=22A5 phi=3C6 pi=3C0 piv=3D6 plusmn=B1 pound=A3 prime=2032 prod=220F "
    "prop=221D psi=3C8 quot=22 rArr=21D2 radic=221A rang=232A raquo=BB rarr=2192 rceil=2309 rdquo=201D "
    "real=211C reg=AE rfloor=230B rho=3C1 rlm=200F rsaquo=203A rsquo=2019 sbquo=201A scaron=161 "
    "sdot=22C5 sect=A7 shy=AD sigma=3C3 sigmaf=3C2 sim=223C spades=2660 sub=2282 sube=2286 sum=2211 "
    "sup=2283 sup1=B9 sup2=B2 sup3=B3 supe=2287 szlig=DF tau=3C4 there4=2234 theta=3B8 thetasym=3D1 "
    "thinsp=2009 thorn=FE tilde=2DC times=D7 trade=2122 uArr=21D1 uacute=FA uarr=2191 ucirc=FB ugrave=F9 "
    "uml=A8 upsih=3D2 upsilon=3C5 uuml=FC weierp=2118 xi=3BE yacute=FD yen=A5 yuml=FF zeta=3B6 zwj=200D "
    "zwnj=200C ";

// Copies the value out of the table's result and pairs it with the matched length, so that one
// comparison covers both and a miss is simply nullopt.
template <class T>
std::optional<std::pair<T, std::size_t>> lookup(const htmlToPlain::NameTable<T>& table, const std::string& input) {
  const auto found = table.lookup(input.begin(), input.end());
  if (!found) return std::nullopt;
  return std::make_pair(*found->value, found->length);
}

TEST(HtmlTables, EntityTableHoldsTheStandardEntitiesWithAPlainBlank) {
  const auto& entities = htmlTables().entities;
  std::istringstream list(kStandardEntities);
  std::size_t count = 0;
  // Each item is split at its equals sign: "AElig=C6" gives the name AElig and the code point
  // 0xC6. The listed code points have at most four hex digits, so the cast to one UTF-16 unit
  // loses nothing.
  for (std::string item; list >> item; ++count) {
    const std::string name = item.substr(0, item.find('='));
    const auto expected = static_cast<char16_t>(std::stoul(item.substr(item.find('=') + 1), nullptr, 16));
    const char16_t* value = entities.find(name);
    ASSERT_NE(value, nullptr) << name;
    // The list gives nbsp its standard value A0, but the table must hold an ordinary blank, so
    // that one name is checked against the blank instead.
    EXPECT_EQ(*value, name == "nbsp" ? u' ' : expected) << name;
  }
  // The first count guards the list in this test, the second the table. As each listed name was
  // found above, equal counts mean the table has no other names.
  EXPECT_EQ(count, 252u);
  EXPECT_EQ(entities.size(), 252u);
}

TEST(HtmlTables, LookupFindsTheLongestNameInAnyCase) {
  using Entity = std::optional<std::pair<char16_t, std::size_t>>;
  const auto& entities = htmlTables().entities;
  // The length excludes the semicolon, which lookup leaves to its caller. "notin;" matches all
  // five letters, while "notit;" falls back to "not" with length 3. Case is ignored in favour of
  // the lower-case name: "Agrave" gives 0xE0, the value of agrave, and "lArr" gives 0x2190, the
  // value of larr, although find still reaches both capital spellings. A text that begins with no
  // known name, such as "#65;", gives no result.
  const std::pair<std::string, Entity> cases[] = {
      {"nbsp;", Entity{{u' ', 4}}},
      {"NBSP", Entity{{u' ', 4}}},
      {"Nbsp", Entity{{u' ', 4}}},
      {"copyx;", Entity{{0xA9, 4}}},
      {"notin;", Entity{{0x2209, 5}}},
      {"notit;", Entity{{0xAC, 3}}},
      {"Agrave", Entity{{0xE0, 6}}},
      {"agrave", Entity{{0xE0, 6}}},
      {"lArr", Entity{{0x2190, 4}}},
      {"Prime", Entity{{0x2032, 5}}},
      {"ETH", Entity{{0xF0, 3}}},
      {"OElig", Entity{{0x153, 5}}},
      {"AMP", Entity{{u'&', 3}}},
      {"sup3", Entity{{0xB3, 4}}},
      {"sup", Entity{{0x2283, 3}}},
      {"", std::nullopt},
      {"zz", std::nullopt},
      {"#65;", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(lookup(entities, input), expected) << input;

  using Tag = std::optional<std::pair<std::wstring, std::size_t>>;
  const auto& opening = htmlTables().openingTags;
  // The expected length is the number of characters taken from the input, not the length of the
  // text to write; for ul both happen to be 2.
  for (const char* name : {"UL", "Ul", "ul"}) EXPECT_EQ(lookup(opening, name), (Tag{{L"\r\n", 2}})) << name;
  // A match may end in the middle of a longer word: "h10" is taken as h1 with length 2. A caller
  // that needs whole names has to look at the character after the match.
  EXPECT_EQ(lookup(opening, "h10"), (Tag{{L"\r\n", 2}}));
  EXPECT_EQ(lookup(opening, "LI "), (Tag{{L"* ", 2}}));
  // No opening tag name is a beginning of "span", so not even a shorter match is found.
  EXPECT_EQ(lookup(opening, "span"), Tag{});
}

TEST(HtmlTables, TagTablesHoldTheirNamesAndTexts) {
  using Names = std::map<std::string, std::wstring>;
  const std::wstring crLf = L"\r\n";
  // The sizes are compared first. With equal sizes, and each expected name present, the table can
  // hold no further name, since the keys of the map are distinct.
  const auto expectTable = [](const htmlToPlain::NameTable<std::wstring>& table, const Names& names) {
    EXPECT_EQ(table.size(), names.size());
    for (const auto& [name, text] : names) {
      const std::wstring* value = table.find(name);
      ASSERT_NE(value, nullptr) << name;
      EXPECT_EQ(*value, text) << name;
    }
  };
  // The opening and closing sets differ on purpose of the check: p is absent here and breaks the
  // line only when it closes, whereas tr, td and th write on opening and are absent from the
  // closing table.
  expectTable(htmlTables().openingTags, {{"ul", crLf},
                                         {"ol", crLf},
                                         {"table", crLf},
                                         {"tr", crLf},
                                         {"h1", crLf},
                                         {"h2", crLf},
                                         {"h3", crLf},
                                         {"h4", crLf},
                                         {"h5", crLf},
                                         {"h6", crLf},
                                         {"div", crLf},
                                         {"li", L"* "},
                                         {"td", L" "},
                                         {"th", L" "}});
  // hr writes two line breaks in a row, br one.
  expectTable(htmlTables().emptyTags, {{"br", crLf}, {"hr", crLf + crLf}});
  expectTable(htmlTables().closingTags, {{"ul", crLf},
                                         {"ol", crLf},
                                         {"li", crLf},
                                         {"table", crLf},
                                         {"h1", crLf},
                                         {"h2", crLf},
                                         {"h3", crLf},
                                         {"h4", crLf},
                                         {"h5", crLf},
                                         {"h6", crLf},
                                         {"p", crLf},
                                         {"div", crLf}});
  // The value only repeats the name. What matters to a reader of this table is whether a tag is
  // found in it.
  expectTable(htmlTables().titleTags, {{"title", L"title"}});
}

// Names are stored with their case, so "a" and "A" are two entries. The entity table relies on
// this: Alpha (391) and alpha (3B1) both count towards its 252 names.
TEST(HtmlTables, AddingANameTwiceKeepsTheFirstValue) {
  htmlToPlain::NameTable<int> table;
  EXPECT_TRUE(table.add("a", 1));
  // A refused add returns false and leaves the stored value alone, which is why find still gives 1
  // below.
  EXPECT_FALSE(table.add("a", 2));
  EXPECT_TRUE(table.add("A", 3));
  EXPECT_EQ(*table.find("a"), 1);
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
