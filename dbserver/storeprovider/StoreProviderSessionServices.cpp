// The AppServer's and the connection's small services in the store provider stand-in's
// sessions: client registration, the profile's cache removed, the cleanup period, pools
// and notification switch, recorded errors; the connection's configuration, cookies,
// mailboxes, providers, store limits, message sending registrations, source keys and
// counters, as the store provider calls them.

#include <boost/format.hpp>
#include <charconv>

#include "common/DbError.h"
#include "common/Guid.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "dbserver/storeprovider/StoreProviderSession.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

// limitStores' kinds.
constexpr LONG kDropAllLimits = 0;
constexpr LONG kLimitStore = 1;
constexpr LONG kRemoveLimit = 2;

// Reads the whole text as one number, decimal or hex after 0x, and fails on empty text, trailing
// characters or a value outside the range of Number. from_chars takes no 0x itself, so it is
// skipped here: "0x1F" is read as "1F" in base 16 and gives 31. A bare "0x" is too short to count
// as hex, so it is read as decimal, stops at the x and fails.
template <class Number>
bool readNumber(const std::string& text, Number& out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, out, hex ? 16 : 10);
  return begin != end && error == std::errc() && at == end;
}

// A null BSTR gives an empty string, so fields that are not set print as blanks. The result is a
// copy, and the caller still has to free a BSTR it owns.
std::string text(const BSTR value) {
  return value == nullptr ? std::string() : utf::wideToUtf8(utf::utf16ToWide(value));
}

std::string errorText(const _DbError& error) {
  return (boost::format("error 0x%08X sql %d engine %d: %s") % static_cast<unsigned>(error.hr) % error.sqlCode %
          error.engineCode % text(error.message))
      .str();
}

}  // namespace

