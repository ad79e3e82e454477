/*
 * Turns one line of text into calls on COM objects and gives back the printed lines with the
 * result line last. execute() splits the line, run() picks the handler, and the handlers print
 * into one shared vector and return an HRESULT. The session's objects form a chain: the server
 * gives the connection, the connection a store, the store its folders. A command needs the links
 * before its own, and a new connection or store drops what was opened below the old one. New
 * objects stay in a local pointer until the call has succeeded, so a failed call leaves the
 * current ones in place.
 */
#include "dbserver/server/StoreProviderSession.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <charconv>
#include <set>

#include "common/Guid.h"
#include "common/HResultNames.h"
#include "dbserver/server/StoreProviderCommandText.h"
#include "dbserver/server/StoreProviderSearchWatch.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/text/Utf.h"

namespace {

std::string resultLine(HRESULT hr) {
  // "0x80004001 E_NOTIMPL"
  const std::string name = hresultToString(hr);
  // SUCCEEDED() also holds for S_FALSE, so that code is printed without FAILED.
  return (SUCCEEDED(hr) ? "= " : "= FAILED ") + name;
}

// The length is passed in UTF-16 units, so a character outside the basic plane counts as two. The
// caller owns the BSTR; it is null when the allocation fails.
BSTR makeText(const std::string& value) {
  const std::u16string text = utf::wideToUtf16(utf::utf8ToWide(value));
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// The whole text must be a decimal number in LONG's range: "-5" is taken, while "12x" stops before
// the end and fails, as do an empty text, a leading "+" and an overflow.
bool parseLong(const std::string& text, LONG& out) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && at == end;
}

std::string guidText(const GUID& id) { return Guid(id).toString(); }

}  // namespace

StoreProviderSession::StoreProviderSession(unsigned clientProcessId)
    : clientProcessId_(clientProcessId), configuration_(allocServerConfiguration()) {
  // A null record is passed over here and reported later, when setField() returns E_OUTOFMEMORY
  // for it.
  if (_ServerConfiguration* record = configuration_.record()) record->serviceNumber = 1;
}

StoreProviderSession::~StoreProviderSession() { releaseAll(); }

// The watch belongs to the current folder, so the two are dropped together, the watch first.
void StoreProviderSession::resetFolder() noexcept {
  searchWatch_.reset();
  folder_.reset();
}

// Goes from the innermost object outwards, so each is released while the one it was opened through
// is still held.
void StoreProviderSession::releaseAll() noexcept {
  message_.reset();
  resetFolder();
  store_.reset();
  connection_.reset();
  server_.reset();
}

std::vector<std::string> StoreProviderSession::execute(const std::string& line) {
  std::vector<std::string> out;
  const std::string trimmed = boost::algorithm::trim_copy(line);
  std::vector<std::string> words;
  boost::algorithm::split(
      words, trimmed, [](char c) { return c == ' ' || c == '\t'; }, boost::algorithm::token_compress_on);
  // This value stands when no command runs, so an empty line ends with E_INVALIDARG.
  HRESULT hr = E_INVALIDARG;
  try {
    if (words.empty() || words[0].empty()) {
      out.push_back("empty command");
    } else {
      std::string rest;
      // The value of "set NAME VALUE" is the rest of the line, blanks included.
      if (words.size() > 2) {
        // The search starts behind the command word, so a name equal to the command or a part of
        // it is found in its own place. For "set user Ann  Lee" it finds "user" at 4, and the text
        // from 8 on, trimmed, is "Ann  Lee" with both inner blanks kept.
        const std::size_t name = trimmed.find(words[1], words[0].size());
        rest = boost::algorithm::trim_copy(trimmed.substr(name + words[1].size()));
      }
      hr = run(words, rest, commandText::splitWords(trimmed), out);
    }
  } catch (const std::bad_alloc&) {
    // This handler has to come first: std::bad_alloc is a std::exception too and would otherwise
    // end as E_FAIL.
    hr = E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    out.push_back(std::string("error: ") + error.what());
    hr = E_FAIL;
  }
  // Added after failures and exceptions as well, so a reader can take this line as the end of the
  // answer.
  out.push_back(resultLine(hr));
  return out;
}

