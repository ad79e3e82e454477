// The message commands of the store provider stand-in's sessions: messages made in or
// opened from the current folder and store, their properties, recipients, attachments
// and embedded messages, saved and read back through the message objects as the store
// provider would call them.

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <charconv>

#include "common/Guid.h"
#include "common/HResultNames.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/storeprovider/StoreProviderCommandText.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "dbserver/storeprovider/StoreProviderSession.h"
#include "dbserver/tables/IDbTable.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiEntryPoints.h"

namespace {

// Saves keep the object open for writing.
constexpr ULONG kKeepOpenReadWrite = 0x2;
constexpr LONG kAttachByValue = 1;
constexpr LONG kAttachEmbeddedMessage = 5;
// openProperty gives the message inside an attachment under this tag; plain attachment bytes are
// read under propText::kAttachDataBin.
constexpr ULONG kAttachDataObject = 0x3701000D;
constexpr ULONG kRowId = 0x30000003;
constexpr ULONG kAttachNumber = 0x0E210003;
constexpr ULONG kAttachSize = 0x0E200003;
// As the error value of a property, this code tells readProp that the value is too long to be
// given whole. It is unsigned, so the signed err is cast before the two are compared.
constexpr ULONG kNotEnoughMemory = 0x8007000E;

// The arrays and row sets that the objects return are released through these functions'
// freeBuffer, by way of the holders.
const MapiAllocFunctions& memory() { return MapiAlloc::taskMemoryFunctions(); }

// Follows the same rule as readNumber of the folder commands, so a change belongs in both: "10"
// gives 10, "0x10" gives 16, and "-1", "5 " and an empty text fail.
bool readNumber(const std::string& text, ULONG& number) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, number, hex ? 16 : 10);
  return begin != end && error == std::errc() && at == end;
}

std::string noAttachmentText(ULONG number) {
  return "the message has no attachment " + std::to_string(number) + " (saved): attachments lists their numbers";
}

std::string unknownTagText(const std::string& word) {
  return "not a tag: " + word + " (a name such as subject, body or email, or 0x and eight hex digits)";
}

// Joins the two ways a set can fail into one result: the call itself, or a property refused within
// a call that succeeded. The first refusal is written out and its code returned, so callers need
// to test just the HRESULT. With several values, the ones not refused may already be set on the
// object when this fails.
HRESULT setValues(IDbMapiProps& object, PropValueBuilder& values, std::vector<std::string>& out) {
  SPropProblemArray* problems = nullptr;
  const HRESULT hr = object.setProps(values.array(), &problems);
  const MapiBufferHolder<SPropProblemArray> heldProblems(memory().freeBuffer, problems);
  if (FAILED(hr)) return hr;
  if (problems != nullptr && problems->cProblem > 0) {
    out.push_back("refused: " + hresultToString(problems->aProblem[0].scode));
    return problems->aProblem[0].scode;
  }
  return hr;
}

// Every row of the table with the columns.
HRESULT printTable(IDbTable& table, const std::vector<ULONG>& tags, std::vector<std::string>& out) {
  commandText::ColumnList columns(tags);
  HRESULT hr = table.setColumns(columns.get(), 0);
  if (FAILED(hr)) return hr;
  ULONG count = 0;
  hr = table.getRowCount(&count);
  if (FAILED(hr)) return hr;
  // The count is written before the rows are asked for, so it stands in the answer even if the
  // query then fails.
  out.push_back("rows " + std::to_string(count));
  RowSetHolder rows(memory().freeBuffer);
  // One row more than counted is asked for, so an empty table asks for 1 rather than 0, and a
  // count of 3 asks for 4. The lines below follow cRows, the rows that came, and are numbered from
  // 1.
  hr = table.queryRows(static_cast<LONG>(count) + 1, 1, rows.out());
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; rows && i < rows->cRows; ++i) out.push_back(propText::rowText(i + 1, rows->aRow[i]));
  return S_OK;
}

}  // namespace