// Picks the command by its first word, which the caller must supply, since words[0] is read
// unchecked. Whatever matches no branch is handled as lasterror at the end, so a new command needs
// its own branch above that.
HRESULT StoreProviderSession::runServerCommand(const Command& command, Lines& out) {
  const Words& words = command.words;
  const std::string& name = words[0];
  if (name == "pid") {
    // Zero stands for a process id that was never learned, and it must not be registered with the
    // server.
    if (clientProcessId_ == 0) {
      out.push_back("the client's process is unknown");
      return E_FAIL;
    }
    const HRESULT hr = server_->setClientProcessId(clientProcessId_, 0, TRUE);
    if (SUCCEEDED(hr)) out.push_back((boost::format("client %u registered") % clientProcessId_).str());
    return hr;
  }
  if (name == "backendpid") {
    ULONG id = 0;
    const HRESULT hr = server_->getProcessId(&id);
    if (SUCCEEDED(hr)) out.push_back((boost::format("backend %u") % id).str());
    return hr;
  }
  // The three names share one opening routine: create sets only the first flag, append only the
  // last, and connect neither. The word hard counts only directly after the name.
  if (name == "create" || name == "connect" || name == "append")
    return openConnection(name == "create", words.size() > 1 && words[1] == "hard", out, name == "append");
  // With two arguments lasterror is an object command. This test must come before the end of the
  // method, where three words would be refused as a usage error.
  if (name == "lasterror" && words.size() == 3) return runObjectCommand(command, out);
  if (name == "migrate") {
    // The store provider asks for it after VESK_E_REQUIRED_MIGRATION; no client is
    // restarted from the session.
    const HRESULT hr = server_->migrate(configuration_.record(), nullptr, 0, nullptr);
    if (hr == MAPI_E_NOT_FOUND) out.push_back("the profile has no cache of an older version to migrate");
    if (SUCCEEDED(hr)) out.push_back("migration started");
    return hr;
  }
  const _ServerConfiguration* record = configuration_.record();
  if (name == "remove" || name == "synchronized") {
    // Both commands address the cache by profile name and service number, so a missing record, a
    // null name and an empty name are all refused before the server is called.
    if (record == nullptr || record->profileName == nullptr || record->profileName[0] == 0) {
      out.push_back("the profile is not set: set profile NAME before " + name);
      return E_INVALIDARG;
    }
    const std::wstring profile = utf::utf16ToWide(record->profileName);
    const auto service = static_cast<ULONG>(record->serviceNumber);
    if (name == "remove") {
      const HRESULT hr = server_->remove(profile.c_str(), service, FALSE);
      if (SUCCEEDED(hr)) out.push_back("removed " + text(record->profileName));
      return hr;
    }
    const HRESULT hr = server_->profileIsSynchronized(profile.c_str(), service, nullptr);
    // Both answers are success codes, so SUCCEEDED alone can't tell them apart: S_OK means
    // synchronized, any other success, such as S_FALSE, means not.
    if (SUCCEEDED(hr)) out.push_back(hr == S_OK ? "synchronized" : "not synchronized");
    return hr;
  }
  if (name == "cleanupperiod") {
    ULONG period = 0;
    // readNumber accepts hex here too: cleanupperiod 0x3E8 sets 1000.
    if (words.size() != 2 || !readNumber(words[1], period)) {
      out.push_back("usage: cleanupperiod MS");
      return E_INVALIDARG;
    }
    return server_->setCleanupPeriod(period);
  }
  // Single steps are split off first, so the branch below sees compact only without further words
  // and does the whole run in one command.
  if (name == "compact" && words.size() > 1) return compactStep(words, out);
  if (name == "compact") {
    long count = 0;
    HRESULT hr = server_->beginCompaction(configuration_.record(), &count);
    if (hr == S_FALSE) out.push_back("another compaction runs: compact waits for none, try again once it ended");
    if (FAILED(hr)) return hr;
    out.push_back("compacting " + std::to_string(count) + " stores");
    if (hr == S_OK) {
      // Compacts one store per round until the server answers anything but S_OK, be it a failure
      // or the success code for nothing left. That last code stays in hr for the checks after the
      // loop.
      for (;;) {
        BSTR file = nullptr;
        hr = server_->compactNextStore(&file);
        // The name is copied and the BSTR freed before the result is tested, so leaving the loop
        // leaks nothing.
        const std::string compacted = text(file);
        SysFreeString(file);
        if (hr != S_OK) break;
        out.push_back("compacted " + compacted);
      }
    }
    // Called after a failed store as well, so that the compaction begun above does not stay open.
    // Its result goes into a variable of its own, because hr still holds why the loop stopped.
    const HRESULT ended = server_->endCompaction();
    // The advice depends on who may hold the database: a connected session is told to disconnect
    // itself, one without a connection to look at other sessions and the pools.
    if (hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION))
      out.push_back(connection_ ? "a store database is in use: compact needs the profile's databases closed, so "
                                  "disconnect first"
                                : "a store database is in use (another session of the profile, or the connection "
                                  "pools): end the other sessions, or reinitpools, then compact");
    // A failure from the loop wins over the result of ending. When the loop stopped on a success
    // code, such as S_FALSE, the caller gets the result of endCompaction instead.
    return FAILED(hr) ? hr : ended;
  }
  if (name == "reinitpools") return server_->reinitializeConnectionPools();
  if (name == "resetnotifications") return server_->resetNotificationSwitch();
  // lasterror
  ULONG code = 0;
  // The code is read as an unsigned number because failure codes have the top bit set: 0x80004005
  // would be out of range for a signed 32-bit read. The cast in the call below turns it back into
  // an HRESULT.
  if (words.size() != 2 || !readNumber(words[1], code)) {
    out.push_back("usage: lasterror HRESULT");
    return E_INVALIDARG;
  }
  _DbError* error = nullptr;
  const HRESULT hr = server_->getError(static_cast<HRESULT>(code), &error);
  if (FAILED(hr)) return hr;
  // Success with a null error means that nothing was recorded for the code. The text is built
  // before freeDbError releases the record it reads from.
  out.push_back(error == nullptr ? "no error recorded" : errorText(*error));
  freeDbError(error);
  return hr;
}

