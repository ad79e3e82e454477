// The message commands of the store provider stand-in's sessions: messages made in or
// opened from the current folder and store, their properties, recipients and
// attachments, saved and read back through the message objects as the store provider
// would call them.

#include <algorithm>
#include <charconv>
#include <set>

#include "common/Guid.h"
#include "common/HResultNames.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/server/StoreProviderPropText.h"
#include "dbserver/server/StoreProviderSession.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiEntryPoints.h"

namespace {

// Saves keep the object open for writing.
constexpr ULONG kKeepOpenReadWrite = 0x2;
// Stored under the attachment-method tag by addAttachment, so readattach prints it back as "prop
// method = 1".
constexpr LONG kAttachByValue = 1;

}  // namespace

// Runs one command of this group. A word outside the set gives S_FALSE and prints nothing, so a
// caller can tell "not mine" from a command that failed. words must hold at least the command
// itself, because words[0] is read unchecked. createmessage needs folder_, openmessage needs
// store_, and the others work on the message_ that one of those two has set.
HRESULT StoreProviderSession::runMessageCommand(const std::vector<std::string>& words, const std::string& rest,
                                                std::vector<std::string>& out) {
  static const std::set<std::string> commands{"createmessage", "openmessage", "setprop",     "addrecipient",
                                              "addattachment", "savemessage", "readmessage", "readattach"};
  const std::string& command = words[0];
  if (commands.count(command) == 0) return S_FALSE;
  if (command == "createmessage") {
    if (!folder_) {
      out.push_back("no folder: openroot, openfolder or createfolder first");
      return E_UNEXPECTED;
    }
    GUID id = Guid::create();
    ComPtr<IDbMessage> message;
    const HRESULT hr = folder_->createMessage(&id, 0, 0, message.put());
    if (FAILED(hr)) return hr;
    // The new message sits in a local until the call has succeeded, so a failed createmessage
    // leaves the former current message in place. message_ and messageId_ change together because
    // savemessage prints the id for the object it saves.
    message_ = std::move(message);
    messageId_ = id;
    out.push_back("message " + Guid(id).toString());
    return hr;
  }
  if (command == "openmessage") {
    if (!store_) {
      out.push_back("no store: createstore or openstore first");
      return E_UNEXPECTED;
    }
    GUID id{};
    try {
      // The constructor reports text it cannot read by throwing. The catch turns that into a usage
      // line, and nothing current has changed by then.
      id = Guid(words.size() > 1 ? words[1] : std::string());
    } catch (const std::exception&) {
      out.push_back("usage: openmessage ID");
      return E_INVALIDARG;
    }
    ComPtr<IDbMapiProps> object;
    HRESULT hr = connection_->openObject(id, storeId_, MAPI_MODIFY, object.put());
    if (FAILED(hr)) return hr;
    ComPtr<IDbMessage> message;
    // An id can name an object of another kind, and the interface query is what decides. When it
    // refuses, the message opened before stays current.
    hr = object.queryInterface(IID_IDbMessage, message.putVoid());
    if (FAILED(hr)) {
      out.push_back("not a message: " + words[1]);
      return hr;
    }
    message_ = std::move(message);
    messageId_ = id;
    out.push_back("message " + Guid(id).toString() + " opened");
    return S_OK;
  }
  // This stands before the argument checks below, so "readattach x" without a message is answered
  // with the missing message, not with the usage line.
  if (!message_) {
    out.push_back("no message: createmessage or openmessage first");
    return E_UNEXPECTED;
  }
  if (command == "setprop") {
    // words only shows that a tag and at least one word of value are there. The value itself is
    // taken from rest, which keeps its blanks: "setprop subject Quarterly figures" stores both
    // words.
    const std::optional<ULONG> tag = words.size() > 2 ? propText::parseTag(words[1]) : std::nullopt;
    if (!tag) {
      out.push_back("usage: setprop TAG VALUE");
      return E_INVALIDARG;
    }
    PropValueBuilder values;
    if (!values.add(*tag, rest)) {
      out.push_back("not a value of " + propText::tagName(*tag) + ": " + rest);
      return E_INVALIDARG;
    }
    SPropProblemArray* problems = nullptr;
    const HRESULT hr = message_->setProps(values.array(), &problems);
    // Takes the array before the result is looked at, so each return below frees it.
    const MapiBufferHolder<SPropProblemArray> heldProblems(MapiAlloc::taskMemoryFunctions().freeBuffer, problems);
    if (FAILED(hr)) return hr;
    // setProps can succeed as a call and still refuse a property. One value was passed, so the
    // first problem is about it, and its code becomes the command's result.
    if (problems != nullptr && problems->cProblem > 0) {
      out.push_back("refused: " + hresultToString(problems->aProblem[0].scode));
      return problems->aProblem[0].scode;
    }
    out.push_back("set " + propText::tagName(*tag));
    return hr;
  }
  if (command == "addrecipient") return addRecipient(words, out);
  if (command == "addattachment") return addAttachment(words, rest, out);
  if (command == "savemessage") {
    const HRESULT hr = message_->saveChanges(kKeepOpenReadWrite);
    if (SUCCEEDED(hr)) out.push_back("message " + Guid(messageId_).toString() + " saved");
    return hr;
  }
  if (command == "readmessage") return printProps(*message_, out);
  // readattach
  ULONG number = 0;
  const std::string text = words.size() > 1 ? words[1] : std::string();
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character that is no digit, so the end is compared too: "3x"
  // reads as 3 with x left over and is refused. Empty text, a sign and a number too large for
  // ULONG are refused as well.
  if (text.empty() || error != std::errc() || at != text.data() + text.size()) {
    out.push_back("usage: readattach NUMBER");
    return E_INVALIDARG;
  }
  ComPtr<IDbAttach> attach;
  const HRESULT hr = message_->openAttach(number, 0, attach.put());
  if (FAILED(hr)) return hr;
  out.push_back("attachment " + text);
  return printProps(*attach, out);
}