// createmessage and openmessage put a message into message_; the other commands work on the one
// that is there and use it unchecked. Changes that still await a save are listed in changes_
// through noteChange, and savemessage empties the list. A name that matches no branch ends in the
// part for commands with one attachment number.
HRESULT StoreProviderSession::runMessageCommand(const Command& command, Lines& out) {
  const Words& words = command.words;
  const std::string& name = words[0];
  if (name == "createmessage") {
    // The id goes in by address, so messageId_ and the answer take it as it is after the call.
    GUID id = Guid::create();
    ComPtr<IDbMessage> message;
    const HRESULT hr =
        folder_->createMessage(&id, words.size() > 1 && words[1] == "associated" ? 1 : 0, 0, message.put());
    if (FAILED(hr)) return hr;
    // The message before is given up after the new one exists; a failed create keeps it current.
    resetMessage();
    message_ = std::move(message);
    messageId_ = id;
    out.push_back("message " + Guid(id).toString());
    return hr;
  }
  if (name == "openmessage") {
    GUID id{};
    try {
      // This constructor reports a bad id by throwing, where Guid::parse returns false; the
      // exception becomes a usage line here and does not leave the command.
      id = Guid(words.size() > 1 ? words[1] : std::string());
    } catch (const std::exception&) {
      out.push_back("usage: openmessage ID");
      return E_INVALIDARG;
    }
    // openObject can give an object of another kind, so the query for IDbMessage decides whether
    // the id is a message's. Until it has succeeded the current message is untouched.
    ComPtr<IDbMapiProps> object;
    HRESULT hr = connection_->openObject(id, storeId_, MAPI_MODIFY, object.put());
    if (FAILED(hr)) return hr;
    ComPtr<IDbMessage> message;
    hr = object.queryInterface(IID_IDbMessage, message.putVoid());
    if (FAILED(hr)) {
      out.push_back("not a message: " + words[1]);
      return hr;
    }
    resetMessage();
    message_ = std::move(message);
    messageId_ = id;
    out.push_back("message " + Guid(id).toString() + " opened");
    return S_OK;
  }
  if (name == "setprop") {
    // With a raw value in value_ the tag is enough, so two words do; without one the value must
    // follow as a third. "setprop subject" without a value has a good tag and gets the usage line,
    // while a word that is no tag gets the text about tags, however many words follow it.
    const std::optional<ULONG> tag =
        words.size() > (value_ != nullptr ? 1u : 2u) ? propText::parseTag(words[1]) : std::nullopt;
    if (!tag) {
      out.push_back(words.size() > 1 && !propText::parseTag(words[1]) ? unknownTagText(words[1])
                                                                      : "usage: setprop TAG VALUE");
      return E_INVALIDARG;
    }
    PropValueBuilder values;
    // Raw bytes for a binary property are taken as they are. For other types the raw value is
    // handed to add as text, the same way as a value typed in the command.
    if (value_ != nullptr && PROP_TYPE(*tag) == PT_BINARY) {
      values.addBytes(*tag, *value_);
    } else if (!values.add(*tag, value_ != nullptr ? *value_ : command.rest)) {
      // A raw value may be long or unreadable, so the line names it instead of repeating it.
      out.push_back("not a value of " + propText::tagName(*tag) + ": " +
                    (value_ != nullptr ? "the raw value" : command.rest));
      return E_INVALIDARG;
    }
    const HRESULT hr = setValues(*message_, values, out);
    if (SUCCEEDED(hr)) {
      noteChange(propText::tagName(*tag));
      out.push_back("set " + propText::tagName(*tag));
    }
    return hr;
  }
  if (name == "readprop") return readProp(command, out);
  if (name == "deleteprops") {
    std::vector<ULONG> tags;
    std::string error;
    // readTags explains a bad list in error; an error left empty means that the number of words
    // was wrong.
    if (words.size() != 2 || !commandText::readTags(words[1], tags, error)) {
      out.push_back(error.empty() ? "usage: deleteprops TAGS" : error);
      return E_INVALIDARG;
    }
    commandText::ColumnList list(tags);
    SPropProblemArray* problems = nullptr;
    HRESULT hr = message_->deleteProps(list.get(), &problems);
    const MapiBufferHolder<SPropProblemArray> heldProblems(memory().freeBuffer, problems);
    if (FAILED(hr)) return hr;
    // Unlike in setValues, a refusal does not fail the command: each one gets a line, and the
    // result stays that of the call.
    for (ULONG i = 0; problems != nullptr && i < problems->cProblem; ++i)
      out.push_back("not deleted: " + propText::tagName(problems->aProblem[i].ulPropTag) + " " +
                    hresultToString(problems->aProblem[i].scode));
    for (const ULONG tag : tags) noteChange(propText::tagName(tag));
    out.push_back(std::to_string(tags.size()) + " properties deleted");
    return hr;
  }
  if (name == "addrecipient") return addRecipient(words, out);
  if (name == "removerecipient") {
    ULONG rowId = 0;
    if (words.size() != 2 || !readNumber(words[1], rowId)) {
      out.push_back("usage: removerecipient ROWID");
      return E_INVALIDARG;
    }
    // The row to remove is described by its row id alone, the number that recipients prints in its
    // first default column.
    PropValueBuilder values;
    values.addLong(kRowId, static_cast<LONG>(rowId));
    SRowSet rows{};
    rows.cRows = 1;
    // The row points into values and copies nothing, so values has to live until modifyRecipients
    // returns. SRowSet has room for one row by declaration, which is why a local one is enough.
    rows.aRow[0] = {0, values.count(), values.values()};
    const HRESULT hr = message_->modifyRecipients(MODRECIP_REMOVE, &rows);
    if (SUCCEEDED(hr)) {
      noteChange("recipients");
      out.push_back("recipient " + words[1] + " removed");
    }
    return hr;
  }
  if (name == "recipients" || name == "attachments") {
    const bool recipients = name == "recipients";
    // These columns are shown when the command names none.
    std::vector<ULONG> tags =
        recipients
            ? std::vector<ULONG>{kRowId, propText::kDisplayName, propText::kEmailAddress, propText::kRecipientType}
            : std::vector<ULONG>{kAttachNumber, propText::kAttachMethod, propText::kAttachLongFilename, kAttachSize};
    std::string error;
    if (words.size() > 2 || (words.size() == 2 && !commandText::readTags(words[1], tags, error))) {
      out.push_back(error.empty() ? "usage: " + name + " [COLUMNS]" : error);
      return E_INVALIDARG;
    }
    ComPtr<IDbTable> table;
    const HRESULT hr =
        recipients ? message_->getRecipientTable(table.put()) : message_->getAttachmentTable(table.put());
    if (FAILED(hr)) return hr;
    return printTable(*table, tags, out);
  }
  if (name == "addattachment") return addAttachment(command, out);
  if (name == "addembedded" || name == "openembedded" || name == "closeembedded")
    return runEmbeddedCommand(command, out);
  if (name == "savemessage") {
    // changes_ is emptied after a save that succeeded, so a failed one still counts as unsaved.
    // For an embedded message this is the first of three steps: closeembedded then saves its
    // attachment, and another savemessage saves the message around it.
    const HRESULT hr = message_->saveChanges(kKeepOpenReadWrite);
    if (SUCCEEDED(hr)) {
      changes_.clear();
      out.push_back("message " + Guid(messageId_).toString() + " saved");
    }
    return hr;
  }
  if (name == "submitflags") {
    ULONG flags = 0;
    ULONG mask = 0;
    if (words.size() != 3 || !readNumber(words[1], flags) || !readNumber(words[2], mask)) {
      out.push_back("usage: submitflags FLAGS MASK");
      return E_INVALIDARG;
    }
    const HRESULT hr = message_->setSubmitFlags(flags, mask);
    if (SUCCEEDED(hr)) out.push_back("submit flags set");
    return hr;
  }
  if (name == "deletemessage") {
    // The line is written while messageId_ still names the deleted message; the session lets go of
    // the message after that. If the delete fails, the message stays current.
    const HRESULT hr = message_->deleteMe();
    if (FAILED(hr)) return hr;
    out.push_back("message " + Guid(messageId_).toString() + " deleted");
    resetMessage();
    return hr;
  }
  if (name == "readmessage") return printProps(*message_, out);
  if (name == "readattachdata") return readAttachData(command, out);
  if (name == "deleteattachments") {
    const HRESULT hr = message_->deleteAllAttachments();
    if (SUCCEEDED(hr)) {
      noteChange("attachments");
      out.push_back("attachments deleted");
    }
    return hr;
  }
  ULONG number = 0;
  // The word is copied with a fallback, so that a missing number reaches the usage line and not an
  // access past the end.
  const std::string text = words.size() > 1 ? words[1] : std::string();
  if (words.size() != 2 || !readNumber(text, number)) {
    out.push_back("usage: " + name + " NUMBER");
    return E_INVALIDARG;
  }
  if (name == "deleteattachment") {
    const HRESULT hr = message_->deleteAttach(number);
    if (SUCCEEDED(hr)) {
      noteChange("attachments");
      out.push_back("attachment " + text + " deleted");
    }
    return hr;
  }
  // readattach
  ComPtr<IDbAttach> attach;
  // Opened without MAPI_MODIFY, since it is just printed. MAPI_E_NOT_FOUND adds a line of
  // explanation and is then returned like other failures.
  const HRESULT hr = message_->openAttach(number, 0, attach.put());
  if (hr == MAPI_E_NOT_FOUND) out.push_back(noAttachmentText(number));
  if (FAILED(hr)) return hr;
  out.push_back("attachment " + text);
  return printProps(*attach, out);
}

