/*
 * Carries out one client's commands. execute splits a line into words and calls run, which looks
 * the name up in a table, checks that the session holds what the command needs and passes it to
 * the method of its area; the answer's last line is the result code. The held objects form a chain
 * from server through connection, store and folder to message and table, and a new connection or
 * store drops what was opened under the old one. An object is replaced only after its successor
 * was opened, so a failed open leaves the session as it was. The session has no lock and serves
 * one command at a time.
 */
#include "dbserver/storeprovider/StoreProviderSession.h"

#include <malloc.h>
#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>

#include "common/DbError.h"
#include "common/Guid.h"
#include "common/HResultNames.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/storeprovider/StoreProviderCommandText.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "dbserver/storeprovider/StoreProviderSearchWatch.h"
#include "dbserver/storeprovider/StoreProviderTableLog.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/storeprovider/StoreProviderSocket.h"
#include "platform/text/Utf.h"

// Present when a sanitizer's allocator serves the process instead of the C library's.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// The process's heap in use: what the allocator has handed out and not had back.
std::size_t heapInUse() {
  // The symbol is weak, so its address is null unless a sanitizer's runtime is linked in.
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = ::mallinfo2();
  // Large blocks are mapped outside the heap's arenas and counted apart, so both numbers are
  // needed for the total.
  return info.uordblks + info.hblkhd;
}

// Names for the codes the system uses that the HRESULT table shows by number only.
const std::map<HRESULT, const char*>& ownNames() {
  // Built once, by the first session that asks; the language makes this start-up of a static safe
  // between session threads.
  static const std::map<HRESULT, const char*> names = [] {
    std::map<HRESULT, const char*> made;
// The table file expands to one emplace for each entry. The pasted u makes the number unsigned
// before the cast to HRESULT, and for a code listed twice the first name stays.
#define VESK_HR_CONST(name, value) made.emplace(static_cast<HRESULT>(value##u), #name);
#include "platform/hresult_table.def"
    return made;
  }();
  return names;
}

std::string resultLine(HRESULT hr) {
  // "0x80004001 E_NOTIMPL"; every code gets a name: the table's, the session's own, or
  // the Win32 error it carries.
  std::string text = hresultToString(hr);
  // Without a blank the text is the bare number, so a name still has to be found.
  if (text.find(' ') == std::string::npos) {
    const auto own = ownNames().find(hr);
    if (own != ownNames().end()) {
      text += std::string(" ") + own->second;
    } else if ((static_cast<ULONG>(hr) & 0xFFFF0000u) == 0x80070000u) {
      // A nameless 0x80070005 becomes HRESULT_FROM_WIN32(5): the upper half marks a wrapped Win32
      // error and the lower half is that error.
      text += " HRESULT_FROM_WIN32(" + std::to_string(static_cast<ULONG>(hr) & 0xFFFFu) + ")";
    } else if (FAILED(hr)) {
      // A nameless 0x80041234 splits into facility 4 and code 4660. Success codes without a name
      // keep the bare number.
      const auto code = static_cast<ULONG>(hr);
      text += " (facility " + std::to_string((code >> 16) & 0x7FFu) + ", code " + std::to_string(code & 0xFFFFu) + ")";
    }
  }
  return (SUCCEEDED(hr) ? "= " : "= FAILED ") + text;
}

// The caller owns the BSTR, which is null when memory runs out. The length is passed along, so the
// text is not cut at a zero character.
BSTR makeText(const std::string& value) {
  const std::u16string text = utf::wideToUtf16(utf::utf8ToWide(value));
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Accepts only a whole decimal number that fits a LONG: 12x stops before the end and is refused,
// and so are an empty text, a leading blank or plus sign, and an overflow.
bool parseLong(const std::string& text, LONG& out) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && at == end;
}

std::string guidText(const GUID& id) { return Guid(id).toString(); }

// What a command needs the session to hold before it runs, and the area that runs it.
enum class Needs { nothing, server, connection, store, folder, message, table };
// Kept apart from Needs because the two differ: openmessage needs only a store but is run by the
// message area, and createmessage needs a folder.
enum class Area { session, server, connection, store, folder, message, body, table, search, names, objects };

