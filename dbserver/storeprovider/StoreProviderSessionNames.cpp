// The named-property commands of the store provider stand-in's sessions: names mapped to
// property ids and back through the connection's named-property manager, as the store
// provider maps them. A name is GUID:NUMBER (a numeric name, hex with 0x) or GUID:TEXT
// (a string name).

#include <boost/format.hpp>
#include <charconv>
#include <deque>

#include "common/Guid.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/NameIdArrays.h"
#include "dbserver/storeprovider/StoreProviderCommandText.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "dbserver/storeprovider/StoreProviderSession.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

using TagHolder = MapiBufferHolder<SPropTagArray>;

// Names read from words; they own their GUIDs and texts.
class NameList {
 public:
  // False with `error` set when a word is no name.
  bool add(const std::string& word, std::string& error) {
    // The search starts at the second character, so a leading colon does not separate. The first
    // colon after it does, and later ones stay in the text: "GUID:a:b" names "a:b".
    const std::size_t colon = word.find(':', 1);
    GUID set{};
    try {
      set = Guid(word.substr(0, colon == std::string::npos ? word.size() : colon));
    } catch (const std::exception&) {
      error = "a name is GUID:NUMBER or GUID:TEXT: " + word;
      return false;
    }
    if (colon == std::string::npos || colon + 1 == word.size()) {
      error = "a name is GUID:NUMBER or GUID:TEXT: " + word;
      return false;
    }
    const std::string kind = word.substr(colon + 1);
    // Nothing is stored before all checks have passed, so a word that fails leaves the list as it
    // was.
    MAPINAMEID& name = names_.emplace_back();
    name.lpguid = &sets_.emplace_back(set);
    const bool hex = kind.size() > 2 && kind[0] == '0' && (kind[1] == 'x' || kind[1] == 'X');
    ULONG id = 0;
    const char* begin = kind.data() + (hex ? 2 : 0);
    const auto [at, failure] = std::from_chars(begin, kind.data() + kind.size(), id, hex ? 16 : 10);
    // The name is numeric if all of it reads as a number that fits: "0x8501" becomes the id 34049.
    // Everything else, such as "12ab" or a number too large, is a string name.
    if (failure == std::errc() && at == kind.data() + kind.size()) {
      name.ulKind = MNID_ID;
      name.Kind.lID = static_cast<LONG>(id);
    } else {
      name.ulKind = MNID_STRING;
      // The name keeps a pointer to this text, so the UTF-16 string is stored in the list first
      // and pointed to afterwards.
      std::u16string& text = texts_.emplace_back(utf::wideToUtf16(utf::utf8ToWide(kind)));
      name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(text.data());
    }
    return true;
  }

  // The result points into the list and must not outlive it. The pointers are gathered anew at
  // each call, so a name added later needs another call.
  _MAPINAMEID_ARRAY* array() {
    pointers_.clear();
    for (MAPINAMEID& name : names_) pointers_.push_back(&name);
    array_ = {static_cast<ULONG>(pointers_.size()), pointers_.data()};
    return &array_;
  }

 private:
  // Deques, because appending to one leaves its elements in place: the names point at the GUIDs
  // and texts, and pointers_ at the names. In a vector, growth would move them and leave those
  // pointers dangling.
  std::deque<MAPINAMEID> names_;
  std::deque<GUID> sets_;
  std::deque<std::u16string> texts_;
  std::vector<MAPINAMEID*> pointers_;
  _MAPINAMEID_ARRAY array_{};
};

// A null entry stands for a tag without a name. A numeric name is written in hex with 0x, a form
// that add reads back: 34049 gives ":0x8501".
std::string nameText(const MAPINAMEID* name) {
  if (name == nullptr) return "unknown";
  const std::string set = name->lpguid == nullptr ? std::string("?") : Guid(*name->lpguid).toString();
  if (name->ulKind == MNID_ID) return set + (boost::format(":0x%X") % static_cast<ULONG>(name->Kind.lID)).str();
  const std::u16string text = name->Kind.lpwstrName == nullptr
                                  ? std::u16string()
                                  : std::u16string(reinterpret_cast<const char16_t*>(name->Kind.lpwstrName));
  return set + ":" + utf::wideToUtf8(utf::utf16ToWide(text));
}