// holders_ is a stack of the messages around the current one, innermost last. With A current,
// addembedded makes B current and pushes A; openembedded in B pushes B and makes C current. Two
// closeembedded commands then lead back to B and to A. An entry keeps the outer message, its id,
// its unsaved changes and the attachment that the inner message lives in.
HRESULT StoreProviderSession::runEmbeddedCommand(const Command& command, Lines& out) {
  const Words& words = command.words;
  const std::string& name = words[0];
  if (name == "closeembedded") {
    const bool discard = words.size() == 2 && words[1] == "discard";
    if (words.size() > 2 || (words.size() == 2 && !discard)) {
      out.push_back("usage: closeembedded [discard]");
      return E_INVALIDARG;
    }
    if (holders_.empty()) {
      out.push_back("the current message is not an embedded one: addembedded or openembedded first");
      return E_UNEXPECTED;
    }
    // What is not saved into the embedded message is gone with it once it is released,
    // as the store provider's release of an unsaved message drops it.
    const std::string changed = boost::algorithm::join(changes_, ", ");
    // Nothing has been altered yet at this point, so after the refusal the embedded message is
    // still current and can be saved.
    if (!changes_.empty() && !discard) {
      out.push_back("embedded message " + Guid(messageId_).toString() + " has changes not saved (" + changed +
                    "): savemessage keeps them, closeembedded discard drops them");
      return MAPI_E_OBJECT_CHANGED;
    }
    // The attachment is saved even with discard: what an earlier savemessage put into the embedded
    // message is kept, and just the later changes are dropped. If this save fails, the stack and
    // the current message stay as they are.
    const HRESULT hr = holders_.back().attach->saveChanges(kKeepOpenReadWrite);
    if (FAILED(hr)) return hr;
    if (!changes_.empty()) out.push_back("discarded: " + changed);
    // The three fields are moved out before pop_back, which destroys the entry and with it the
    // hold on the attachment.
    message_ = std::move(holders_.back().message);
    messageId_ = holders_.back().id;
    changes_ = std::move(holders_.back().changes);
    holders_.pop_back();
    // This comes after changes_ has been restored, because the note belongs to the outer message:
    // its attachment has changed, and it needs a savemessage of its own.
    noteChange("attachments");
    out.push_back("message " + Guid(messageId_).toString() + " is current");
    return hr;
  }
  ComPtr<IDbAttach> attach;
  ULONG number = 0;
  HRESULT hr = S_OK;
  const bool create = name == "addembedded";
  if (create) {
    hr = message_->createAttach(nullptr, &number, attach.put());
    if (FAILED(hr)) return hr;
    // The attachment has to be marked as an embedded message before its message is asked for
    // below. A failure here is caught by the check that both branches share.
    PropValueBuilder values;
    values.addLong(propText::kAttachMethod, kAttachEmbeddedMessage);
    hr = setValues(*attach, values, out);
  } else {
    if (words.size() != 2 || !readNumber(words[1], number)) {
      out.push_back("usage: openembedded NUMBER");
      return E_INVALIDARG;
    }
    // Opened for writing, because closeembedded saves this attachment later.
    hr = message_->openAttach(number, MAPI_MODIFY, attach.put());
    if (hr == MAPI_E_NOT_FOUND) out.push_back(noAttachmentText(number));
  }
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> opened;
  // addembedded asks for the message to be created, openembedded for the one already there. The
  // last argument is 1 in both cases, unlike the 0 of the commands that just read a stream, since
  // the message may be edited.
  hr = attach->openProperty(kAttachDataObject, IID_IDbMessage, 0, create ? 1 : 0, 1, opened.put());
  if (FAILED(hr)) return hr;
  ComPtr<IDbMessage> embedded;
  hr = opened.queryInterface(IID_IDbMessage, embedded.putVoid());
  if (FAILED(hr)) return hr;
  GUID id{};
  if (FAILED(embedded->getId(&id))) id = GUID{};
  // Noted before changes_ moves into the holder, so it counts for the outer message. Opening an
  // existing embedded message changes nothing and is not noted.
  if (create) noteChange("attachments");
  // All steps that return a failure lie above, so the session never stays halfway between two
  // messages.
  holders_.push_back({std::move(message_), messageId_, std::move(attach), std::move(changes_)});
  message_ = std::move(embedded);
  messageId_ = id;
  // A vector that was moved from has no promised content; clearing it makes the embedded message
  // start without changes.
  changes_.clear();
  out.push_back("embedded message " + Guid(id).toString() + " in attachment " + std::to_string(number));
  return S_OK;
}