// Runs one step of a compaction per command, so that progress or cancel can be asked for between
// stores. Nothing is ended automatically here: after a failed next, the compaction stays begun
// until compact end is given. Each step takes no further words, and extra ones lead to the usage
// line.
HRESULT StoreProviderSession::compactStep(const Words& words, Lines& out) {
  const std::string& step = words[1];
  if (words.size() == 2 && step == "begin") {
    long count = 0;
    const HRESULT hr = server_->beginCompaction(configuration_.record(), &count);
    if (hr == S_FALSE) out.push_back("another compaction runs: end it first (compact end)");
    if (SUCCEEDED(hr)) out.push_back("compacting " + std::to_string(count) + " stores");
    return hr;
  }
  if (words.size() == 2 && step == "next") {
    BSTR file = nullptr;
    const HRESULT hr = server_->compactNextStore(&file);
    const std::string compacted = text(file);
    SysFreeString(file);
    if (hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION))
      out.push_back("a store database is in use: compact needs the profile's databases closed, so disconnect first");
    // Three success codes are told apart: S_OK compacted a store, S_FALSE found none left, and any
    // other success is reported as cancelled.
    if (SUCCEEDED(hr))
      out.push_back(hr == S_OK ? "compacted " + compacted : hr == S_FALSE ? "nothing left to compact" : "cancelled");
    return hr;
  }
  if (words.size() == 2 && step == "progress") {
    long percent = 0;
    BSTR status = nullptr;
    const HRESULT hr = server_->getCompactionProgress(&percent, &status);
    // Copied before the BSTR is freed; the free runs on failure too, where a null status is
    // harmless to SysFreeString.
    const std::string said = text(status);
    SysFreeString(status);
    if (SUCCEEDED(hr)) out.push_back("progress " + std::to_string(percent) + "% " + said);
    return hr;
  }
  if (words.size() == 2 && step == "cancel") {
    const HRESULT hr = server_->cancelCompaction();
    if (SUCCEEDED(hr)) out.push_back("compaction cancelled");
    return hr;
  }
  if (words.size() == 2 && step == "end") {
    const HRESULT hr = server_->endCompaction();
    if (SUCCEEDED(hr)) out.push_back("compaction ended");
    return hr;
  }
  out.push_back("usage: compact [begin|next|progress|cancel|end]");
  return E_INVALIDARG;
}

