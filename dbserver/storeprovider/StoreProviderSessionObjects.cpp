// The store provider stand-in's commands on the objects the session holds as such: their
// identity and property lists, the store's entries (openentry, its entry id, SIDs, the
// warm-up), the message's remaining calls, the connection's postponed requests, visible
// properties, store flags and recorded errors, and what a table says of itself.

#include <algorithm>
#include <boost/format.hpp>
#include <charconv>

#include "common/DbError.h"
#include "common/Guid.h"
#include "common/HResultNames.h"
#include "comsupport/DataStream.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/storeprovider/StoreProviderCommandText.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "dbserver/storeprovider/StoreProviderSession.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/text/Utf.h"

namespace {

// Supplies the freeBuffer with which the holders below release the arrays that table, object and
// connection calls hand back.
const MapiAllocFunctions& memory() { return MapiAlloc::taskMemoryFunctions(); }

// Reads decimal, or hex after "0x" or "0X", and succeeds only when the whole text was consumed:
// "0x1F" gives 31, while "12a", "" and a bare "0x" give false. A value too large for Number also
// fails, so the type chosen by the caller sets the range. On false, out may already hold a partial
// value ("12a" leaves 12) and must not be used.
template <class Number>
bool readNumber(const std::string& text, Number& out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, out, hex ? 16 : 10);
  return begin != end && error == std::errc() && at == end;
}

// Hex digits, two a byte; false for anything else or nothing.
bool readHex(const std::string& hex, std::string& bytes) {
  // Cleared first so that earlier content never mixes in; after a false return, bytes may still
  // hold the pairs read before the bad one.
  bytes.clear();
  // Empty text is refused here, so callers that got true have at least one byte.
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    const auto [at, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    // The end position is checked as well as the error, because from_chars stops quietly at the
    // first non-digit: "1g" reads as 1 without an error. "0aff" passes and gives the two bytes 0A
    // and FF.
    if (error != std::errc() || at != hex.data() + i + 2) return false;
    bytes.push_back(static_cast<char>(byte));
  }
  return true;
}

// Lowercase hex, two digits a byte, the form readHex accepts back. The widening to unsigned
// matters: boost::format would print a BYTE as a character instead of a number.
std::string hexText(const BYTE* bytes, ULONG count) {
  std::string text;
  for (ULONG i = 0; i < count; ++i) text += (boost::format("%02x") % unsigned{bytes[i]}).str();
  return text;
}

// Tag names joined by commas without spaces; a null array gives the empty text, so callers need no
// check of their own.
std::string tagList(const SPropTagArray* tags) {
  std::string text;
  for (ULONG i = 0; tags != nullptr && i < tags->cValues; ++i)
    text += (i == 0 ? "" : ",") + propText::tagName(tags->aulPropTag[i]);
  return text;
}

// The binaries of a finder's answer, one "sid HEX" line each.
void printBinaries(const SBinaryArray* found, std::vector<std::string>& out) {
  // A null array counts as an empty one and prints "found 0", which the postpone branch uses for
  // answers that carry no rows.
  const ULONG count = found == nullptr ? 0 : found->cValues;
  out.push_back("found " + std::to_string(count));
  for (ULONG i = 0; i < count; ++i) out.push_back("sid " + hexText(found->lpbin[i].lpb, found->lpbin[i].cb));
}

// The SBinary points into the caller's string and copies nothing, so the string must outlive it
// and must not be changed or resized while it is in use.
SBinary binaryOf(std::string& bytes) {
  return SBinary{static_cast<ULONG>(bytes.size()), reinterpret_cast<LPBYTE>(bytes.data())};
}

// Turns an error record into one output line and takes ownership of it: the record is freed here,
// so the caller must not touch the pointer afterwards. Null means that nothing was recorded.
std::string recordText(_DbError* error) {
  if (error == nullptr) return "no error recorded";
  std::string message = error->message == nullptr ? std::string() : utf::wideToUtf8(utf::utf16ToWide(error->message));
  // Line breaks inside the message become spaces to keep the record on a single output line.
  std::replace(message.begin(), message.end(), '\n', ' ');
  const std::string text = (boost::format("error %s sql %d engine %d: %s") % hresultToString(error->hr) %
                            error->sqlCode % error->engineCode % message)
                               .str();
  // Freed only after the text is complete, since the fields read above belong to the record.
  freeDbError(error);
  return text;
}

}  // namespace