HRESULT StoreProviderSession::run(const std::vector<std::string>& words, const std::string& rest,
                                  const std::optional<std::vector<std::string>>& quoted,
                                  std::vector<std::string>& out) {
  const std::string& command = words[0];
  if (command == "activate") {
    ComPtr<IAppServer> server;
    const HRESULT hr =
        CoCreateInstance(CLSID_AppServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IAppServer, server.putVoid());
    if (SUCCEEDED(hr)) {
      server_ = std::move(server);
      out.push_back("AppServer activated");
    }
    return hr;
  }
  if (command == "set") {
    if (words.size() < 3) {
      out.push_back("usage: set NAME VALUE");
      return E_INVALIDARG;
    }
    const HRESULT hr = setField(words[1], rest);
    if (hr == E_INVALIDARG) out.push_back("unknown field or bad value: " + words[1]);
    return hr;
  }
  // Handled before the server check, since it uses no object of the session.
  if (command == "waitindexed") return waitForIndexing(words, out);
  if (command == "disconnect") {
    message_.reset();
    resetFolder();
    store_.reset();
    connection_.reset();
    out.push_back("disconnected");
    return S_OK;
  }
  if (command == "release") {
    releaseAll();
    out.push_back("released");
    return S_OK;
  }
  // Past this block server_ is set, and the code below uses it without another check.
  if (!server_) {
    if (command == "pid" || command == "backendpid" || command == "create" || command == "connect" ||
        command == "stores" || command == "cleanupperiod") {
      out.push_back("no AppServer: activate first");
      return E_UNEXPECTED;
    }
    out.push_back("unknown command: " + command);
    return E_INVALIDARG;
  }
  if (command == "pid") {
    if (clientProcessId_ == 0) {
      out.push_back("the client's process is unknown");
      return E_FAIL;
    }
    const HRESULT hr = server_->setClientProcessId(clientProcessId_, 0, TRUE);
    if (SUCCEEDED(hr)) out.push_back((boost::format("client %u registered") % clientProcessId_).str());
    return hr;
  }
  if (command == "backendpid") {
    ULONG id = 0;
    const HRESULT hr = server_->getProcessId(&id);
    if (SUCCEEDED(hr)) out.push_back((boost::format("backend %u") % id).str());
    return hr;
  }
  if (command == "cleanupperiod") {
    LONG milliseconds = 0;
    // A negative number is refused before the cast, which would turn -1 into 4294967295.
    if (words.size() != 2 || !parseLong(words[1], milliseconds) || milliseconds < 0) {
      out.push_back("usage: cleanupperiod MS");
      return E_INVALIDARG;
    }
    return server_->setCleanupPeriod(static_cast<ULONG>(milliseconds));
  }
  if (command == "create" || command == "connect")
    return openConnection(command == "create", words.size() > 1 && words[1] == "hard", out);
  // From these handlers S_FALSE means "not my command" and lets the next one try. Any other
  // result, a failure included, ends the dispatch.
  if (const HRESULT hr = runStoreCommand(words, rest, out); hr != S_FALSE) return hr;
  if (const HRESULT hr = runMessageCommand(words, rest, out); hr != S_FALSE) return hr;
  if (const HRESULT hr = runBodyCommand(words, rest, out); hr != S_FALSE) return hr;
  if (command == "table" || command == "searchfolder" || command == "waitsearch") {
    // Quotes matter to these commands alone, so an unclosed quote in the value of "set" is no
    // error.
    if (!quoted) {
      out.push_back("unclosed quote, or a quote inside a word");
      return E_INVALIDARG;
    }
    if (command == "table") return runTableCommand(*quoted, out);
    return runSearchCommand(*quoted, out);
  }
  if (command == "stores") {
    if (!connection_) {
      out.push_back("not connected");
      return E_UNEXPECTED;
    }
    ULONG count = 0;
    GUID* ids = nullptr;
    const HRESULT hr = connection_->getStores(0, &count, &ids);
    if (hr == E_NOTIMPL) out.push_back("stores: not available");
    if (FAILED(hr)) return hr;
    out.push_back((boost::format("stores %u") % count).str());
    for (ULONG i = 0; i < count; ++i) out.push_back("store " + guidText(ids[i]));
    // The id array is the caller's to free, after the loop has printed from it.
    CoTaskMemFree(ids);
    return hr;
  }
  out.push_back("unknown command: " + command);
  return E_INVALIDARG;
}

