// Fuzzes the text of the store provider stand-in's command lines: every line is split
// into words (quoted again, the words split back the same), read as the arguments of a
// table and of a search folder command (a restriction read is walked whole), and its
// words are read as tags and values as setprop reads them; a scalar value printed and
// read again is the same value, a printed text reads back to the same text, and a value
// printed on one line holds no line end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dbserver/storeprovider/StoreProviderCommandText.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "platform/mapi/MapiConstants.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string quoted(const std::string& word) {
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Reads every node and value of a restriction the readers made; printed, it reads back
// to a restriction that prints the same.
void walk(const SRestriction& restriction) {
  switch (restriction.rt) {
    case RES_AND:
    case RES_OR:
      check(restriction.res.resAnd.cRes >= 2);
      for (ULONG i = 0; i < restriction.res.resAnd.cRes; ++i) {
        check(restriction.res.resAnd.lpRes[i].rt != restriction.rt);
        walk(restriction.res.resAnd.lpRes[i]);
      }
      return;
    case RES_NOT: walk(*restriction.res.resNot.lpRes); return;
    case RES_SUBRESTRICTION: walk(*restriction.res.resSub.lpRes); return;
    case RES_CONTENT:
      check(restriction.res.resContent.lpProp->ulPropTag == restriction.res.resContent.ulPropTag);
      propText::valueText(*restriction.res.resContent.lpProp);
      return;
    case RES_PROPERTY:
      check(restriction.res.resProperty.lpProp->ulPropTag == restriction.res.resProperty.ulPropTag);
      check(restriction.res.resProperty.relop <= RELOP_NE);
      propText::valueText(*restriction.res.resProperty.lpProp);
      return;
    case RES_BITMASK: check(PROP_TYPE(restriction.res.resBitMask.ulPropTag) == PT_LONG); return;
    case RES_SIZE: check(restriction.res.resSize.relop <= RELOP_NE); return;
    case RES_COMPAREPROPS: check(restriction.res.resCompareProps.relop <= RELOP_NE); return;
    case RES_EXIST: return;
    default: std::abort();
  }
}

void printedReadsBack(const SRestriction& restriction) {
  const std::string printed = commandText::restrictionText(restriction);
  const std::optional<std::vector<std::string>> words = commandText::splitWords(printed);
  check(words.has_value());
  std::string error;
  std::optional<commandText::Restriction> again = commandText::readRestriction(*words, 0, error);
  check(again.has_value() && again->get() != nullptr);
  check(commandText::restrictionText(*again->get()) == printed);
}

bool sameScalar(const SPropValue& a, const SPropValue& b) {
  switch (PROP_TYPE(a.ulPropTag)) {
    case PT_LONG: return a.Value.l == b.Value.l;
    case PT_I2: return a.Value.i == b.Value.i;
    case PT_I8: return a.Value.li.QuadPart == b.Value.li.QuadPart;
    case PT_BOOLEAN: return a.Value.b == b.Value.b;
    case PT_SYSTIME:
      return a.Value.ft.dwLowDateTime == b.Value.ft.dwLowDateTime &&
             a.Value.ft.dwHighDateTime == b.Value.ft.dwHighDateTime;
    default: return true;
  }
}

void readValues(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::optional<ULONG> tag = propText::parseTag(words[i]);
    if (!tag) continue;
    check(propText::parseTag(propText::tagName(*tag)) == tag);
    PropValueBuilder values;
    if (!values.add(*tag, words[i + 1])) continue;
    check(values.count() == 1);
    const std::string printed = propText::valueText(values.values()[0]);
    check(propText::lineText(values.values()[0]).find_first_of("\r\n") == std::string::npos);
    const ULONG type = PROP_TYPE(*tag);
    if (type == PT_LONG || type == PT_I2 || type == PT_I8 || type == PT_BOOLEAN || type == PT_SYSTIME) {
      PropValueBuilder again;
      check(again.add(*tag, printed));
      check(sameScalar(values.values()[0], again.values()[0]));
    } else if (type == PT_UNICODE) {
      PropValueBuilder again;
      check(again.add(*tag, printed));
      check(propText::valueText(again.values()[0]) == printed);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  while (std::getline(lines, line)) {
    const std::optional<std::vector<std::string>> words = commandText::splitWords(line);
    if (!words) continue;
    std::string again;
    for (const std::string& word : *words) again += quoted(word) + " ";
    check(commandText::splitWords(again) == words);
    readValues(*words);
    if (words->empty()) continue;
    const std::vector<std::string> arguments(words->begin() + 1, words->end());
    std::string error;
    if (std::optional<commandText::TableRequest> table = commandText::readTable(arguments, error)) {
      check(!table->columns.empty());
      commandText::ColumnList columns(table->columns);
      check(columns.get()->cValues == table->columns.size());
      commandText::SortOrder order(table->sorts);
      check(order.get()->cSorts == table->sorts.size());
      if (const SRestriction* restriction = table->restriction.get()) {
        walk(*restriction);
        printedReadsBack(*restriction);
      }
    } else {
      check(!error.empty());
    }
    error.clear();
    if (std::optional<commandText::SearchRequest> search = commandText::readSearch(arguments, error)) {
      check(search->restriction.get() != nullptr);
      walk(*search->restriction.get());
    } else {
      check(!error.empty());
    }
  }
  return 0;
}