// Maps the word to the session's current object and returns a borrowed pointer without adding a
// reference, so it must not be kept past a change of the current object. Null comes back both for
// an unknown word and for an object that is not open; in either case the reason has already been
// written to out, and callers need only return an error.
IDbMapiProps* StoreProviderSession::heldObject(const std::string& word, Lines& out) {
  IDbMapiProps* object = word == "store"     ? static_cast<IDbMapiProps*>(store_.get())
                         : word == "folder"  ? static_cast<IDbMapiProps*>(folder_.get())
                         : word == "message" ? static_cast<IDbMapiProps*>(message_.get())
                                             : nullptr;
  if (word != "store" && word != "folder" && word != "message")
    out.push_back("an object is store, folder or message, not \"" + word + "\"");
  else if (object == nullptr)
    out.push_back("no " + word + " is open");
  return object;
}

// Tries the command names one after another, and whatever matches none of them is read as a
// postpone command at the end, so a new command must be placed before that part. Bad arguments
// print a usage line and return E_INVALIDARG; otherwise the called object's HRESULT is passed on.
// Many branches use table_, store_, message_ or connection_ directly, so the caller must have them
// open before it dispatches here.
HRESULT StoreProviderSession::runObjectCommand(const Command& command, Lines& out) {
  const Words& words = command.words;
  const std::string& name = words[0];
  if (name == "tableowner") {
    GUID owner{};
    const HRESULT hr = table_->getOwnerId(&owner);
    if (SUCCEEDED(hr)) out.push_back("owner " + Guid(owner).toString());
    return hr;
  }
  if (name == "querycolumns") {
    if (words.size() > 2 || (words.size() == 2 && words[1] != "all")) {
      out.push_back("usage: querycolumns [all]");
      return E_INVALIDARG;
    }
    SPropTagArray* tags = nullptr;
    const HRESULT hr = table_->queryColumns(words.size() == 2 ? 1 : 0, &tags);
    if (FAILED(hr)) return hr;
    // Takes ownership before any text is built, so the array is released on every way out of the
    // branch.
    const MapiBufferHolder<SPropTagArray> held(memory().freeBuffer, tags);
    out.push_back("columns " + tagList(tags));
    return hr;
  }
  if (name == "querysort") {
    SSortOrderSet* sorts = nullptr;
    const HRESULT hr = table_->querySortOrder(&sorts);
    if (FAILED(hr)) return hr;
    const MapiBufferHolder<SSortOrderSet> held(memory().freeBuffer, sorts);
    std::string text = "sort";
    for (ULONG i = 0; sorts != nullptr && i < sorts->cSorts; ++i)
      text += " " + propText::tagName(sorts->aSort[i].ulPropTag) +
              (sorts->aSort[i].ulOrder == TABLE_SORT_DESCEND ? " desc" : " asc");
    // Categories are mentioned only when the table is grouped; a plain order ends after its last
    // "asc" or "desc".
    if (sorts != nullptr && sorts->cCategories > 0)
      text += (boost::format(" categories %u expanded %u") % sorts->cCategories % sorts->cExpanded).str();
    out.push_back(text);
    return hr;
  }
  if (name == "lasterror") {
    // lasterror connection|store|folder|message|table HRESULT (the AppServer's form has
    // only the code and runs with the server commands).
    ULONG code = 0;
    // The code is read as unsigned because failure codes have the top bit set: 0x80004005 does not
    // fit a signed 32-bit number and would be refused. The cast to HRESULT below restores the
    // sign.
    if (words.size() != 3 || !readNumber(words[2], code)) {
      out.push_back("usage: lasterror [connection|names|store|folder|message|table] HRESULT");
      return E_INVALIDARG;
    }
    _DbError* error = nullptr;
    HRESULT hr = E_UNEXPECTED;
    const auto hrCode = static_cast<HRESULT>(code);
    if (words[1] == "connection" || words[1] == "names") {
      if (!connection_) {
        out.push_back("not connected: connect or create first");
        return E_UNEXPECTED;
      }
      ComPtr<IDbNamedPropsManager> names;
      if (words[1] == "connection") {
        hr = connection_->getLastError(hrCode, &error);
      } else {
        // "names" asks the named-property manager for its own record, so the manager must be
        // obtained first; if that fails, its code is returned in place of a record.
        hr = connection_->getNamedPropsManager(names.put());
        if (SUCCEEDED(hr)) hr = names->getLastError(hrCode, &error);
      }
    } else if (words[1] == "table") {
      if (!table_) {
        out.push_back("no table: opentable first");
        return E_UNEXPECTED;
      }
      hr = table_->getLastError(hrCode, &error);
    } else {
      IDbMapiProps* object = heldObject(words[1], out);
      if (object == nullptr) return E_UNEXPECTED;
      hr = object->getLastError(hrCode, &error);
    }
    // This hr tells whether the record could be fetched, not what the recorded error was. Success
    // with a null record still prints a line, "no error recorded".
    if (FAILED(hr)) return hr;
    out.push_back(recordText(error));
    return hr;
  }
  if (name == "identity" || name == "proplist" || name == "changedprops" || name == "clearchanged") {
    // Looked up before the word count is checked, so a wrong object word can print its own line
    // ahead of the usage line. With no object word the lookup is skipped, and the usage check
    // below returns before the null is considered.
    IDbMapiProps* object = words.size() >= 2 ? heldObject(words[1], out) : nullptr;
    const bool clear = name == "clearchanged";
    long moved = 0, changed = 0;
    int synchronizing = 0;
    // clearchanged needs exactly five words and the other three commands exactly two. The size
    // test comes first, which keeps the reads of words[2] to words[4] within bounds.
    if (words.size() != (clear ? 5u : 2u) || (clear && !(readNumber(words[2], moved) && readNumber(words[3], changed) &&
                                                         readNumber(words[4], synchronizing)))) {
      out.push_back(clear ? "usage: clearchanged store|folder|message MOVED CHANGED SYNCHRONIZING"
                          : "usage: " + name + " store|folder|message");
      return E_INVALIDARG;
    }
    if (object == nullptr) return E_UNEXPECTED;
    if (name == "identity") {
      _ObjectType type{};
      GUID id{}, parent{}, store{};
      HRESULT hr = object->getType(&type);
      // Each call runs only if the one before it succeeded, so the first failure is the one
      // returned and no half-filled identity is printed.
      if (SUCCEEDED(hr)) hr = object->getId(&id);
      if (SUCCEEDED(hr)) hr = object->getParentId(&parent);
      if (SUCCEEDED(hr)) hr = object->getStoreId(&store);
      if (FAILED(hr)) return hr;
      // The answer is in the success code: S_OK means read-only and another success code means
      // writable. Failures therefore have to be sorted out before the comparison with S_OK.
      const HRESULT readOnly = object->isReadOnly();
      if (FAILED(readOnly)) return readOnly;
      out.push_back((boost::format("type %d id %s parent %s store %s %s") % static_cast<int>(type) %
                     Guid(id).toString() % Guid(parent).toString() % Guid(store).toString() %
                     (readOnly == S_OK ? "read-only" : "writable"))
                        .str());
      return S_OK;
    }
    if (name == "proplist") {
      SPropTagArray* tags = nullptr;
      const HRESULT hr = object->getPropList(&tags);
      if (FAILED(hr)) return hr;
      const MapiBufferHolder<SPropTagArray> held(memory().freeBuffer, tags);
      out.push_back("props " + std::to_string(tags == nullptr ? 0 : tags->cValues) + " " + tagList(tags));
      return hr;
    }
    if (name == "changedprops") {
      SPropTagArray* changedTags = nullptr;
      SPropTagArray* deletedTags = nullptr;
      const HRESULT hr = object->getChangedPropList(&changedTags, &deletedTags);
      // Both arrays are held before hr is examined, so anything handed back is freed even when the
      // call reports a failure.
      const MapiBufferHolder<SPropTagArray> heldChanged(memory().freeBuffer, changedTags);
      const MapiBufferHolder<SPropTagArray> heldDeleted(memory().freeBuffer, deletedTags);
      // The hint is added only when the refusal coincides with a soft connection; the
      // access-denied code itself is still returned by the next check.
      if (hr == E_ACCESSDENIED && connection_ && connection_->isSoftConnection() == S_OK)
        out.push_back("the changed-property list is the synchronizator's: disconnect, then connect hard");
      if (FAILED(hr)) return hr;
      out.push_back("changed " + tagList(changedTags));
      out.push_back("deleted " + tagList(deletedTags));
      return hr;
    }
    const HRESULT hr = object->clearChangedPropList(moved, changed, synchronizing);
    if (hr == E_ACCESSDENIED && connection_ && connection_->isSoftConnection() == S_OK)
      out.push_back("the changed-property list is the synchronizator's: disconnect, then connect hard");
    if (SUCCEEDED(hr)) out.push_back("changed list cleared");
    return hr;
  }
  if (name == "setstreamprop") {
    const std::optional<ULONG> tag = words.size() >= 2 ? propText::parseTag(words[1]) : std::nullopt;
    // TEXT may be missing from the words only when value_ supplies the content.
    if (!tag || (value_ == nullptr && words.size() < 3)) {
      out.push_back("usage: setstreamprop TAG TEXT");
      return E_INVALIDARG;
    }
    // The bytes as the property's stream holds them: a text's UTF-16, else as given.
    std::string bytes = value_ != nullptr ? *value_ : command.rest;
    // Text goes in as UTF-16 code units without a terminator: "abc" becomes 6 bytes, and the size
    // reported at the end counts these converted bytes. Other types keep the given bytes, with no
    // conversion to the property's type.
    if (PROP_TYPE(*tag) == PT_UNICODE) {
      const std::u16string text = utf::wideToUtf16(utf::utf8ToWide(bytes));
      bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    }
    ComPtr<IStream> stream;
    HRESULT hr = DataStream::create(StreamStorageKind::Memory, true, false, false, stream.put(), bytes.data(),
                                    static_cast<ULONG>(bytes.size()));
    if (FAILED(hr)) return hr;
    hr = message_->setStreamProp(*tag, stream.get());
    if (SUCCEEDED(hr)) {
      // Noted only once the message has accepted the stream, so a failed set leaves no change on
      // record.
      noteChange(propText::tagName(*tag));
      out.push_back("set " + propText::tagName(*tag) + " " + std::to_string(bytes.size()) + " bytes");
    }
    return hr;
  }
  if (name == "setrecipient") {
    static const std::pair<const char*, LONG> kinds[] = {{"to", MAPI_TO}, {"cc", MAPI_CC}, {"bcc", MAPI_BCC}};
    // The size test inside the predicate keeps a short command from reading words[2]; the search
    // then ends at std::end(kinds), which the usage check treats like an unknown kind.
    const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                   [&](const auto& entry) { return words.size() > 2 && words[2] == entry.first; });
    ULONG rowId = 0;
    if (words.size() < 4 || !readNumber(words[1], rowId) || kind == std::end(kinds)) {
      out.push_back("usage: setrecipient ROWID to|cc|bcc ADDRESS [NAME]");
      return E_INVALIDARG;
    }
    std::string display;
    // NAME may span several words and is put together with single spaces, so the words Ann and Lee
    // give "Ann Lee". Without a name, the address doubles as the display name.
    for (std::size_t i = 4; i < words.size(); ++i) display += (display.empty() ? "" : " ") + words[i];
    if (display.empty()) display = words[3];
    PropValueBuilder values;
    values.addLong(0x30000003, static_cast<LONG>(rowId));
    values.addText(propText::kDisplayName, display);
    values.addText(propText::kEmailAddress, words[3]);
    values.addText(propText::kAddressType, "SMTP");
    values.addLong(propText::kRecipientType, kind->second);
    // SRow refers to the property array by pointer, so values has to stay in scope until
    // addOrModifyRecipient returns. The leading 0 fills the structure's padding field.
    SRow row{0, values.count(), values.values()};
    const HRESULT hr = message_->addOrModifyRecipient(&row);
    if (SUCCEEDED(hr)) {
      noteChange("recipients");
      out.push_back("recipient " + words[1] + " " + kind->first + " " + display + " <" + words[3] + ">");
    }
    return hr;
  }
  if (name == "consolidatebodies") {
    const HRESULT hr = message_->consolidateBodies();
    if (SUCCEEDED(hr)) out.push_back("bodies consolidated");
    return hr;
  }
  if (name == "scheduleindexing") {
    // Only the exact word "new" passes 1; no word, or a different one, passes 0 without a usage
    // error.
    const HRESULT hr = message_->scheduleIndexing(words.size() > 1 && words[1] == "new" ? 1 : 0);
    if (SUCCEEDED(hr)) out.push_back("indexing scheduled");
    return hr;
  }
  if (name == "openentry") {
    GUID id{};
    if (words.size() != 2 || !Guid::parse(words[1].c_str(), id)) {
      out.push_back("usage: openentry ID");
      return E_INVALIDARG;
    }
    ComPtr<IDbMapiProps> object;
    HRESULT hr = store_->openEntry(id, MAPI_MODIFY, object.put());
    if (FAILED(hr)) return hr;
    _ObjectType type{};
    hr = object->getType(&type);
    if (FAILED(hr)) return hr;
    out.push_back("object " + Guid(id).toString() + " type " + std::to_string(static_cast<int>(type)));
    // A folder or a message becomes the current one, as its open command makes it.
    ComPtr<IDbFolder> folder;
    ComPtr<IDbMessage> message;
    // The folder interface is tried first, then the message one. The new pointer is in hand before
    // the current object is reset, so an object that is neither leaves the current folder and
    // message as they were and still succeeds with its type line.
    if (SUCCEEDED(object.queryInterface(IID_IDbFolder, folder.putVoid()))) {
      resetFolder();
      folder_ = std::move(folder);
      out.push_back("folder " + Guid(id).toString() + " is current");
    } else if (SUCCEEDED(object.queryInterface(IID_IDbMessage, message.putVoid()))) {
      resetMessage();
      message_ = std::move(message);
      // The id is kept along with the message so that the two stay in step.
      messageId_ = id;
      out.push_back("message " + Guid(id).toString() + " is current");
    }
    return S_OK;
  }
  if (name == "setentryid") {
    std::string bytes;
    if (words.size() != 2 || !readHex(words[1], bytes)) {
      out.push_back("usage: setentryid HEX");
      return E_INVALIDARG;
    }
    // The length is in bytes, half the number of hex digits typed, and is at least 1 because
    // readHex refuses empty text.
    const HRESULT hr = store_->setEntryID(static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data()));
    if (SUCCEEDED(hr)) out.push_back("entry id set, " + std::to_string(bytes.size()) + " bytes");
    return hr;
  }
  if (name == "sidobject") {
    if (words.size() != 2) {
      out.push_back("usage: sidobject SID");
      return E_INVALIDARG;
    }
    GUID id{};
    // The SID is passed on as the typed text, unlike the postpone commands, which expect it in
    // hex.
    const HRESULT hr = store_->getObjectIdFromSID(words[1].c_str(), &id);
    // The explanations for this and the next case only add a line; the failure code still goes
    // back to the caller.
    if (hr == MAPI_E_NOT_FOUND) out.push_back("no visible object of the store carries the SID " + words[1]);
    if (hr == E_ACCESSDENIED && connection_->isSoftConnection() == S_OK)
      out.push_back("sidobject is refused on a client (soft) connection: disconnect, then connect hard");
    if (SUCCEEDED(hr)) out.push_back("object " + Guid(id).toString());
    return hr;
  }
  if (name == "presearch") {
    const HRESULT hr = store_->performPresearch();
    // Two successes are told apart: S_OK for a search started by this call, another success code
    // for one that was started earlier.
    if (SUCCEEDED(hr)) out.push_back(hr == S_OK ? "presearch started" : "presearch started before");
    return hr;
  }
  if (name == "storeflag") {
    // Signed, so hex values above 0x7FFFFFFF are out of range and get the usage line.
    LONG flags = 0;
    if (words.size() != 2 || !readNumber(words[1], flags)) {
      out.push_back("usage: storeflag FLAGS");
      return E_INVALIDARG;
    }
    const HRESULT hr = connection_->setStoreFlag(storeId_, static_cast<_DbStoreFlags>(flags));
    if (SUCCEEDED(hr)) out.push_back(hr == S_OK ? "store flags set" : "store flags unchanged");
    return hr;
  }
  if (name == "visibleprops") {
    GUID id{};
    LONG type = 0;
    std::vector<ULONG> tags;
    std::string error;
    // The tags are parsed last, so error is filled only when the other arguments were good. That
    // lets the next line choose between the parser's own message and the general usage.
    if (words.size() != 4 || !Guid::parse(words[1].c_str(), id) || !readNumber(words[2], type) ||
        !commandText::readTags(words[3], tags, error)) {
      out.push_back(error.empty() ? "usage: visibleprops ID TYPE TAGS" : error);
      return E_INVALIDARG;
    }
    commandText::ColumnList list(tags);
    _SPropValueArray* values = nullptr;
    const HRESULT hr =
        connection_->getVisibleObjectProperty(id, storeId_, static_cast<_ObjectType>(type), list.get(), &values);
    if (FAILED(hr)) return hr;
    const MapiArrayHolder<_SPropValueArray> held(memory().freeBuffer, values);
    // A null or empty answer prints no line and still returns the call's success code.
    for (ULONG i = 0; values != nullptr && i < values->count; ++i)
      out.push_back("prop " + propText::tagName(values->props[i].ulPropTag) + " = " +
                    propText::lineText(values->props[i]));
    return hr;
  }
  if (name == "globalobjectid") {
    std::string goid;
    if (words.size() != 2 || !readHex(words[1], goid)) {
      out.push_back("usage: globalobjectid HEX");
      return E_INVALIDARG;
    }
    // id points into goid, which therefore has to live until the lookup has returned.
    SBinary id = binaryOf(goid);
    ULONG count = 0;
    const HRESULT hr = connection_->findGlobalObjectId(storeId_, &id, &count);
    if (SUCCEEDED(hr)) out.push_back("meetings " + std::to_string(count));
    return hr;
  }
  // postpone save SID GOID SECONDS | find GOID | fallen SECONDS | remove SID
  const std::string usage =
      "usage: postpone save SID GOID SECONDS | postpone find GOID | postpone fallen SECONDS | "
      "postpone remove SID (SID and GOID in hex)";
  // A command without a second word gets an empty verb, which matches none of the forms below and
  // ends in the usage line.
  const std::string how = words.size() > 1 ? words[1] : std::string();
  std::string first, second;
  ULONG seconds = 0;
  // Each verb demands its exact word count before its arguments are read. For save, first is the
  // SID and second the GOID; for remove, first is the SID; for find, first is the GOID; fallen
  // fills only seconds.
  const bool read = (how == "save" && words.size() == 5 && readHex(words[2], first) && readHex(words[3], second) &&
                     readNumber(words[4], seconds)) ||
                    ((how == "find" || how == "remove") && words.size() == 3 && readHex(words[2], first)) ||
                    (how == "fallen" && words.size() == 3 && readNumber(words[2], seconds));
  if (!read) {
    out.push_back(usage);
    return E_INVALIDARG;
  }
  // For fallen this is an empty binary, and that verb does not pass it on.
  SBinary one = binaryOf(first);
  if (how == "save") {
    SBinary two = binaryOf(second);
    const HRESULT hr = connection_->savePostponedRequest(storeId_, &one, &two, seconds);
    // Another success code than S_OK means the request had already been postponed, which is
    // reported differently but is not an error.
    if (SUCCEEDED(hr)) out.push_back(hr == S_OK ? "postponed" : "postponed earlier, more than the seconds ago");
    return hr;
  }
  if (how == "remove") {
    const HRESULT hr = connection_->removePostponedMessage(storeId_, &one);
    if (SUCCEEDED(hr)) out.push_back("removed");
    return hr;
  }
  SBinaryArray* found = nullptr;
  // Only find and fallen get this far, since save and remove have returned, so the two-way choice
  // covers every verb left.
  const HRESULT hr = how == "find" ? connection_->findPostponedRequests(storeId_, &one, &found)
                                   : connection_->fallenPostponedMessages(storeId_, seconds, &found);
  // Held before hr is looked at, so the array is released whatever the outcome.
  const MapiBufferHolder<SBinaryArray> held(memory().freeBuffer, found);
  // A success other than S_OK prints "found 0" without looking into the array, and a failure
  // prints nothing, leaving the returned code to speak.
  if (SUCCEEDED(hr)) printBinaries(hr == S_OK ? found : nullptr, out);
  return hr;
}