struct CommandInfo {
  Needs needs;
  Area area;
};

// The one list of commands: a name missing here is unknown to run, whatever an area's method could
// do with it. A new session command also needs its branch at the end of run, where the last one,
// release, is reached without a test of its name.
const std::map<std::string, CommandInfo>& commandTable() {
  static const std::map<std::string, CommandInfo> table = [] {
    std::map<std::string, CommandInfo> made;
    const auto add = [&](Needs needs, Area area, std::initializer_list<const char*> names) {
      // A name listed twice would take the later entry, so each name belongs in one list only.
      for (const char* name : names) made[name] = {needs, area};
    };
    add(Needs::nothing, Area::session, {"activate", "set", "disconnect", "release", "waitindexed", "heap"});
    add(Needs::server, Area::server,
        {"pid", "backendpid", "create", "connect", "append", "migrate", "remove", "synchronized", "cleanupperiod",
         "reinitpools", "resetnotifications", "lasterror", "compact"});
    add(Needs::connection, Area::connection,
        {"configuration", "setconfiguration", "syncui", "soft", "profiletype", "cookie", "mailbox", "mailboxname",
         "providerid", "storeofprovider", "limits", "sending", "sourcekey", "perfcount", "rebuildindex"});
    add(Needs::connection, Area::store, {"stores", "createstore", "openstore", "deletestore"});
    add(Needs::connection, Area::names, {"namestoids", "idstonames", "allnames"});
    add(Needs::store, Area::store,
        {"openroot", "openfolder", "readstore", "storehierarchy", "undelete", "calendar", "firstcall", "syncinfo"});
    add(Needs::store, Area::search, {"searchfolder"});
    add(Needs::store, Area::message, {"openmessage"});
    add(Needs::folder, Area::folder,
        {"createfolder", "createsearchfolder", "createlocalfolder", "readfolder", "setfolderprop", "copyfolder",
         "movefolder", "deletefolder", "emptyfolder", "deletemessages", "copymessages", "movemessages", "copymessage",
         "setreadflags", "getstatus", "setstatus"});
    add(Needs::folder, Area::search, {"setsearchcriteria", "getsearchcriteria", "waitsearch"});
    add(Needs::folder, Area::message, {"createmessage"});
    add(Needs::folder, Area::table, {"table", "opentable"});
    add(Needs::message, Area::message,
        {"setprop", "readprop", "deleteprops", "addrecipient", "removerecipient", "recipients", "addattachment",
         "attachments", "readattach", "readattachdata", "deleteattachment", "deleteattachments", "addembedded",
         "openembedded", "closeembedded", "savemessage", "submitflags", "deletemessage", "readmessage"});
    add(Needs::message, Area::body, {"sethtml", "setrtf", "readbody"});
    add(Needs::nothing, Area::objects, {"identity", "proplist", "changedprops", "clearchanged"});
    add(Needs::store, Area::objects,
        {"openentry", "setentryid", "sidobject", "presearch", "storeflag", "visibleprops", "globalobjectid",
         "postpone"});
    add(Needs::message, Area::objects, {"setstreamprop", "setrecipient", "consolidatebodies", "scheduleindexing"});
    add(Needs::table, Area::objects, {"tableowner", "querycolumns", "querysort"});
    add(Needs::table, Area::table,
        {"rows", "seek", "seekapprox", "position", "count", "bookmark", "freebookmark", "findrow", "restrict", "sort",
         "columns", "collapse", "expand", "collapsestate", "setcollapsestate", "notifications", "waitnotification",
         "closetable"});
    return made;
  }();
  return table;
}

// What the session lacks for a command that needs it, and the commands that make it.
const char* missingText(Needs needs) {
  // Names only the missing object itself, not those before it in the chain; the user is led there
  // step by step.
  switch (needs) {
    case Needs::server: return "no AppServer: activate first";
    case Needs::connection: return "not connected: connect or create first";
    case Needs::store: return "no store: createstore or openstore first";
    case Needs::folder: return "no folder: openroot, openfolder or createfolder first";
    case Needs::message: return "no message: createmessage or openmessage first";
    case Needs::table: return "no table: opentable first";
    case Needs::nothing: break;
  }
  return "";
}

}  // namespace

