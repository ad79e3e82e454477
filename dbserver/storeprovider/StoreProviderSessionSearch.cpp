// The search commands of the store provider stand-in's sessions: a search folder made in
// the store's search root and started as the store provider starts one, the criteria of
// the current search folder set and read, the wait for its results, and the wait for the
// indexing service's report that the index is complete.
// Waits poll in real time, bounded by the command's time-out.

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <charconv>
#include <chrono>
#include <thread>

#include "common/Guid.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/storeprovider/StoreProviderCommandText.h"
#include "dbserver/storeprovider/StoreProviderSearchWatch.h"
#include "dbserver/storeprovider/StoreProviderSession.h"
#include "dbserver/tables/IDbTable.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/statusui/SyncEventsUIStandIn.h"
#include "platform/text/Utf.h"

namespace {

// The folder below the root folder that holds the store's search folders.
constexpr ULONG kStopSearch = 0x1;
constexpr const wchar_t* kSearchRootName = L"Search Root";
constexpr ULONG kRestartSearch = 0x2;
constexpr ULONG kRecursiveSearch = 0x4;
constexpr ULONG kShallowSearch = 0x8;
// The indexing service's status of a group whose index is complete.
constexpr ULONG kIndexingComplete = 3;
constexpr auto kPollPeriod = std::chrono::milliseconds(50);

bool parseCount(const std::string& text, ULONG& out) {
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc() && at == text.data() + text.size();
}

// Polls `done` until it answers true or the time-out has passed; true when it did.
template <class Done>
bool pollUntil(ULONG timeoutMs, Done&& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollPeriod);
  }
}

// The folder of the name below `parent`, made when missing; a name another client made
// between the look for it and the insert binds to that folder.
HRESULT openOrCreate(IDbFolder& parent, std::wstring name, bool search, ComPtr<IDbFolder>& out) {
  HRESULT hr = parent.createFolder(nullptr, name.data(), 1, search ? 1 : 0, out.put());
  if (hr == MAPI_E_COLLISION) hr = parent.createFolder(nullptr, name.data(), 1, search ? 1 : 0, out.put());
  return hr;
}

// Folder ids as words ("." the current folder).
HRESULT folderIds(IDbFolder* current, const std::vector<std::string>& words, std::vector<GUID>& ids,
                  std::vector<std::string>& out) {
  for (const std::string& word : words) {
    GUID id{};
    if (word == ".") {
      if (current == nullptr || FAILED(current->getId(&id))) {
        out.push_back("no current folder for \".\"");
        return E_UNEXPECTED;
      }
    } else {
      try {
        id = Guid(word);
      } catch (const std::exception&) {
        out.push_back("not a folder id: " + word);
        return E_INVALIDARG;
      }
    }
    ids.push_back(id);
  }
  return S_OK;
}

}  // namespace

HRESULT StoreProviderSession::runSearchCommand(const Command& command, Lines& out) {
  const Words& words = *command.quoted;
  if (words[0] == "searchfolder") return makeSearchFolder(words, out);
  if (words[0] == "waitsearch") return waitForSearch(words, out);
  if (words[0] == "setsearchcriteria") return setSearchCriteria(words, out);
  return getSearchCriteria(out);
}

HRESULT StoreProviderSession::makeSearchFolder(const Words& words, Lines& out) {
  std::string error;
  std::optional<commandText::SearchRequest> request =
      commandText::readSearch(std::vector<std::string>(words.begin() + 1, words.end()), error);
  if (!request) {
    out.push_back(error);
    return E_INVALIDARG;
  }
  if (!folderNameFits(utf::utf8ToWide(request->name), out)) return E_INVALIDARG;
  std::vector<GUID> folders;
  HRESULT hr = folderIds(folder_.get(), request->folders, folders, out);
  if (FAILED(hr)) return hr;
  ComPtr<IDbFolder> root;
  hr = store_->openRootFolder(MAPI_MODIFY, root.put());
  if (FAILED(hr)) return hr;
  ComPtr<IDbFolder> searchRoot;
  hr = openOrCreate(*root, kSearchRootName, false, searchRoot);
  if (FAILED(hr)) return hr;
  ComPtr<IDbFolder> search;
  hr = openOrCreate(*searchRoot, utf::utf8ToWide(request->name), true, search);
  if (FAILED(hr)) return hr;
  GUID id{};
  hr = search->getId(&id);
  if (FAILED(hr)) return hr;
  // Subscribed before the search starts, so that its completion cannot be missed.
  ComPtr<IDbNotificationEngine> engine;
  hr = connection_->getNotificationEngine(engine.put());
  if (FAILED(hr)) return hr;
  std::unique_ptr<SearchCompleteWatch> watch;
  hr = SearchCompleteWatch::start(*engine, id, watch);
  if (FAILED(hr)) return hr;
  const ULONG flags = kRestartSearch | (request->recursive ? kRecursiveSearch : kShallowSearch);
  hr = search->setSearchCriteria(request->restriction.get(), static_cast<ULONG>(folders.size()), folders.data(), flags);
  if (FAILED(hr)) return hr;
  resetFolder();
  folder_ = std::move(search);
  searchWatch_ = std::move(watch);
  out.push_back("searchfolder " + Guid(id).toString() + " " + request->name);
  return S_OK;
}