HRESULT StoreProviderSession::setField(const std::string& name, const std::string& value) {
  _ServerConfiguration* record = configuration_.record();
  if (record == nullptr) return E_OUTOFMEMORY;
  const auto setText = [&](BSTR& field) {
    // The new text is made before the old one is freed, so running out of memory leaves the field
    // as it was.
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
  // The remaining names are numbers. An unknown name leaves the pointer null and gives the same
  // E_INVALIDARG as a bad number.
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
  if (field == nullptr || !parseLong(value, number)) return E_INVALIDARG;
  *field = number;
  return S_OK;
}

HRESULT StoreProviderSession::openConnection(bool create, bool hard, std::vector<std::string>& out) {
  ComPtr<IAppConnection> connection;
  const _ConnectionType kind = hard ? connectionHard : connectionSoft;
  const HRESULT hr = create ? server_->create(configuration_.record(), kind, kExistingCacheAllowed, connection.put())
                            : server_->connect(configuration_.record(), kind, 0, connection.put());
  if (FAILED(hr)) return hr;
  // What was opened through the old connection goes before the connection itself is replaced.
  message_.reset();
  resetFolder();
  store_.reset();
  connection_ = std::move(connection);
  const _ServerConfiguration* record = configuration_.record();
  const std::string profile =
      record->profileName == nullptr ? std::string() : utf::wideToUtf8(utf::utf16ToWide(record->profileName));
  out.push_back((create ? "created " : "connected ") + profile);
  return hr;
}

HRESULT StoreProviderSession::runStoreCommand(const std::vector<std::string>& words, const std::string& rest,
                                              std::vector<std::string>& out) {
  static const std::set<std::string> commands{"createstore", "openstore", "openroot", "createfolder", "openfolder"};
  const std::string& command = words[0];
  // The name is checked before the connection, so a command of another handler is passed on and
  // not answered with "not connected".
  if (commands.count(command) == 0) return S_FALSE;
  if (!connection_) {
    out.push_back("not connected");
    return E_UNEXPECTED;
  }
  // The argument: the rest of the line after the command.
  std::string argument = words.size() > 1 ? words[1] : std::string();
  // Joins the words again with one blank after the first: "createfolder My   Old  Box" gives "My
  // Old  Box", as only the blanks inside rest are kept.
  if (words.size() > 2) argument += " " + rest;
  // Turns the exception for a malformed id into a printed line and false, so the caller can end
  // with E_INVALIDARG and not E_FAIL.
  const auto parseId = [&](GUID& id) {
    try {
      id = Guid(argument);
      return true;
    } catch (const std::exception&) {
      out.push_back("not an id: " + argument);
      return false;
    }
  };
  if (command == "createstore" || command == "openstore") {
    ComPtr<IDbMsgStore> store;
    GUID id = Guid::create();
    HRESULT hr = S_OK;
    if (command == "createstore") {
      if (argument.empty()) {
        out.push_back("usage: createstore OWNER");
        return E_INVALIDARG;
      }
      GUID root = Guid::create();
      const std::wstring owner = utf::utf8ToWide(argument);
      hr = connection_->createStore(&id, &root, _StoreTypes{}, owner.c_str(), 0, store.put());
      if (SUCCEEDED(hr)) out.push_back("store " + guidText(id) + " root " + guidText(root));
    } else {
      if (argument.empty()) {
        // Without an id: the connection's first store.
        ULONG count = 0;
        GUID* ids = nullptr;
        hr = connection_->getStores(0, &count, &ids);
        if (FAILED(hr)) return hr;
        // The first id is copied out before the array is freed, and the array is freed before the
        // empty case returns.
        if (count > 0) id = ids[0];
        CoTaskMemFree(ids);
        if (count == 0) {
          out.push_back("no store");
          return MAPI_E_NOT_FOUND;
        }
      } else if (!parseId(id)) {
        return E_INVALIDARG;
      }
      hr = connection_->openStore(id, MAPI_MODIFY, store.put());
      if (SUCCEEDED(hr)) out.push_back("store " + guidText(id) + " opened");
    }
    if (FAILED(hr)) return hr;
    message_.reset();
    resetFolder();
    store_ = std::move(store);
    // Kept with the store because openfolder has to pass the store's id along with the folder's.
    storeId_ = id;
    return hr;
  }
  if (!store_) {
    out.push_back("no store: createstore or openstore first");
    return E_UNEXPECTED;
  }
  ComPtr<IDbFolder> folder;
  HRESULT hr = S_OK;
  if (command == "openroot") {
    hr = store_->openRootFolder(MAPI_MODIFY, folder.put());
    if (SUCCEEDED(hr)) out.push_back("root folder opened");
  } else if (command == "openfolder") {
    GUID id{};
    if (!parseId(id)) return E_INVALIDARG;
    hr = connection_->openFolder(id, storeId_, MAPI_MODIFY, folder.put());
    if (SUCCEEDED(hr)) out.push_back("folder " + guidText(id) + " opened");
  } else {
    if (!folder_) {
      out.push_back("no folder: openroot or openfolder first");
      return E_UNEXPECTED;
    }
    if (argument.empty()) {
      out.push_back("usage: createfolder NAME");
      return E_INVALIDARG;
    }
    GUID id = Guid::create();
    std::wstring name = utf::utf8ToWide(argument);
    // The new folder is made below the current one and then takes its place, so "createfolder A"
    // followed by "createfolder B" puts B inside A.
    hr = folder_->createFolder(&id, name.data(), 1, 0, folder.put());
    // An existing folder is opened: its own id is printed, not the one proposed.
    if (SUCCEEDED(hr) && FAILED(folder->getId(&id))) id = GUID{};
    if (SUCCEEDED(hr)) out.push_back("folder " + guidText(id) + " " + argument);
  }
  if (FAILED(hr)) return hr;
  // Also drops the watch of the old folder, which a plain assignment would leave behind. The
  // current message stays open.
  resetFolder();
  folder_ = std::move(folder);
  return hr;
}