// Allocating the configuration can fail. The session still comes up then, and setField and
// openConnection answer E_OUTOFMEMORY. The service number is 1 until set service changes it.
StoreProviderSession::StoreProviderSession(unsigned clientProcessId)
    : clientProcessId_(clientProcessId), configuration_(allocServerConfiguration()) {
  if (_ServerConfiguration* record = configuration_.record()) record->serviceNumber = 1;
}

StoreProviderSession::~StoreProviderSession() { releaseAll(); }

// The names come out in alphabetical order, because the table is a sorted map.
std::vector<std::string> StoreProviderSession::commandNames() {
  std::vector<std::string> names;
  for (const auto& entry : commandTable()) names.push_back(entry.first);
  return names;
}

// Joins the words after the command into one text, so a name may hold blanks: createstore John
// Smith gives John Smith. Blanks after the first word shrink to one, while those further on stay
// as typed.
std::string StoreProviderSession::Command::argument() const {
  if (words.size() < 2) return std::string();
  return words.size() > 2 ? words[1] + " " + rest : words[1];
}

// The search watch belongs to the folder, so it ends with it; otherwise a later folder could be
// taken for searched on the old one's notification.
void StoreProviderSession::resetFolder() noexcept {
  searchWatch_.reset();
  folder_.reset();
}

// Changes and holders go along with the message, so that the next message starts with none.
void StoreProviderSession::resetMessage() noexcept {
  message_.reset();
  changes_.clear();
  holders_.clear();
}

// Keeps each change once, in the order of its first appearance.
void StoreProviderSession::noteChange(const std::string& what) {
  if (std::find(changes_.begin(), changes_.end(), what) == changes_.end()) changes_.push_back(what);
}

// Releases from the most dependent object down to the server, the reverse of the order in which
// they were opened. Resetting an empty pointer does nothing, so it may be called in any state and
// more than once. The configuration is left alone.
void StoreProviderSession::releaseAll() noexcept {
  tableLog_.reset();
  table_.reset();
  resetMessage();
  resetFolder();
  store_.reset();
  connection_.reset();
  server_.reset();
}

// Gives a refusal the same shape as an executed command, with the reason first and the result line
// last. It is static because the server also uses it for lines that never reach a session.
StoreProviderSession::Answer StoreProviderSession::refuse(const std::string& text) {
  return Answer{{text, resultLine(E_INVALIDARG)}, {}};
}