HRESULT StoreProviderSession::setSearchCriteria(const Words& words, Lines& out) {
  std::size_t at = 3;
  if (words.size() < 3 || (words[2] != "recursive" && words[2] != "shallow")) {
    out.push_back("usage: setsearchcriteria FOLDERS recursive|shallow [restart|stop] where CONDITION");
    return E_INVALIDARG;
  }
  ULONG flags = words[2] == "recursive" ? kRecursiveSearch : kShallowSearch;
  if (at < words.size() && (words[at] == "restart" || words[at] == "stop")) {
    flags |= words[at] == "restart" ? kRestartSearch : kStopSearch;
    ++at;
  }
  std::string error;
  std::optional<commandText::Restriction> restriction;
  if (at < words.size() && words[at] == "where") restriction = commandText::readRestriction(words, at + 1, error);
  if (!restriction) {
    out.push_back(error.empty() ? "usage: setsearchcriteria FOLDERS recursive|shallow [restart|stop] where CONDITION"
                                : error);
    return E_INVALIDARG;
  }
  std::vector<std::string> names;
  boost::algorithm::split(names, words[1], boost::algorithm::is_any_of(","));
  std::vector<GUID> folders;
  HRESULT hr = folderIds(folder_.get(), names, folders, out);
  if (FAILED(hr)) return hr;
  hr = folder_->setSearchCriteria(restriction->get(), static_cast<ULONG>(folders.size()), folders.data(), flags);
  if (SUCCEEDED(hr)) out.push_back((boost::format("criteria set, flags 0x%X") % flags).str());
  return hr;
}

HRESULT StoreProviderSession::getSearchCriteria(Lines& out) {
  _SRestrictionEx* restriction = nullptr;
  ULONG count = 0;
  GUID* folders = nullptr;
  ULONG flags = 0;
  const HRESULT hr = folder_->getSearchCriteria(&restriction, &count, &folders, &flags);
  if (FAILED(hr)) return hr;
  const MapiBufferHolder<_SRestrictionEx> heldRestriction(MapiAlloc::taskMemoryFunctions().freeBuffer, restriction);
  out.push_back((boost::format("criteria 0x%X") % flags).str());
  for (ULONG i = 0; i < count; ++i) out.push_back("folder " + Guid(folders[i]).toString());
  CoTaskMemFree(folders);
  if (restriction != nullptr) out.push_back("where " + commandText::restrictionText(*restriction));
  return hr;
}

HRESULT StoreProviderSession::waitForSearch(const Words& words, Lines& out) {
  ULONG timeoutMs = 0;
  ULONG expected = 0;
  if (words.size() < 2 || words.size() > 3 || !parseCount(words[1], timeoutMs) ||
      (words.size() == 3 && !parseCount(words[2], expected))) {
    out.push_back("usage: waitsearch TIMEOUT_MS [COUNT]");
    return E_INVALIDARG;
  }
  const bool byCount = words.size() == 3;
  if (!folder_ || (!searchWatch_ && !byCount)) {
    out.push_back(folder_ ? "the search's end is heard only for a folder made by searchfolder: give COUNT"
                          : "no folder: searchfolder or openfolder first");
    return E_UNEXPECTED;
  }
  HRESULT failure = S_OK;
  ULONG rows = 0;
  bool complete = false;
  const bool done = pollUntil(timeoutMs, [&] {
    // Read before the count: a search complete before the count holds its rows.
    complete = searchWatch_ && searchWatch_->complete();
    ComPtr<IDbTable> table;
    failure = folder_->getContentsTable(0, table.put());
    if (SUCCEEDED(failure)) failure = table->getRowCount(&rows);
    if (FAILED(failure)) return true;
    // The count of a search this session made holds once its search has completed: rows
    // may reach the count before a later pass of the search takes some away.
    return byCount ? rows == expected && (complete || !searchWatch_) : complete;
  });
  if (FAILED(failure)) return failure;
  const std::string seen = (boost::format("search %u rows, %s") % rows % (complete ? "complete" : "running")).str();
  if (!done) {
    out.push_back((boost::format("timed out after %u ms: %s") % timeoutMs % seen).str() +
                  (byCount ? (boost::format(" (%u expected)") % expected).str() : std::string()));
    return MAPI_E_TIMEOUT;
  }
  out.push_back(seen);
  return S_OK;
}

HRESULT StoreProviderSession::waitForIndexing(const Words& words, Lines& out) {
  ULONG timeoutMs = 0;
  if (words.size() != 2 || !parseCount(words[1], timeoutMs)) {
    out.push_back("usage: waitindexed TIMEOUT_MS");
    return E_INVALIDARG;
  }
  std::optional<StatusUi::RecordedIndexingStatus> last;
  const bool done = pollUntil(timeoutMs, [&] {
    const std::vector<StatusUi::RecordedIndexingStatus> reports = StatusUi::standIn::indexingStatuses();
    if (!reports.empty()) last = reports.back();
    return last && last->status == kIndexingComplete;
  });
  if (!done) {
    out.push_back(last ? (boost::format("timed out after %u ms: indexing status %u (%u%%)") % timeoutMs % last->status %
                          last->percent)
                             .str()
                       : (boost::format("timed out after %u ms: no indexing status") % timeoutMs).str());
    return MAPI_E_TIMEOUT;
  }
  out.push_back("indexing complete");
  return S_OK;
}