// Every branch uses connection_ without a check, so the caller must have opened a connection
// first. The names that no branch takes share the tail, which reads a single ID.
HRESULT StoreProviderSession::runConnectionCommand(const Command& command, Lines& out) {
  const Words& words = command.words;
  const std::string& name = words[0];
  if (name == "configuration") {
    _ServerConfiguration* record = nullptr;
    const HRESULT hr = connection_->getConfiguration(&record);
    if (FAILED(hr)) return hr;
    // The guard takes the record only after the call succeeded, and holds it while the lines below
    // copy its strings.
    ServerConfigurationGuard held(record);
    out.push_back("profile " + text(record->profileName));
    out.push_back("mailprofile " + text(record->clientProfileName));
    out.push_back("host " + text(record->serverHost));
    out.push_back("user " + text(record->userName));
    // Shows only whether a password is set: *** for a set one, nothing for a null or empty one.
    // The password itself must not reach the output.
    out.push_back(std::string("password ") + (record->password != nullptr && record->password[0] != 0 ? "***" : ""));
    out.push_back((boost::format("port %d secure %d type %d service %d") % record->port % record->secure %
                   record->profileType % record->serviceNumber)
                      .str());
    return hr;
  }
  if (name == "setconfiguration") {
    // A second word other than permanent is refused rather than ignored. After this check two
    // words can only mean permanent, which is why the size alone decides below.
    if (words.size() > 2 || (words.size() == 2 && words[1] != "permanent")) {
      out.push_back("usage: setconfiguration [permanent]");
      return E_INVALIDARG;
    }
    const HRESULT hr = connection_->setConfiguration(configuration_.record(), words.size() == 2 ? 1 : 0);
    if (SUCCEEDED(hr)) out.push_back(words.size() == 2 ? "configuration stored" : "configuration set");
    return hr;
  }
  if (name == "syncui") {
    ComPtr<IUnknown> syncUi;
    const HRESULT hr = connection_->getSyncUI(syncUi.put());
    if (SUCCEEDED(hr)) out.push_back(syncUi ? "sync UI object" : "no sync UI object");
    return hr;
  }
  if (name == "soft") {
    const HRESULT hr = connection_->isSoftConnection();
    // Again two success codes carry the answer: S_OK is a soft connection, any other success a
    // hard one.
    if (SUCCEEDED(hr)) out.push_back(hr == S_OK ? "soft connection" : "hard connection");
    return hr;
  }
  if (name == "profiletype") {
    _ProfileType type{};
    const HRESULT hr = connection_->getProfileType(&type);
    if (SUCCEEDED(hr)) out.push_back("profile type " + std::to_string(static_cast<LONG>(type)));
    return hr;
  }
  if (name == "cookie") {
    int value = 0;
    // The number of words chooses the action: two read the cookie, three put it and replace an old
    // value, four put it only if it is not set yet.
    if (words.size() < 2 || words.size() > 4 || (words.size() == 4 && words[3] != "keep")) {
      out.push_back("usage: cookie NAME [VALUE [keep]]");
      return E_INVALIDARG;
    }
    // The value must fit an int: 0xFFFFFFFF is out of range and refused, while the same bits can
    // be given as -1.
    if (words.size() > 2 && !readNumber(words[2], value)) {
      out.push_back("a cookie's value is a whole number (decimal, or hex with 0x): cookie " + words[1] +
                    " NUMBER [keep]");
      return E_INVALIDARG;
    }
    const std::wstring cookie = utf::utf8ToWide(words[1]);
    if (words.size() > 2) {
      // The last argument is 1 to replace an existing cookie and 0 with keep. In the second case
      // E_ACCESSDENIED reports that the cookie exists already.
      const HRESULT hr = connection_->putCookie(cookie.c_str(), value, words.size() == 4 ? 0 : 1);
      if (hr == E_ACCESSDENIED)
        out.push_back("cookie " + words[1] + " is set already and keep leaves it: leave out keep to replace it");
      if (SUCCEEDED(hr)) out.push_back("cookie " + words[1] + " put");
      return hr;
    }
    const HRESULT hr = connection_->getCookie(cookie.c_str(), &value);
    // The same code has another meaning when reading: here E_ACCESSDENIED says that the cookie is
    // not set.
    if (hr == E_ACCESSDENIED)
      out.push_back("cookie " + words[1] + " is not set (cookies live as long as the backend): cookie " + words[1] +
                    " VALUE puts it");
    if (SUCCEEDED(hr)) out.push_back("cookie " + words[1] + " = " + std::to_string(value));
    return hr;
  }
  if (name == "mailbox") {
    if (words.size() < 2) {
      out.push_back("usage: mailbox NAME");
      return E_INVALIDARG;
    }
    // More than two words are accepted, because the name is taken from argument() and not from
    // words[1].
    const std::wstring mailbox = utf::utf8ToWide(command.argument());
    GUID id{};
    const HRESULT hr = connection_->getIdOfMailbox(mailbox.c_str(), &id);
    if (hr == MAPI_E_NOT_FOUND) out.push_back("no store of the profile caches the mailbox " + command.argument());
    if (SUCCEEDED(hr)) out.push_back("store " + Guid(id).toString());
    return hr;
  }
  if (name == "sending") {
    ULONG id = 0;
    // The size is tested first, since words[1] is read right after it. For a word other than
    // register the number is parsed into id as part of the test, so sending unregister 7 arrives
    // below with id 7; the second half refuses unknown words.
    if (words.size() < 2 || (words[1] != "register" && (words.size() != 3 || !readNumber(words[2], id))) ||
        (words[1] != "register" && words[1] != "unregister" && words[1] != "actual")) {
      out.push_back("usage: sending register | sending unregister ID | sending actual ID");
      return E_INVALIDARG;
    }
    if (words[1] == "register") {
      const HRESULT hr = connection_->registerMessageSending(&id);
      if (SUCCEEDED(hr)) out.push_back("sending " + std::to_string(id));
      return hr;
    }
    if (words[1] == "unregister") return connection_->unregisterMessageSending(id);
    ULONG current = 0;
    const HRESULT hr = connection_->isActualMessageSending(id, &current);
    if (SUCCEEDED(hr)) out.push_back("sending " + std::to_string(id) + " current " + std::to_string(current));
    return hr;
  }
  if (name == "perfcount") {
    long value = 0;
    if (words.size() != 2 || !readNumber(words[1], value)) {
      out.push_back("usage: perfcount N");
      return E_INVALIDARG;
    }
    return connection_->addPerformanceCount(value);
  }
  if (name == "rebuildindex") return connection_->rebuildIndex();
  if (name == "sourcekey") {
    std::string bytes;
    const std::string hex = words.size() == 2 ? words[1] : std::string();
    // Takes two digits per byte. The bound stops before a lone last digit, and a pair that does
    // not start with a hex digit ends the loop early.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      unsigned byte = 0;
      if (std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16).ec != std::errc()) break;
      bytes.push_back(static_cast<char>(byte));
    }
    // Comparing lengths catches both ways the loop can fall short: "ABC" gives one byte, and 2 is
    // not 3. A wrong number of words left hex empty and ends here too.
    if (hex.empty() || bytes.size() * 2 != hex.size()) {
      out.push_back("usage: sourcekey HEX");
      return E_INVALIDARG;
    }
    GUID store{}, object{};
    _ObjectType type{};
    const HRESULT hr = connection_->objectIdFromSourceKey(
        static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data()), &store, &object, &type);
    if (SUCCEEDED(hr))
      out.push_back("object " + Guid(object).toString() + " store " + Guid(store).toString() + " type " +
                    std::to_string(static_cast<int>(type)));
    return hr;
  }
  if (name == "limits") {
    GUID store{};
    const bool drop = words.size() == 2 && words[1] == "drop";
    // drop needs no store, so the ID stays all zero. For the other two kinds the ID is parsed
    // last, once the word count is known to reach it.
    if (!drop &&
        (words.size() < 3 || (words[1] != "store" && words[1] != "remove") || !Guid::parse(words[2].c_str(), store))) {
      out.push_back("usage: limits drop | limits store STOREID [TAG VALUE ...] | limits remove STOREID");
      return E_INVALIDARG;
    }
    PropValueBuilder values;
    // Pairs begin at words[3]: in limits store ID TAG 5, the first round takes words[3] and
    // words[4]. A tag without a value is left over for the check after the loop.
    for (std::size_t i = 3; i + 1 < words.size(); i += 2) {
      const std::optional<ULONG> tag = propText::parseTag(words[i]);
      if (!tag || !values.add(*tag, words[i + 1])) {
        out.push_back("not a tag and its value: " + words[i] + " " + words[i + 1]);
        return E_INVALIDARG;
      }
    }
    // Three leading words plus whole pairs give an odd count, so an even one, such as 6, means a
    // tag without its value.
    if (words.size() > 3 && words.size() % 2 == 0) {
      out.push_back("limits take TAG VALUE pairs");
      return E_INVALIDARG;
    }
    const LONG kind = drop ? kDropAllLimits : words[1] == "store" ? kLimitStore : kRemoveLimit;
    // Without pairs a null pointer is passed instead of an empty array.
    const HRESULT hr = connection_->limitStores(static_cast<_StoreLimitType>(kind), store,
                                                values.count() > 0 ? values.array() : nullptr);
    if (SUCCEEDED(hr)) out.push_back("limits set");
    return hr;
  }
  // mailboxname, providerid, storeofprovider
  GUID id{};
  if (words.size() != 2 || !Guid::parse(words[1].c_str(), id)) {
    out.push_back("usage: " + name + " ID");
    return E_INVALIDARG;
  }
  if (name == "mailboxname") {
    BSTR mailbox = nullptr;
    const HRESULT hr = connection_->getNameOfMailbox(id, &mailbox);
    if (hr == MAPI_E_NOT_FOUND)
      out.push_back("store " + words[1] + " is not a store of the profile, or has no mailbox");
    // The BSTR is copied first and then freed on every path, failed calls included.
    if (SUCCEEDED(hr)) out.push_back("mailbox " + text(mailbox));
    SysFreeString(mailbox);
    return hr;
  }
  GUID found{};
  // The two remaining names are opposite lookups: providerid goes from a store to its provider id,
  // the other from a provider id to the one store that has it.
  const HRESULT hr = name == "providerid" ? connection_->getProviderIdOfStore(id, &found)
                                          : connection_->getOnlyStoreWithProviderId(id, &found);
  // For the second lookup the code also covers several stores sharing the id, hence the wording
  // "not exactly one".
  if (hr == MAPI_E_NOT_FOUND)
    out.push_back(name == "providerid"
                      ? "store " + words[1] + " is not a store of the profile, or no provider id was recorded for it"
                      : "not exactly one store of the profile has provider id " + words[1] +
                            " (providerid STOREID prints a store's)");
  if (SUCCEEDED(hr)) out.push_back((name == "providerid" ? "provider " : "store ") + Guid(found).toString());
  return hr;
}
