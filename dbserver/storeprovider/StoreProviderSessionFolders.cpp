// The folder commands of the store provider stand-in's sessions: folders made, copied,
// moved, deleted and emptied below the current folder, and the messages of the current
// folder deleted, copied and moved, their read flags and status set, as the store
// provider calls them.

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <charconv>

#include "common/Guid.h"
#include "common/HResultNames.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "dbserver/storeprovider/StoreProviderSession.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/text/Utf.h"

namespace {

// The characters a folder's name holds at most: the store's name column.
constexpr std::size_t kFolderNameLimit = 255;
// The flags of setReadFlags.
constexpr ULONG kSuppressReceipt = 0x1;
constexpr ULONG kClearReadFlag = 0x4;
constexpr ULONG kGenerateReceiptOnly = 0x10;
// Two bits, so the word clearpending alone sends 0x60.
constexpr ULONG kClearPending = 0x20 | 0x40;
// Saves keep the object open for writing.
constexpr ULONG kKeepOpenReadWrite = 0x2;

// Ids separated by commas.
bool readIds(const std::string& text, std::vector<GUID>& ids) {
  // One id without a comma gives a list of one. Reading stops at the first word that is no GUID,
  // and ids then still holds those read before it, so a caller must not use ids after false. A
  // true result means at least one id, which setreadflags relies on.
  std::vector<std::string> words;
  boost::algorithm::split(words, text, boost::algorithm::is_any_of(","));
  ids.clear();
  for (const std::string& word : words) {
    GUID id{};
    if (!Guid::parse(word.c_str(), id)) return false;
    ids.push_back(id);
  }
  return !ids.empty();
}

// The text is read as hex after 0x or 0X and as decimal otherwise, and it must be used up to its
// last character: "0x1F" gives 31, while "12a" stops at the a and fails. A lone "0x" is too short
// for the hex branch and fails as decimal. A value too large for ULONG fails as well. After false,
// out may hold a part of the number.
bool readNumber(const std::string& text, ULONG& out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, out, hex ? 16 : 10);
  return begin != end && error == std::errc() && at == end;
}

// The match is exact, case included. The caller sets from behind the command and its operands, so
// that these are not taken for options; a from past the last word finds nothing.
bool hasWord(const std::vector<std::string>& words, std::size_t from, const char* word) {
  for (std::size_t i = from; i < words.size(); ++i)
    if (words[i] == word) return true;
  return false;
}

}  // namespace

// The length is counted in wide characters, not in the UTF-8 bytes the command came with. 255
// passes; 256 writes the line with both numbers, and the caller then returns before the store is
// asked.
bool StoreProviderSession::folderNameFits(const std::wstring& name, Lines& out) {
  if (name.size() <= kFolderNameLimit) return true;
  out.push_back(
      (boost::format("a folder name is at most %u characters; this one has %u") % kFolderNameLimit % name.size())
          .str());
  return false;
}

// The call also opens a folder that already has the name, so the id made here is a proposal.
HRESULT StoreProviderSession::createFolder(const std::string& name, bool search, Lines& out) {
  std::wstring wide = utf::utf8ToWide(name);
  if (!folderNameFits(wide, out)) return E_INVALIDARG;
  GUID id = Guid::create();
  ComPtr<IDbFolder> folder;
  HRESULT hr = folder_->createFolder(&id, wide.data(), 1, search ? 1 : 0, folder.put());
  // Another client made the folder between this one's look for the name and its insert:
  // the name binds to that folder now.
  if (hr == MAPI_E_COLLISION) hr = folder_->createFolder(&id, wide.data(), 1, search ? 1 : 0, folder.put());
  if (FAILED(hr)) return hr;
  // An existing folder is opened: its own id is printed, not the one proposed.
  if (FAILED(folder->getId(&id))) id = GUID{};
  out.push_back("folder " + Guid(id).toString() + " " + name);
  // The current folder is replaced after everything that can fail, so a failed command leaves the
  // session where it was. The new folder is made through folder_, which therefore has to stay
  // until here.
  resetFolder();
  folder_ = std::move(folder);
  return hr;
}

// Works as createFolder does, with the same limit on the name and the same change of the current
// folder, but without a second try: a collision is returned as it comes.
HRESULT StoreProviderSession::createLocalFolder(const std::string& name, Lines& out) {
  std::wstring wide = utf::utf8ToWide(name);
  if (!folderNameFits(wide, out)) return E_INVALIDARG;
  GUID id = Guid::create();
  ComPtr<IDbFolder> folder;
  const HRESULT hr = folder_->createLocalFolder(&id, wide.data(), 1, folder.put());
  if (FAILED(hr)) return hr;
  // The folder exists by now, so an id that cannot be read does not fail the command; zeros are
  // printed in its place.
  if (FAILED(folder->getId(&id))) id = GUID{};
  out.push_back("local folder " + Guid(id).toString() + " " + name);
  resetFolder();
  folder_ = std::move(folder);
  return hr;
}