std::string tagText(ULONG tag) { return (boost::format("0x%08X") % tag).str(); }

}  // namespace

// The manager is fetched before the words are checked, so a connection that fails is reported
// ahead of a usage error.
HRESULT StoreProviderSession::runNamesCommand(const Command& command, Lines& out) {
  const Words& words = command.words;
  const std::string& name = words[0];
  ComPtr<IDbNamedPropsManager> manager;
  HRESULT hr = connection_->getNamedPropsManager(manager.put());
  if (FAILED(hr)) return hr;
  if (name == "namestoids") {
    const bool create = words.size() > 1 && words[1] == "create";
    NameList names;
    std::string error;
    for (std::size_t i = create ? 2 : 1; i < words.size(); ++i) {
      if (!names.add(words[i], error)) {
        out.push_back(error);
        return E_INVALIDARG;
      }
    }
    // Counted after the loop: "namestoids create" has two words and no name, so it gets the usage
    // line.
    if (words.size() == (create ? 2u : 1u)) {
      out.push_back("usage: namestoids [create] NAME...");
      return E_INVALIDARG;
    }
    _MAPINAMEID_ARRAY* array = names.array();
    TagHolder tags(MapiAlloc::taskMemoryFunctions().freeBuffer);
    hr = manager->getIdsFromNames(array, create ? TRUE : FALSE, tags.out());
    if (FAILED(hr)) return hr;
    // Tags and names belong together by position, so the loop stops at the shorter list. A tag of
    // type PT_ERROR means that the name has no id.
    for (ULONG i = 0; tags && i < tags->cValues && i < array->count; ++i)
      out.push_back(
          "named " + nameText(array->names[i]) + " = " +
          (PROP_TYPE(tags->aulPropTag[i]) == PT_ERROR ? std::string("unknown") : tagText(tags->aulPropTag[i])));
    return hr;
  }
  NameIdArrayHolder found;
  TagHolder tags(MapiAlloc::taskMemoryFunctions().freeBuffer);
  if (name == "idstonames") {
    std::vector<ULONG> asked;
    std::string error;
    if (words.size() != 2 || !commandText::readTags(words[1], asked, error)) {
      out.push_back(error.empty() ? "usage: idstonames TAGS" : error);
      return E_INVALIDARG;
    }
    commandText::ColumnList list(asked);
    hr = manager->getNamesFromIds(list.get(), TRUE, TRUE, found.out());
    if (FAILED(hr)) return hr;
    // The answers follow the order of the tags asked for, which is why the tag is printed from
    // asked.
    for (ULONG i = 0; found.get() != nullptr && i < found->count && i < asked.size(); ++i)
      out.push_back("named " + tagText(asked[i]) + " = " + nameText(found->names[i]));
    return hr;
  }
  // allnames
  GUID set{};
  if (words.size() > 1) {
    try {
      set = Guid(words[1]);
    } catch (const std::exception&) {
      out.push_back("usage: allnames [GUID]");
      return E_INVALIDARG;
    }
  }
  // Without a GUID the set is passed as null, so the names are not limited to one set.
  hr = manager->getAllNames(words.size() > 1 ? &set : nullptr, TRUE, TRUE, tags.out(), found.out());
  if (FAILED(hr)) return hr;
  const ULONG count = found.get() == nullptr ? 0 : found->count;
  out.push_back((boost::format("names %u") % count).str());
  // The count above is that of the names; a line needs a tag at the same position as well.
  for (ULONG i = 0; i < count && tags && i < tags->cValues; ++i)
    out.push_back("named " + nameText(found->names[i]) + " = " + tagText(tags->aulPropTag[i]));
  return hr;
}