// Asks for the property by value first and turns to a stream if the value is too long. Both ways
// write one line and, when a raw answer is wanted, put the content into data_.
HRESULT StoreProviderSession::readProp(const Command& command, Lines& out) {
  const std::optional<ULONG> tag = command.words.size() == 2 ? propText::parseTag(command.words[1]) : std::nullopt;
  if (!tag) {
    out.push_back(command.words.size() == 2 ? unknownTagText(command.words[1]) : "usage: readprop TAG");
    return E_INVALIDARG;
  }
  commandText::ColumnList list({*tag});
  _SPropValueArray* values = nullptr;
  HRESULT hr = message_->getProps(list.get(), &values);
  if (FAILED(hr)) return hr;
  const MapiArrayHolder<_SPropValueArray> held(memory().freeBuffer, values);
  // One tag was asked for, so anything but one value is a failure. The value belongs to the
  // returned array and is valid as long as held is.
  if (values == nullptr || values->count != 1) return E_FAIL;
  const SPropValue& value = values->props[0];
  const bool tooLong =
      PROP_TYPE(value.ulPropTag) == PT_ERROR && static_cast<ULONG>(value.Value.err) == kNotEnoughMemory;
  // An error value of another kind is printed like a value, and the command succeeds.
  if (!tooLong) {
    out.push_back("prop " + propText::tagName(value.ulPropTag) + " = " + propText::lineText(value));
    if (rawAnswer_) data_ = propText::rawValue(value);
    return S_OK;
  }
  // A value too long to be given whole comes through its stream.
  ComPtr<IUnknown> opened;
  // The stream is asked for by the tag of the command, since the one that came back carries
  // PT_ERROR as its type.
  hr = message_->openProperty(*tag, IID_IStream, 0, 0, 0, opened.put());
  if (FAILED(hr)) return hr;
  ComPtr<IStream> stream;
  hr = opened.queryInterface(IID_IStream, stream.putVoid());
  if (FAILED(hr)) return hr;
  std::string bytes;
  hr = propText::readStream(*stream, bytes);
  if (FAILED(hr)) return hr;
  // The stream of a text property holds UTF-16, two bytes for each unit. Converting it before the
  // line is written makes the size that of the UTF-8 text: "abc" comes as 6 bytes and is reported
  // as 3.
  if (PROP_TYPE(*tag) == PT_UNICODE) bytes = propText::utf16BytesToUtf8(bytes);
  out.push_back("prop " + propText::tagName(*tag) + " = " + std::to_string(bytes.size()) + " bytes");
  if (rawAnswer_) data_ = std::move(bytes);
  return S_OK;
}