StoreProviderSession::Answer StoreProviderSession::execute(const std::string& line, const std::string* value,
                                                           bool rawAnswer) {
  Answer answer;
  Lines& out = answer.lines;
  const std::string trimmed = boost::algorithm::trim_copy(line);
  // Only borrowed from the caller for this call, hence set back to null before the return.
  value_ = value;
  rawAnswer_ = rawAnswer;
  data_.clear();
  Command command;
  // Runs of blanks count as one separator. An empty line still gives one empty word, which the
  // test below catches.
  boost::algorithm::split(
      command.words, trimmed, [](char c) { return c == ' ' || c == '\t'; }, boost::algorithm::token_compress_on);
  // Stands as the result of an empty command, which never gets to run.
  HRESULT hr = E_INVALIDARG;
  try {
    if (command.words.empty() || command.words[0].empty()) {
      out.push_back("empty command");
    } else {
      // The value of "set NAME VALUE" is the rest of the line, blanks included.
      if (command.words.size() > 2) {
        // The search starts behind the command word. In set t x it finds the t at position 4; from
        // the start it would hit the t of set, and the rest would be wrong.
        const std::size_t name = trimmed.find(command.words[1], command.words[0].size());
        command.rest = boost::algorithm::trim_copy(trimmed.substr(name + command.words[1].size()));
      }
      // Holds nothing when the quotes do not match up. That is no error yet, as only some commands
      // care; run decides.
      command.quoted = commandText::splitWords(trimmed);
      const std::size_t printed = out.size();
      hr = run(command, out);
      // The session's own refusals say why; a failure of the backend gets the error
      // reporter's text when it recorded one.
      if (FAILED(hr) && !((hr == E_INVALIDARG || hr == E_UNEXPECTED) && out.size() > printed))
        addReporterText(command.words[0], hr, out);
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    out.push_back(std::string("error: ") + error.what());
    hr = E_FAIL;
  }
  // The server sends the bytes right after this line, so it has to come before the result line.
  // Empty data is announced too, as data {0}; a failed command announces none.
  if (SUCCEEDED(hr) && rawAnswer_) {
    out.push_back("data {" + std::to_string(data_.size()) + "}");
    answer.data = std::move(data_);
  }
  // Also drops what a failed command had gathered, so that it cannot turn up in a later answer.
  data_.clear();
  value_ = nullptr;
  out.push_back(resultLine(hr));
  return answer;
}

HRESULT StoreProviderSession::run(const Command& command, Lines& out) {
  const std::string& name = command.words[0];
  const auto known = commandTable().find(name);
  if (known == commandTable().end()) {
    out.push_back("unknown command: " + name);
    return E_INVALIDARG;
  }
  const Needs needs = known->second.needs;
  // Testing one object is enough, because the chain is kept whole: store_ is reset before
  // connection_ is dropped or replaced, and folder_ before store_.
  const bool present = needs == Needs::nothing || (needs == Needs::server && server_) ||
                       (needs == Needs::connection && connection_) || (needs == Needs::store && store_) ||
                       (needs == Needs::folder && folder_) || (needs == Needs::message && message_) ||
                       (needs == Needs::table && table_);
  if (!present) {
    out.push_back(missingText(needs));
    // Together with the printed line this code tells execute that the session itself refused, so
    // no error reporter is asked.
    return E_UNEXPECTED;
  }
  static const std::set<std::string> takesValues{"setprop", "sethtml", "setrtf", "addattachment", "setstreamprop"};
  static const std::set<std::string> givesValues{"readbody", "readprop", "readattachdata"};
  // Refused rather than ignored, so that a client does not believe its bytes were used.
  if (value_ != nullptr && takesValues.count(name) == 0) {
    out.push_back(name + " takes no raw value (setprop, setstreamprop, sethtml, setrtf and addattachment do)");
    return E_INVALIDARG;
  }
  if (rawAnswer_ && givesValues.count(name) == 0) {
    out.push_back(name + " gives no raw value (readbody, readprop and readattachdata do)");
    return E_INVALIDARG;
  }
  static const std::set<std::string> needQuotes{"table",   "opentable",     "searchfolder",      "waitsearch",
                                                "findrow", "restrict",      "setsearchcriteria", "collapse",
                                                "expand",  "collapsestate", "setcollapsestate"};
  // Only commands that read quoted words insist on matching quotes. For the others a quote is
  // plain text, so set password may take one.
  if (needQuotes.count(name) != 0 && !command.quoted) {
    out.push_back("unclosed quote, or a quote inside a word");
    return E_INVALIDARG;
  }
  // Each area but the session's own returns from here; the few commands left are carried out
  // below.
  switch (known->second.area) {
    case Area::session: break;
    case Area::server: return runServerCommand(command, out);
    case Area::connection: return runConnectionCommand(command, out);
    case Area::store: return runStoreCommand(command, out);
    case Area::folder: return runFolderCommand(command, out);
    case Area::message: return runMessageCommand(command, out);
    case Area::body: return runBodyCommand(command, out);
    case Area::table: return runTableCommand(command, out);
    case Area::search: return runSearchCommand(command, out);
    case Area::names: return runNamesCommand(command, out);
    case Area::objects: return runObjectCommand(command, out);
  }
  const Words& words = command.words;
  if (name == "activate") {
    ComPtr<IAppServer> server;
    const HRESULT hr =
        CoCreateInstance(CLSID_AppServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IAppServer, server.putVoid());
    // A failed activation keeps the server held before, and a successful one leaves an open
    // connection in place.
    if (SUCCEEDED(hr)) {
      server_ = std::move(server);
      out.push_back("AppServer activated");
    }
    return hr;
  }
  if (name == "set") {
    // A value must follow the name, so set cannot make a field empty.
    if (words.size() < 3) {
      out.push_back("usage: set NAME VALUE");
      return E_INVALIDARG;
    }
    const HRESULT hr = setField(words[1], command.rest);
    // The line names the field and leaves out the value, which may be a password.
    if (hr == E_INVALIDARG) out.push_back("unknown field or bad value: " + words[1]);
    return hr;
  }
  if (name == "waitindexed") return waitForIndexing(words, out);
  if (name == "heap") {
    out.push_back((boost::format("heap %u bytes in use") % heapInUse()).str());
    return S_OK;
  }
  // Keeps the server and the configuration, so connect works again without activate or set.
  if (name == "disconnect") {
    tableLog_.reset();
    table_.reset();
    resetMessage();
    resetFolder();
    store_.reset();
    connection_.reset();
    out.push_back("disconnected");
    return S_OK;
  }
  // Only release gets this far. It gives up the server as well, so activate must come before the
  // next connect.
  releaseAll();
  out.push_back("released");
  return S_OK;
}

// Looks for the backend's own words on a failure. Each held object the command may have used is
// asked for its record of this code, and the first text not seen before becomes an error line.
// When nobody has one, the answer carries the result line alone.
void StoreProviderSession::addReporterText(const std::string& name, HRESULT hr, Lines& out) {
  const auto known = commandTable().find(name);
  if (known == commandTable().end()) return;
  // The object the command called first, then the connection, then the AppServer.
  std::vector<std::pair<const void*, std::function<HRESULT(_DbError**)>>> reporters;
  // An object the session does not hold is passed over, so the calls below need no check of their
  // own.
  const auto object = [&](IDbObject* held) {
    if (held != nullptr)
      reporters.emplace_back(held, [held, hr](_DbError** error) { return held->getLastError(hr, error); });
  };
  // Falls through from the command's own object towards the store: for a folder command the order
  // is folder, store, connection, server.
  switch (known->second.needs) {
    case Needs::table: object(table_.get()); [[fallthrough]];
    case Needs::message: object(message_.get()); [[fallthrough]];
    case Needs::folder: object(folder_.get()); [[fallthrough]];
    case Needs::store: object(store_.get()); [[fallthrough]];
    default: break;
  }
  if (IAppConnection* connection = connection_.get())
    reporters.emplace_back(connection,
                           [connection, hr](_DbError** error) { return connection->getLastError(hr, error); });
  if (IAppServer* server = server_.get())
    reporters.emplace_back(server, [server, hr](_DbError** error) { return server->getError(hr, error); });
  for (const auto& [source, ask] : reporters) {
    _DbError* error = nullptr;
    // No record at this reporter is no failure; the next one is asked.
    if (FAILED(ask(&error)) || error == nullptr) continue;
    std::string text = error->message == nullptr ? std::string() : utf::wideToUtf8(utf::utf16ToWide(error->message));
    // Line ends become blanks, because the client reads the answer line by line.
    boost::algorithm::replace_all(text, "\n", " ");
    if (error->sqlCode != 0 || error->engineCode != 0)
      text += (boost::format(" (sql %d, engine %d)") % error->sqlCode % error->engineCode).str();
    // The text has been copied by now, so the record can go before any of the exits below.
    freeDbError(error);
    // A record stays until one of the same code replaces it: one seen before is not
    // this failure's.
    std::string& seen = reportedTexts_[{source, hr}];
    if (text.empty() || text == seen) continue;
    seen = text;
    const std::string line = "error: " + text;
    // openConnection may have printed this very line already; it is not shown twice.
    if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
    return;
  }
}

HRESULT StoreProviderSession::setField(const std::string& name, const std::string& value) {
  _ServerConfiguration* record = configuration_.record();
  if (record == nullptr) return E_OUTOFMEMORY;
  // The new text is made before the old one is freed, so running out of memory leaves the field
  // with its former value.
  const auto setText = [&](BSTR& field) {
    BSTR text = makeText(value);
    if (text == nullptr) return E_OUTOFMEMORY;
    SysFreeString(field);
    field = text;
    return S_OK;
  };
  if (name == "profile") return setText(record->profileName);
  if (name == "mailprofile") return setText(record->clientProfileName);
  if (name == "host") return setText(record->serverHost);
  if (name == "user") return setText(record->userName);
  if (name == "password") return setText(record->password);
  if (name == "settingtext") return setText(record->settingText);
  // Stays null for a name that is no number field, which the check below turns into a refusal.
  LONG* const field = name == "keeppassword" ? &record->keepsPassword
                      : name == "port"       ? &record->port
                      : name == "secure"     ? &record->secure
                      : name == "setting1"   ? &record->setting1
                      : name == "setting2"   ? &record->setting2
                      : name == "setting3"   ? &record->setting3
                      : name == "type"       ? &record->profileType
                      : name == "service"    ? &record->serviceNumber
                                             : nullptr;
  LONG number = 0;
  // The number is parsed into a local first, so set port 80x is refused and the old port stays.
  if (field == nullptr || !parseLong(value, number)) return E_INVALIDARG;
  *field = number;
  return S_OK;
}

// Checks the settings, asks the server for a connection and makes it the session's own. append
// wins over create when both are given, and the same order picks the word used in the messages.
HRESULT StoreProviderSession::openConnection(bool create, bool hard, Lines& out, bool append) {
  const _ServerConfiguration* record = configuration_.record();
  if (record == nullptr) return E_OUTOFMEMORY;
  // The settings a connection cannot be made without.
  const char* const command = append ? "append" : create ? "create" : "connect";
  if (record->profileName == nullptr || record->profileName[0] == 0) {
    out.push_back(std::string("the profile is not set: set profile NAME before ") + command);
    return E_INVALIDARG;
  }
  // A nonzero keepsPassword lifts the need for a user name, as the text of the refusal says.
  if (record->keepsPassword == 0 && (record->userName == nullptr || record->userName[0] == 0)) {
    out.push_back(std::string("the user is not set: set user NAME (or set keeppassword 1) before ") + command);
    return E_INVALIDARG;
  }
  ComPtr<IAppConnection> connection;
  const _ConnectionType kind = hard ? connectionHard : connectionSoft;
  const HRESULT hr = append   ? server_->append(configuration_.record(), kind, connection.put())
                     : create ? server_->create(configuration_.record(), kind, kExistingCacheAllowed, connection.put())
                              : server_->connect(configuration_.record(), kind, 0, connection.put());
  // Whatever the session held before, its old connection included, is still in place on this path.
  if (FAILED(hr)) {
    _DbError* error = nullptr;
    if (SUCCEEDED(server_->getError(hr, &error)) && error != nullptr) {
      if (error->message != nullptr && error->message[0] != 0)
        out.push_back("error: " +
                      boost::algorithm::replace_all_copy(utf::wideToUtf8(utf::utf16ToWide(error->message)), "\n", " "));
      freeDbError(error);
    }
    return hr;
  }
  // Everything under the old connection goes before the pointer is replaced, with the dependent
  // objects first.
  tableLog_.reset();
  table_.reset();
  resetMessage();
  resetFolder();
  store_.reset();
  connection_ = std::move(connection);
  const std::string profile = utf::wideToUtf8(utf::utf16ToWide(record->profileName));
  out.push_back((append ? "appended " : create ? "created " : "connected ") + profile);
  return hr;
}

// Runs the commands on stores as a whole and the two that open a folder. Each branch returns by
// itself; only openroot and openfolder reach the common end.
HRESULT StoreProviderSession::runStoreCommand(const Command& command, Lines& out) {
  const std::string& name = command.words[0];
  const std::string argument = command.argument();
  const auto parseId = [&](const std::string& text, GUID& id) {
    // The Guid constructor throws on a malformed text. Caught here, it becomes a refusal with
    // E_INVALIDARG; left to execute, it would end as E_FAIL.
    try {
      id = Guid(text);
      return true;
    } catch (const std::exception&) {
      out.push_back("not an id: " + text);
      return false;
    }
  };
  if (name == "stores") {
    ULONG count = 0;
    GUID* ids = nullptr;
    const HRESULT hr = connection_->getStores(0, &count, &ids);
    if (hr == E_NOTIMPL) out.push_back("stores: not available");
    if (FAILED(hr)) return hr;
    out.push_back((boost::format("stores %u") % count).str());
    for (ULONG i = 0; i < count; ++i) out.push_back("store " + guidText(ids[i]));
    // The array of ids comes as task memory, and the caller has to free it.
    CoTaskMemFree(ids);
    return hr;
  }
  if (name == "deletestore") {
    GUID id{};
    if (!parseId(argument, id)) return E_INVALIDARG;
    // Deleting the current store first lets go of everything opened in it. They stay released even
    // if the deletion then fails.
    if (store_ && id == storeId_) {
      tableLog_.reset();
      table_.reset();
      resetMessage();
      resetFolder();
      store_.reset();
    }
    const HRESULT hr = connection_->deleteStore(id);
    if (SUCCEEDED(hr)) out.push_back("store " + guidText(id) + " deleted");
    return hr;
  }
  if (name == "createstore" || name == "openstore") {
    ComPtr<IDbMsgStore> store;
    GUID id = Guid::create();
    HRESULT hr = S_OK;
    if (name == "createstore") {
      if (argument.empty()) {
        out.push_back("usage: createstore OWNER");
        return E_INVALIDARG;
      }
      GUID root = Guid::create();
      const std::wstring owner = utf::utf8ToWide(argument);
      // The id and the root are passed by address and printed only after the call, so the line
      // shows the values the call left there.
      hr = connection_->createStore(&id, &root, _StoreTypes{}, owner.c_str(), 0, store.put());
      if (SUCCEEDED(hr)) out.push_back("store " + guidText(id) + " root " + guidText(root));
    } else {
      if (argument.empty()) {
        // Without an id: the connection's first store.
        ULONG count = 0;
        GUID* ids = nullptr;
        hr = connection_->getStores(0, &count, &ids);
        if (FAILED(hr)) return hr;
        // The first id is read only when there is one, and the array is freed before the empty
        // case returns.
        if (count > 0) id = ids[0];
        CoTaskMemFree(ids);
        if (count == 0) {
          out.push_back("no store");
          return MAPI_E_NOT_FOUND;
        }
      } else if (!parseId(argument, id)) {
        return E_INVALIDARG;
      }
      hr = connection_->openStore(id, MAPI_MODIFY, store.put());
      if (SUCCEEDED(hr)) out.push_back("store " + guidText(id) + " opened");
    }
    if (FAILED(hr)) return hr;
    // The new store is open at this point, so the old one and its folder, message and table can
    // go. A created store becomes the current one just like an opened one.
    tableLog_.reset();
    table_.reset();
    resetMessage();
    resetFolder();
    store_ = std::move(store);
    // Kept beside the pointer because deletestore compares it, and openfolder, calendar and
    // firstcall ask the connection by id.
    storeId_ = id;
    return hr;
  }
  if (name == "readstore") return printProps(*store_, out);
  if (name == "storehierarchy") {
    // From the root folder (else from the store's IPM subtree), the names only or every tag.
    const auto has = [&](const char* word) {
      // The search begins after the command's own name, and the words may come in any order.
      return std::find(command.words.begin() + 1, command.words.end(), word) != command.words.end();
    };
    // The words add up to one bit mask: root and namesonly together give 0x3.
    const ULONG flags = (has("root") ? 0x1 : 0) | (has("namesonly") ? 0x2 : 0) | (has("alltags") ? 0x4 : 0);
    SRowSet* rows = nullptr;
    const HRESULT hr = store_->getCompleteHierarchy(flags, &rows);
    // The hint is given only when root was not asked for, since it would otherwise advise what was
    // just tried.
    if (hr == MAPI_E_NOT_FOUND && (flags & 0x1) == 0)
      out.push_back(
          "the store has no IPM subtree (createstore makes only the root folder): "
          "storehierarchy root lists the folders below the root");
    if (FAILED(hr)) return hr;
    // From here the rows are freed on each way out, also when making a line of text throws.
    RowSetHolder held(MapiAlloc::taskMemoryFunctions().freeBuffer, rows);
    const ULONG count = rows == nullptr ? 0 : rows->cRows;
    out.push_back((boost::format("rows %u") % count).str());
    for (ULONG i = 0; i < count; ++i) out.push_back(propText::rowText(i + 1, rows->aRow[i]));
    return hr;
  }
  if (name == "undelete") {
    GUID id{};
    if (!parseId(argument, id)) return E_INVALIDARG;
    const HRESULT hr = store_->undeleteObject(id);
    // Compared with S_OK itself, because a no can come as S_FALSE, which also counts as success.
    if (hr == E_ACCESSDENIED && connection_->isSoftConnection() == S_OK)
      out.push_back("undelete is refused on a client (soft) connection: disconnect, then connect hard");
    // Success has two meanings here: S_OK says the object came back, another success code that
    // nothing was there to restore.
    if (SUCCEEDED(hr)) out.push_back(hr == S_OK ? "undeleted " + guidText(id) : "nothing to undelete");
    return hr;
  }
  if (name == "syncinfo") {
    std::vector<const char*> sids;
    // These pointers lead into the command's words, which stay unchanged until the call is done.
    for (std::size_t i = 1; i < command.words.size(); ++i) sids.push_back(command.words[i].c_str());
    if (sids.empty()) {
      out.push_back("usage: syncinfo SID...");
      return E_INVALIDARG;
    }
    ULONG returned = 0;
    _SyncInfo* infos = nullptr;
    const HRESULT hr = store_->getSyncInfo(static_cast<ULONG>(sids.size()), sids.data(), &returned, &infos);
    if (FAILED(hr)) return hr;
    // Entry i is printed beside SID i, so the loop stops at the shorter of the two lists even if
    // more entries were reported.
    for (ULONG i = 0; i < returned && i < sids.size(); ++i)
      out.push_back((boost::format("sync %s %s versions %u %u %u%s") % sids[i] % guidText(infos[i].id) %
                     infos[i].flagsVersion % infos[i].headerVersion % infos[i].messageVersion %
                     (infos[i].softDeleted != 0 ? " softdeleted" : ""))
                        .str());
    CoTaskMemFree(infos);
    return hr;
  }
  if (name == "calendar") {
    GUID id{};
    const HRESULT hr = connection_->getCalendarFolderId(storeId_, &id);
    if (hr == MAPI_E_NOT_FOUND) out.push_back("the current store has no calendar folder");
    if (SUCCEEDED(hr)) out.push_back("calendar " + guidText(id));
    return hr;
  }
  if (name == "firstcall") {
    // Only the exact word reset resets the mark; with another argument or none the command just
    // asks.
    const bool reset = argument == "reset";
    const HRESULT hr = reset ? connection_->resetFirstCall(storeId_) : connection_->isFirstCall(storeId_);
    if (SUCCEEDED(hr)) out.push_back(reset ? "first call reset" : hr == S_OK ? "first call" : "not the first call");
    return hr;
  }
  ComPtr<IDbFolder> folder;
  HRESULT hr = S_OK;
  if (name == "openroot") {
    hr = store_->openRootFolder(MAPI_MODIFY, folder.put());
    if (SUCCEEDED(hr)) out.push_back("root folder opened");
  } else {
    GUID id{};
    if (!parseId(argument, id)) return E_INVALIDARG;
    // Opened through the connection, which needs the store's id as well, while the root folder
    // comes from the store itself.
    hr = connection_->openFolder(id, storeId_, MAPI_MODIFY, folder.put());
    if (SUCCEEDED(hr)) out.push_back("folder " + guidText(id) + " opened");
  }
  if (FAILED(hr)) return hr;
  // The old folder and its search watch go only now that the new one is open. An open message or
  // table stays, as neither is reset here.
  resetFolder();
  folder_ = std::move(folder);
  return hr;
}