// Adds one recipient to the current message. An unknown kind and a missing address share the usage
// line, and nothing is sent to the message in either case.
HRESULT StoreProviderSession::addRecipient(const std::vector<std::string>& words, std::vector<std::string>& out) {
  static const std::pair<const char*, LONG> kinds[] = {{"to", MAPI_TO}, {"cc", MAPI_CC}, {"bcc", MAPI_BCC}};
  const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                 [&](const auto& entry) { return words.size() > 1 && words[1] == entry.first; });
  if (words.size() < 3 || kind == std::end(kinds)) {
    out.push_back("usage: addrecipient to|cc|bcc ADDRESS [NAME]");
    return E_INVALIDARG;
  }
  const std::string& address = words[2];
  std::string name;
  // The words after the address are joined with single blanks, so "Alice" and "Liddell" give
  // "Alice Liddell". Without a name the address serves as one, which is what the display lists
  // then show.
  for (std::size_t i = 3; i < words.size(); ++i) name += (name.empty() ? "" : " ") + words[i];
  if (name.empty()) name = address;
  PropValueBuilder values;
  values.addText(propText::kDisplayName, name);
  values.addText(propText::kEmailAddress, address);
  values.addText(propText::kAddressType, "SMTP");
  values.addLong(propText::kRecipientType, kind->second);
  SRowSet rows{};
  rows.cRows = 1;
  // The row points at the builder's values, so the builder must live until modifyRecipients has
  // returned.
  rows.aRow[0] = {0, values.count(), values.values()};
  const HRESULT hr = message_->modifyRecipients(MODRECIP_ADD, &rows);
  if (SUCCEEDED(hr)) out.push_back(std::string("recipient ") + kind->first + " " + name + " <" + address + ">");
  return hr;
}

// Creates the attachment, fills it and saves it through its own object. The steps keep this order
// because createAttach supplies the number printed at the end. Without TEXT the data is stored as
// empty bytes.
HRESULT StoreProviderSession::addAttachment(const std::vector<std::string>& words, const std::string& rest,
                                            std::vector<std::string>& out) {
  if (words.size() < 2) {
    out.push_back("usage: addattachment NAME [TEXT]");
    return E_INVALIDARG;
  }
  ComPtr<IDbAttach> attach;
  ULONG number = 0;
  HRESULT hr = message_->createAttach(nullptr, &number, attach.put());
  if (FAILED(hr)) return hr;
  PropValueBuilder values;
  values.addLong(propText::kAttachMethod, kAttachByValue);
  values.addText(propText::kAttachLongFilename, words[1]);
  values.addBytes(propText::kAttachDataBin, rest);
  SPropProblemArray* problems = nullptr;
  hr = attach->setProps(values.array(), &problems);
  const MapiBufferHolder<SPropProblemArray> heldProblems(MapiAlloc::taskMemoryFunctions().freeBuffer, problems);
  if (FAILED(hr)) return hr;
  // Three properties go in one call, but only the first refusal is reported. The return comes
  // before saveChanges, so an attachment with a refused property is not saved.
  if (problems != nullptr && problems->cProblem > 0) {
    out.push_back("refused: " + hresultToString(problems->aProblem[0].scode));
    return problems->aProblem[0].scode;
  }
  hr = attach->saveChanges(kKeepOpenReadWrite);
  if (SUCCEEDED(hr)) out.push_back("attachment " + std::to_string(number) + " " + words[1]);
  return hr;
}

// Serves readmessage and readattach alike, since it needs no more than the property interface.
// Passing null for the tags asks for all properties.
HRESULT StoreProviderSession::printProps(IDbMapiProps& object, std::vector<std::string>& out) {
  _SPropValueArray* values = nullptr;
  const HRESULT hr = object.getProps(nullptr, &values);
  if (FAILED(hr)) return hr;
  const MapiArrayHolder<_SPropValueArray> held(MapiAlloc::taskMemoryFunctions().freeBuffer, values);
  if (values == nullptr) return hr;
  std::vector<const SPropValue*> sorted;
  for (ULONG i = 0; i < values->count; ++i) sorted.push_back(&values->props[i]);
  // Sorts pointers and leaves the values where they are, so `held` must outlive the printing loop.
  // A tag has its id in the high 16 bits and its type in the low ones, so lines come in order of
  // id, whatever order the object returned.
  std::sort(sorted.begin(), sorted.end(),
            [](const SPropValue* a, const SPropValue* b) { return a->ulPropTag < b->ulPropTag; });
  for (const SPropValue* value : sorted)
    out.push_back("prop " + propText::tagName(value->ulPropTag) + " = " + propText::lineText(*value));
  return hr;
}