// The data come through a stream whatever their size, so the fallback of readProp is not needed
// here. The size line is written in both forms of answer, and before bytes is moved away.
HRESULT StoreProviderSession::readAttachData(const Command& command, Lines& out) {
  ULONG number = 0;
  if (command.words.size() != 2 || !readNumber(command.words[1], number)) {
    out.push_back("usage: readattachdata NUMBER");
    return E_INVALIDARG;
  }
  ComPtr<IDbAttach> attach;
  HRESULT hr = message_->openAttach(number, 0, attach.put());
  if (hr == MAPI_E_NOT_FOUND) out.push_back(noAttachmentText(number));
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> opened;
  hr = attach->openProperty(propText::kAttachDataBin, IID_IStream, 0, 0, 0, opened.put());
  if (FAILED(hr)) return hr;
  ComPtr<IStream> stream;
  hr = opened.queryInterface(IID_IStream, stream.putVoid());
  if (FAILED(hr)) return hr;
  std::string bytes;
  hr = propText::readStream(*stream, bytes);
  if (FAILED(hr)) return hr;
  out.push_back("attachdata " + std::to_string(bytes.size()) + " bytes");
  if (rawAnswer_) {
    data_ = std::move(bytes);
  } else {
    // This value borrows the memory of bytes so that lineText can format it as a binary property.
    // Nothing is allocated for it, so no holder frees it.
    SPropValue value{};
    value.ulPropTag = propText::kAttachDataBin;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = reinterpret_cast<LPBYTE>(bytes.data());
    out.push_back("| " + propText::lineText(value));
  }
  return S_OK;
}