// Expects at least one word in the command and a current folder in folder_, since both are used
// unchecked. The names are compared one after another, and a name that matches none of them is
// handled as getstatus at the end, so a new command needs its branch before that.
HRESULT StoreProviderSession::runFolderCommand(const Command& command, Lines& out) {
  const Words& words = command.words;
  const std::string& name = words[0];
  if (name == "createfolder" || name == "createsearchfolder" || name == "createlocalfolder") {
    const std::string folderName = command.argument();
    if (folderName.empty()) {
      out.push_back("usage: " + name + " NAME");
      return E_INVALIDARG;
    }
    if (name == "createlocalfolder") return createLocalFolder(folderName, out);
    return createFolder(folderName, name == "createsearchfolder", out);
  }
  if (name == "readfolder") return printProps(*folder_, out);
  if (name == "setfolderprop") {
    // A plain tag, 0 for none (no property has the tag 0).
    ULONG tag = 0;
    // A word that is no tag becomes 0 and so ends in the same usage line as a missing value.
    if (words.size() > 2) tag = propText::parseTag(words[1]).value_or(0);
    if (tag == 0) {
      out.push_back("usage: setfolderprop TAG VALUE");
      return E_INVALIDARG;
    }
    const std::string tagName = propText::tagName(tag);
    PropValueBuilder values;
    if (!values.add(tag, command.rest)) {
      out.push_back("not a value of " + tagName + ": " + command.rest);
      return E_INVALIDARG;
    }
    // setProps can succeed as a call and still refuse a property, which it reports in problems.
    // The holder takes the array before the first return, so it is freed on each path. One
    // property is set, so the first problem is the one that counts: its code becomes the command's
    // result and nothing is saved.
    SPropProblemArray* problems = nullptr;
    HRESULT hr = folder_->setProps(values.array(), &problems);
    const MapiBufferHolder<SPropProblemArray> held(MapiAlloc::taskMemoryFunctions().freeBuffer, problems);
    if (FAILED(hr)) return hr;
    if (problems != nullptr && problems->cProblem > 0) {
      out.push_back("refused: " + hresultToString(problems->aProblem[0].scode));
      return problems->aProblem[0].scode;
    }
    // The folder stays current after the save, so it has to remain writable for the commands that
    // follow.
    hr = folder_->saveChanges(kKeepOpenReadWrite);
    if (SUCCEEDED(hr)) out.push_back("folder " + tagName + " set");
    return hr;
  }
  if (name == "emptyfolder") {
    const HRESULT hr = folder_->emptyFolder(hasWord(words, 1, "associated") ? 1 : 0);
    if (SUCCEEDED(hr)) out.push_back("folder emptied");
    return hr;
  }
  // The folder a command names as its destination.
  const auto openDestination = [&](const std::string& text, ComPtr<IDbFolder>& folder) {
    // The destination is looked up in the session's own store and opened with MAPI_MODIFY, because
    // folders or messages are put into it. A bad id writes its own line here; a failed open
    // returns just its code.
    GUID id{};
    if (!Guid::parse(text.c_str(), id)) {
      out.push_back("not a folder id: " + text);
      return E_INVALIDARG;
    }
    return connection_->openFolder(id, storeId_, MAPI_MODIFY, folder.put());
  };
  if (name == "copyfolder" || name == "movefolder" || name == "deletefolder") {
    GUID id{};
    // The count is tested first, which keeps words[1] from being read when it is missing.
    // "copyfolder ID" has two words where three are needed and gets the usage line.
    if (words.size() < (name == "deletefolder" ? 2u : 3u) || !Guid::parse(words[1].c_str(), id)) {
      out.push_back(name == "copyfolder"   ? "usage: copyfolder ID DEST [NAME] [nosubfolders]"
                    : name == "movefolder" ? "usage: movefolder ID DEST [NAME]"
                                           : "usage: deletefolder ID [subfolders] [messages]");
      return E_INVALIDARG;
    }
    if (name == "deletefolder") {
      const HRESULT hr =
          folder_->deleteFolder(id, hasWord(words, 2, "subfolders") ? 1 : 0, hasWord(words, 2, "messages") ? 1 : 0);
      if (SUCCEEDED(hr)) out.push_back("folder " + Guid(id).toString() + " deleted");
      return hr;
    }
    ComPtr<IDbFolder> destination;
    HRESULT hr = openDestination(words[2], destination);
    if (FAILED(hr)) return hr;
    // The option is looked for from the fourth word on, but a new name is taken from the fourth
    // word alone. "copyfolder ID DEST Old nosubfolders" copies without subfolders under the name
    // Old; "copyfolder ID DEST nosubfolders" passes null for the name.
    const bool subfolders = !hasWord(words, 3, "nosubfolders");
    std::wstring newName;
    if (words.size() > 3 && words[3] != "nosubfolders") newName = utf::utf8ToWide(words[3]);
    const bool move = name == "movefolder";
    hr = folder_->copyFolder(id, destination.get(), newName.empty() ? nullptr : newName.data(), subfolders ? 1 : 0,
                             move ? 1 : 0);
    if (SUCCEEDED(hr))
      out.push_back("folder " + Guid(id).toString() + (move ? " moved to " : " copied to ") + words[2]);
    return hr;
  }
  if (name == "deletemessages" || name == "copymessages" || name == "movemessages") {
    std::vector<GUID> ids;
    const bool remove = name == "deletemessages";
    if (words.size() < (remove ? 2u : 3u) || !readIds(words[1], ids)) {
      out.push_back(remove ? "usage: deletemessages IDS [soft]" : "usage: " + name + " IDS DEST");
      return E_INVALIDARG;
    }
    // The number of ids read from the command, which the answer lines repeat.
    const auto count = static_cast<ULONG>(ids.size());
    if (remove) {
      const HRESULT hr = folder_->deleteMessages(count, ids.data(), hasWord(words, 2, "soft") ? 1 : 0, 0);
      if (SUCCEEDED(hr)) out.push_back((boost::format("%u messages deleted") % count).str());
      return hr;
    }
    ComPtr<IDbFolder> destination;
    HRESULT hr = openDestination(words[2], destination);
    if (FAILED(hr)) return hr;
    const bool move = name == "movemessages";
    hr = folder_->copyMessages(count, ids.data(), destination.get(), move ? 1 : 0);
    if (SUCCEEDED(hr))
      out.push_back((boost::format("%u messages %s to %s") % count % (move ? "moved" : "copied") % words[2]).str());
    return hr;
  }
  if (name == "copymessage") {
    GUID id{};
    if (words.size() != 3 || !Guid::parse(words[1].c_str(), id)) {
      out.push_back("usage: copymessage ID DEST");
      return E_INVALIDARG;
    }
    ComPtr<IDbFolder> destination;
    HRESULT hr = openDestination(words[2], destination);
    if (FAILED(hr)) return hr;
    // The copy has an id of its own, which copyMessage hands back for the answer; copymessages
    // prints a count instead.
    GUID copy{};
    hr = folder_->copyMessage(id, destination.get(), &copy);
    if (SUCCEEDED(hr)) out.push_back("message " + Guid(copy).toString() + " copied");
    return hr;
  }
  if (name == "setreadflags") {
    std::vector<GUID> ids;
    // For "all" readIds is not called and ids stays empty, which goes to setReadFlags as a count
    // of 0 and a null array. A list that was read is never empty, so a mistyped one cannot turn
    // into all messages.
    if (words.size() < 2 || (words[1] != "all" && !readIds(words[1], ids))) {
      out.push_back("usage: setreadflags IDS|all [unread] [suppress] [generate] [clearpending]");
      return E_INVALIDARG;
    }
    // The words may stand in any order and add up: "unread clearpending" gives 0x4 | 0x60 = 0x64,
    // and no words give 0.
    const ULONG flags = (hasWord(words, 2, "unread") ? kClearReadFlag : 0) |
                        (hasWord(words, 2, "suppress") ? kSuppressReceipt : 0) |
                        (hasWord(words, 2, "generate") ? kGenerateReceiptOnly : 0) |
                        (hasWord(words, 2, "clearpending") ? kClearPending : 0);
    const HRESULT hr =
        folder_->setReadFlags(static_cast<ULONG>(ids.size()), ids.empty() ? nullptr : ids.data(), flags, nullptr);
    if (SUCCEEDED(hr)) out.push_back((boost::format("read flags set, flags 0x%X") % flags).str());
    return hr;
  }
  // getstatus, setstatus
  GUID id{};
  ULONG status = 0;
  ULONG mask = 0;
  // Both commands share one check: setstatus needs exactly four words and two readable numbers,
  // getstatus exactly two words.
  const bool set = name == "setstatus";
  if (words.size() != (set ? 4u : 2u) || !Guid::parse(words[1].c_str(), id) ||
      (set && (!readNumber(words[2], status) || !readNumber(words[3], mask)))) {
    out.push_back(set ? "usage: setstatus ID STATUS MASK" : "usage: getstatus ID");
    return E_INVALIDARG;
  }
  ULONG old = 0;
  const HRESULT hr = set ? folder_->setMessageStatus(id, status, mask, &old) : folder_->getMessageStatus(id, &old);
  if (FAILED(hr)) return hr;
  if (set) {
    // The new status is read back from the folder rather than worked out from status and mask, so
    // the line shows what is stored. If that read fails, its code is returned although the status
    // has been set.
    ULONG now = 0;
    const HRESULT read = folder_->getMessageStatus(id, &now);
    if (FAILED(read)) return read;
    out.push_back((boost::format("status 0x%X was 0x%X") % now % old).str());
  } else {
    out.push_back((boost::format("status 0x%X") % old).str());
  }
  return hr;
}