HRESULT StoreProviderSession::addRecipient(const std::vector<std::string>& words, std::vector<std::string>& out) {
  static const std::pair<const char*, LONG> kinds[] = {{"to", MAPI_TO}, {"cc", MAPI_CC}, {"bcc", MAPI_BCC}};
  // The test of the size inside the search lets a command without a kind end like one with an
  // unknown kind, in the usage line. The kinds are matched in lower case.
  const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                 [&](const auto& entry) { return words.size() > 1 && words[1] == entry.first; });
  if (words.size() < 3 || kind == std::end(kinds)) {
    out.push_back("usage: addrecipient to|cc|bcc ADDRESS [NAME]");
    return E_INVALIDARG;
  }
  const std::string& address = words[2];
  std::string name;
  // The name may have several words, joined again with single spaces: "to ADDRESS Sales Desk"
  // gives "Sales Desk". Without a name the address is shown as the name too.
  for (std::size_t i = 3; i < words.size(); ++i) name += (name.empty() ? "" : " ") + words[i];
  if (name.empty()) name = address;
  PropValueBuilder values;
  values.addText(propText::kDisplayName, name);
  values.addText(propText::kEmailAddress, address);
  values.addText(propText::kAddressType, "SMTP");
  values.addLong(propText::kRecipientType, kind->second);
  SRowSet rows{};
  rows.cRows = 1;
  // The row points at the properties held by values, which must outlive the call.
  rows.aRow[0] = {0, values.count(), values.values()};
  const HRESULT hr = message_->modifyRecipients(MODRECIP_ADD, &rows);
  if (SUCCEEDED(hr)) {
    noteChange("recipients");
    out.push_back(std::string("recipient ") + kind->first + " " + name + " <" + address + ">");
  }
  return hr;
}

HRESULT StoreProviderSession::addAttachment(const Command& command, Lines& out) {
  const Words& words = command.words;
  if (words.size() < 2) {
    out.push_back("usage: addattachment NAME [TEXT]");
    return E_INVALIDARG;
  }
  // The attachment is made, filled and saved in this order; the message itself is not saved here,
  // so the change is noted for savemessage.
  ComPtr<IDbAttach> attach;
  ULONG number = 0;
  HRESULT hr = message_->createAttach(nullptr, &number, attach.put());
  if (FAILED(hr)) return hr;
  PropValueBuilder values;
  values.addLong(propText::kAttachMethod, kAttachByValue);
  values.addText(propText::kAttachLongFilename, words[1]);
  // A raw value takes precedence over text in the command. Either is stored byte for byte, without
  // a change of encoding.
  values.addBytes(propText::kAttachDataBin, value_ != nullptr ? *value_ : command.rest);
  // If one of the three values is refused, the command ends before the attachment is saved.
  hr = setValues(*attach, values, out);
  if (FAILED(hr)) return hr;
  hr = attach->saveChanges(kKeepOpenReadWrite);
  if (SUCCEEDED(hr)) {
    noteChange("attachments");
    out.push_back("attachment " + std::to_string(number) + " " + words[1]);
  }
  return hr;
}

// Serves folders, messages and attachments alike through their common interface. Passing null for
// the list asks for the properties without naming tags; an object that returns no array writes no
// lines and still succeeds.
HRESULT StoreProviderSession::printProps(IDbMapiProps& object, std::vector<std::string>& out) {
  _SPropValueArray* values = nullptr;
  const HRESULT hr = object.getProps(nullptr, &values);
  if (FAILED(hr)) return hr;
  const MapiArrayHolder<_SPropValueArray> held(MapiAlloc::taskMemoryFunctions().freeBuffer, values);
  if (values == nullptr) return hr;
  // Pointers are sorted and the array keeps its order, so no value is copied. The tag has the
  // property id in its upper half, so the lines run by id and then by type, whatever order the
  // object gave.
  std::vector<const SPropValue*> sorted;
  for (ULONG i = 0; i < values->count; ++i) sorted.push_back(&values->props[i]);
  std::sort(sorted.begin(), sorted.end(),
            [](const SPropValue* a, const SPropValue* b) { return a->ulPropTag < b->ulPropTag; });
  for (const SPropValue* value : sorted)
    out.push_back("prop " + propText::tagName(value->ulPropTag) + " = " + propText::lineText(*value));
  return hr;
}
