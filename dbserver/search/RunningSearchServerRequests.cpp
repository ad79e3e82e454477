// The mail server's questions of a running search: the mail folders among the searched
// ones, the request items, questions about more than 2000 folders split into parts, the
// answer turned into (condition number, text id) pairs, and the growing waits before the
// server is asked again after it gave no answer.

#include <algorithm>
#include <boost/format.hpp>
#include <chrono>
#include <map>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchTransactions.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/SearchHitsTable.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "dbserver/tables/QueryConstructor.h"
#include "platform/com/TaskMemory.h"
#include "platform/kernel/Time.h"
#include "platform/syncengine/ISynchronizator.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kFile = "RunningSearchServerRequests";
// More folders than this are split: 2000 go in one request, 2001 in two, as requestServerHits
// computes.
constexpr std::size_t kMostFoldersPerRequest = 2000;
// The first number of folder ids bound to one statement. mailFolderScope halves it until it fits
// what is left, so the statement text takes at most eight forms, from 128 placeholders down to 1.
constexpr std::size_t kFolderChunk = 128;
constexpr std::int16_t kContainerClassId = 0x3613;
constexpr HRESULT kNoServerConnection = static_cast<HRESULT>(0x80042004);
constexpr HRESULT kColumnNull = static_cast<HRESULT>(0x80041000);
constexpr DWORD kFirstRetryDelay = 60000;
// A wait below this limit is doubled, any other becomes the longest one. The waits therefore run
// 60, 120, 240, 480 and then 600 seconds, since 240 is still below 300 while 480 is not.
constexpr DWORD kRetryDoublingLimit = 300000;
constexpr DWORD kLongestRetryDelay = 600000;

// Whether the container class names a mail folder: none, or "IPF.Note" and its
// sub-classes in any letter case.
bool isMailClass(const std::string& containerClass) {
  // Kept in lower case because it is compared with lowered text. Its length also cuts the class,
  // so "IPF.Note.Sub" is compared as "ipf.note", while the shorter "IPF.Not" stays different.
  static const std::string note = "ipf.note";
  return containerClass.empty() || asciiToLower(containerClass.substr(0, note.size())) == note;
}

// std::unique drops neighbouring duplicates only, so the sort must come first. Hits are compared
// as whole pairs: a message named for two conditions keeps both entries.
void sortUnique(std::vector<searchHits::Hit>& hits) {
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
}

// The text id's folder part: the text before its first "/", lowered.
std::string folderPartOf(const std::string& textId) { return asciiToLower(textId.substr(0, textId.find('/'))); }

// The arrays and texts of the synchronizator's answer, freed whichever way the answer goes.
struct TaskMemoryAnswer {
  ULONG exact = 0;
  // Tells the destructor how many entries of texts to free and complete() how many to check.
  ULONG count = 0;
  ULONG* conditions = nullptr;
  char** texts = nullptr;
  ULONG* numbers = nullptr;

  TaskMemoryAnswer() = default;
  // A copy would own the same arrays and free them a second time.
  TaskMemoryAnswer(const TaskMemoryAnswer&) = delete;
  TaskMemoryAnswer& operator=(const TaskMemoryAnswer&) = delete;
  ~TaskMemoryAnswer() {
    if (texts != nullptr) {
      // The single texts go first, because their pointers are read from the array that is freed
      // below. CoTaskMemFree accepts null, so arrays that did not come need no check of their own.
      for (ULONG i = 0; i < count; ++i) CoTaskMemFree(texts[i]);
    }
    CoTaskMemFree(conditions);
    CoTaskMemFree(texts);
    CoTaskMemFree(numbers);
  }
  // Whether every hit the count names can be read.
  bool complete() const {
    // An answer without hits is complete even when its arrays are null.
    if (count == 0) return true;
    if (conditions == nullptr || texts == nullptr || numbers == nullptr) return false;
    return std::none_of(texts, texts + count, [](const char* text) { return text == nullptr; });
  }
};

}  // namespace

// Changes the letters A to Z alone and leaves other bytes as they are, so UTF-8 text stays intact
// and the result does not depend on the locale.
std::string asciiToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fills out with the mail folders among the searched ones and returns whether there are any.
// allMail may be null. When the method leaves before the query, out is empty and allMail is false.
bool RunningSearch::mailFolderScope(const std::vector<Guid>* explicitFolders, std::vector<Guid>& out, bool* allMail) {
  constexpr const char* function = "RunningSearch::mailFolderScope";
  out.clear();
  if (allMail != nullptr) *allMail = false;
  if (!criteria_) return false;
  std::vector<Guid> listed;
  if (searchScope::buildSearchFolderList(accessor_, *criteria_, searchedFolders_, topFolders_, explicitFolders,
                                         listed)) {
    return false;
  }
  std::vector<Guid> folders;
  for (const Guid& folder : listed) {
    // Repeated folders are dropped here because allMail compares counts: a folder listed twice in
    // one chunk gives one row, and the sizes would then differ although every folder is a mail
    // folder.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  inRetriedWrite(function, [&](DbTransaction& transaction) {
    // Emptied inside the body as well, so that a repeated run of it does not append to the folders
    // of an earlier one.
    out.clear();
    // The chunk only shrinks: 200 folders are read as 128, then 64 of the remaining 72, then the
    // last 8.
    std::size_t chunk = kFolderChunk;
    for (std::size_t begin = 0; begin < folders.size();) {
      while (chunk > folders.size() - begin) chunk /= 2;
      // The left join keeps folders that have no container class. They come back with a null
      // string and count as mail folders; an inner join would lose them.
      const SqlClient::IStatementPtr statement = transaction.prepare(
          "select o.id, p.string from object_visible_view o left join property_by_version_bare_view p on "
          "p.object_version = o.object_version   and p.prop_id = ? and p.prop_type = 31 and p.mv_index = 0 where "
          "o.id in (" +
          DbUtilities::makePlaceholders(static_cast<int>(chunk)) + ")");
      // The property id is parameter 1, so the folder ids start at parameter 2.
      sqlClientUtils::setParam(statement, 1, kContainerClassId);
      for (std::size_t i = 0; i < chunk; ++i) {
        sqlClientUtils::setParam(statement, static_cast<std::uint32_t>(2 + i), folders[begin + i]);
      }
      statement->Execute();
      while (statement->Fetch()) {
        if (statement->IsNull("id")) {
          VESK_HERE(function).raiseFormatted(kColumnNull, "Column %s in statement result is null", "id");
        }
        Guid id;
        sqlClientUtils::getNotNull(statement, "id", id, kColumnNull);
        std::string containerClass;
        if (!statement->IsNull("string")) statement->Get("string", containerClass);
        if (isMailClass(containerClass)) out.push_back(id);
      }
      begin += chunk;
    }
  });
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: %d of %d searched folders are mail folders", folderText(),
                      static_cast<int>(out.size()), static_cast<int>(folders.size())));
  // A folder that the view does not return is missing from out and so makes this false, just like
  // one of another class.
  if (allMail != nullptr) *allMail = out.size() == folders.size();
  return !out.empty();
}

// Asks about whole folders, without a list of messages. When there is no mail folder no question
// is sent, and hr and the hits keep the values of a new ServerAnswer.
void RunningSearch::collectServerAnswer(const std::vector<Guid>* explicitFolders, ServerAnswer& answer) {
  answer = ServerAnswer{};
  answer.hasMailFolders = mailFolderScope(explicitFolders, answer.mailFolders, &answer.allMailFolders);
  if (answer.hasMailFolders) {
    answer.hr = requestServerHits(answer.mailFolders, nullptr, answer.hits, answer.exact, &answer.exactFolders);
  }
}

// With textIds null the question is about the folders as a whole, otherwise about the listed
// messages. exactFolders, if given, receives the folders whose part was matched exactly, which can
// be some of them even when exact comes back false.
HRESULT RunningSearch::requestServerHits(const std::vector<Guid>& folders, const std::vector<std::string>* textIds,
                                         std::vector<searchHits::Hit>& hits, bool& exact,
                                         std::vector<Guid>* exactFolders) {
  constexpr const char* function = "RunningSearch::requestServerHits";
  static const std::vector<std::string> noMessages;
  if (exactFolders != nullptr) exactFolders->clear();
  if (folders.size() <= kMostFoldersPerRequest) {
    // In a single request a null list and an empty one send the same items.
    const HRESULT hr = requestServerHitsPart(folders, textIds != nullptr ? *textIds : noMessages, hits, exact);
    if (!FAILED(hr) && exact && exactFolders != nullptr) *exactFolders = folders;
    return hr;
  }
  hits.clear();
  exact = false;
  const std::size_t n = folders.size();
  // Both divisions round up, which keeps the parts even: 2001 folders give 2 parts of 1001 and
  // 1000, and 4500 give 3 parts of 1500, not 2000, 2000 and 500.
  const std::size_t parts = (n + kMostFoldersPerRequest - 1) / kMostFoldersPerRequest;
  const std::size_t perPart = (n + parts - 1) / parts;
  std::vector<std::vector<std::string>> partMessages(parts);
  if (textIds != nullptr) {
    std::map<std::string, std::size_t> partOf;
    // The keys are lowered because folderPartOf lowers the folder part of a text id. Dividing the
    // index by perPart gives the same borders as the slices cut in the loop below.
    for (std::size_t i = 0; i < n; ++i) partOf.emplace(asciiToLower(folders[i].toPlainString()), i / perPart);
    int outside = 0;
    for (const std::string& textId : *textIds) {
      const auto found = partOf.find(folderPartOf(textId));
      if (found == partOf.end()) {
        ++outside;
      } else {
        partMessages[found->second].push_back(textId);
      }
    }
    if (outside > 0) {
      logWarning(__LINE__, function,
                 safeFormat(L"Search %s: %d of the %d messages to ask the server about are in none of the searched "
                            L"folders, they are not asked about",
                            folderText(), outside, static_cast<int>(textIds->size())));
    }
  }
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: %d mail folders, the server is asked in up to %d requests of at most %d folders",
                      folderText(), static_cast<int>(n), static_cast<int>(parts), static_cast<int>(perPart)));
  int answered = 0;
  bool everyExact = true;
  bool anyExact = false;
  for (std::size_t k = 0; k < parts; ++k) {
    // A part without messages must be skipped: its request would hold no message items and be the
    // same as a question about the whole folders.
    if (textIds != nullptr && partMessages[k].empty()) continue;
    const auto first = folders.begin() + static_cast<std::ptrdiff_t>(k * perPart);
    const std::vector<Guid> partFolders(first,
                                        folders.begin() + static_cast<std::ptrdiff_t>(std::min(n, (k + 1) * perPart)));
    std::vector<searchHits::Hit> partHits;
    bool partExact = false;
    const HRESULT hr = requestServerHitsPart(partFolders, partMessages[k], partHits, partExact);
    // One failed part discards the hits of the parts before it, so a caller gets the answer of all
    // parts asked or none.
    if (FAILED(hr)) {
      hits.clear();
      if (exactFolders != nullptr) exactFolders->clear();
      return hr;
    }
    hits.insert(hits.end(), partHits.begin(), partHits.end());
    ++answered;
    if (partExact && exactFolders != nullptr)
      exactFolders->insert(exactFolders->end(), partFolders.begin(), partFolders.end());
    everyExact = everyExact && partExact;
    anyExact = anyExact || partExact;
  }
  // Different parts can name the same message, so duplicates are removed once more over the joined
  // list.
  sortUnique(hits);
  // When every part was skipped, the result is S_OK with no hits, and exact stays false.
  exact = answered > 0 && everyExact;
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: %d requests answered, %d messages named together (%s)", folderText(), answered,
                      static_cast<int>(hits.size()),
                      exact      ? L"exact matching"
                      : anyExact ? L"exact matching in some parts, word search in others"
                                 : L"word search"));
  return S_OK;
}

// Sends one request and turns its answer into sorted, unique hits. The outputs are cleared first,
// so each failing return leaves hits empty and exact false.
HRESULT RunningSearch::requestServerHitsPart(const std::vector<Guid>& folders, const std::vector<std::string>& textIds,
                                             std::vector<searchHits::Hit>& hits, bool& exact) {
  constexpr const char* function = "RunningSearch::requestServerHitsPart";
  hits.clear();
  exact = false;
  const boost::shared_ptr<ConnectionGroup> group = group_.lock();
  const ComPtr<SyncEngine::ISynchronizator> synchronizator =
      group ? group->getSynchronizatorIfCreated() : ComPtr<SyncEngine::ISynchronizator>();
  if (!synchronizator) {
    logWarning(__LINE__, function,
               safeFormat(L"Search %s: no connection to the server to ask about the message text", folderText()));
    return kNoServerConnection;
  }
  // The first letter tells the kind of an item, and the order is fixed: conditions (C), numbered
  // requests (N), folders (F), messages (I).
  std::vector<std::string> items;
  for (const ServerTextCriterion& criterion : serverConditions_->getCriteria()) {
    items.push_back("C" + ServerSearchConditions::criterionKey(criterion));
  }
  if (criteria_) {
    const boost::shared_ptr<ILogger>& held = accessor_.getLogger();
    // Bridges two kinds of shared pointer: the deleter frees nothing, but its captured copy of the
    // boost pointer keeps the logger alive as long as the std one exists.
    const std::shared_ptr<ILogger> logger(held.get(), [held](ILogger*) {});
    for (const auto& [number, text] : serverConditions_->collectRequests(criteria_->restriction.get(), logger)) {
      items.push_back("N" + ServerSearchConditions::numberedKey(number, text));
    }
  }
  for (const Guid& folder : folders) items.push_back("F" + folder.toPlainString());
  for (const std::string& textId : textIds) items.push_back("I" + textId);
  // These point into the strings of items, which must not change until the exchange has returned.
  std::vector<const char*> pointers;
  pointers.reserve(items.size());
  for (const std::string& item : items) pointers.push_back(item.c_str());

  std::wstring mailbox;
  if (const boost::shared_ptr<ConnectionStoreMap> stores = group->getConnectionStoreMap()) {
    stores->getStoreBase(storeId_.id, mailbox);
  }
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: requestServerHits : searching mailbox \"%s\"", folderText(),
                      mailbox.empty() ? std::wstring(L"(own)") : mailbox));
  const auto start = std::chrono::steady_clock::now();
  TaskMemoryAnswer answer;
  const HRESULT hr = synchronizator->exchangeStringsEx(
      mailbox.empty() ? nullptr : mailbox.c_str(), static_cast<ULONG>(pointers.size()), pointers.data(), &answer.exact,
      &answer.count, &answer.conditions, &answer.texts, &answer.numbers);
  if (FAILED(hr)) {
    logWarning(__LINE__, function,
               safeFormat(L"Search %s: the server could not be asked about the message text, hr=0x%08x", folderText(),
                          static_cast<unsigned>(hr)));
    return hr;
  }
  if (!answer.complete()) {
    // The count names hits whose numbers or texts did not come: the answer cannot be read.
    logWarning(__LINE__, function,
               safeFormat(L"Search %s: the server named %d messages without their condition numbers, texts or "
                          L"numbers, its answer is not used",
                          folderText(), static_cast<int>(answer.count)));
    return E_FAIL;
  }
  for (ULONG i = 0; i < answer.count; ++i) {
    // Builds the message's text id from the text and the number as eight hex digits: "abc" and 1
    // become "abc/00000001N".
    hits.emplace_back(static_cast<std::int32_t>(answer.conditions[i]),
                      (boost::format("%s/%08xN") % answer.texts[i] % answer.numbers[i]).str());
  }
  sortUnique(hits);
  exact = answer.exact != 0;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logDebug(
      __LINE__, function,
      safeFormat(L"Search %s: the server named %d messages for %d text conditions in %d ms (%s, %d folders, %d "
                 L"messages asked about)",
                 folderText(), static_cast<int>(hits.size()), static_cast<int>(serverConditions_->getCriteria().size()),
                 static_cast<long long>(elapsed), exact ? L"exact matching" : L"word search",
                 static_cast<int>(folders.size()), static_cast<int>(textIds.size())));
  return S_OK;
}

// Records a failed question: turns the answered state off, sets the next wait and, unless noMarker
// is set, writes the no-answer marker to the hits table.
void RunningSearch::markServerAnswerMissing(HRESULT hr, bool noMarker) {
  constexpr const char* function = "RunningSearch::markServerAnswerMissing";
  // The held message query is dropped only when the state really changes; a repeated failure
  // leaves it alone.
  if (serverConditions_ && serverConditions_->serverAnswered()) {
    serverConditions_->setServerAnswered(false);
    messageQuery_.reset();
  }
  retryBaseTick_ = GetTickCount();
  retryDelay_ = retryCount_ == 0                    ? kFirstRetryDelay
                : retryDelay_ < kRetryDoublingLimit ? retryDelay_ * 2
                                                    : kLongestRetryDelay;
  ++retryCount_;
  const wchar_t* common =
      L"Search %s: the server gave no answer (hr=0x%08x), every text condition takes the store's own answer for every "
      L"message (the preview of one kept as headers); ";
  // The stop changes the logged text alone; the wait has been set in both cases.
  if (stoppedByClient_.load() != 0) {
    logWarning(__LINE__, function,
               safeFormat((std::wstring(common) +
                           L"Outlook stopped the search, the server is asked again when Outlook restarts it")
                              .c_str(),
                          folderText(), static_cast<unsigned>(hr)));
  } else {
    logWarning(__LINE__, function,
               safeFormat((std::wstring(common) + L"the server is asked again within %d s").c_str(), folderText(),
                          static_cast<unsigned>(hr), static_cast<int>(retryDelay_ / 1000)));
  }
  if (noMarker) return;
  inRetriedWrite(function, [&](DbTransaction& transaction) {
    searchHits::insertMarker(transaction, folderId_.id, searchHits::kNoAnswerMarker);
  });
}

// Does nothing until the current wait has passed. A failure then lengthens the wait through
// markServerAnswerMissing, and a success runs the search with the answer just received.
void RunningSearch::retryServerAnswer() {
  constexpr const char* function = "RunningSearch::retryServerAnswer";
  // Called twice, before and after the question, because a stop can arrive while the server is
  // being asked.
  auto stopped = [&] { return stopRequested_.load() != 0 || stoppedByClient_.load() != 0; };
  if (!serverConditions_ || serverConditions_->serverAnswered() || !criteria_ || stopped() ||
      GetTickCount() - retryBaseTick_ < retryDelay_) {
    return;
  }
  // Moved before the question, so that an answer dropped because of a stop also starts the wait
  // afresh.
  retryBaseTick_ = GetTickCount();
  ServerAnswer answer;
  collectServerAnswer(nullptr, answer);
  if (FAILED(answer.hr)) {
    markServerAnswerMissing(answer.hr, false);
    return;
  }
  if (stopped()) {
    logDebug(__LINE__, function,
             safeFormat(L"Search %s: stopped while the server was asked again, its answer is not used", folderText()));
    return;
  }
  logWarning(__LINE__, function,
             safeFormat(L"Search %s: the server answers again, the search runs with its lists", folderText()));
  // The answer is handed over through this member for one run and removed afterwards, so that a
  // later search does not find it there.
  handedAnswer_ = std::move(answer);
  performSearch(false, nullptr, nullptr);
  handedAnswer_.reset();
}

void RunningSearch::noteFailedResultFill(HRESULT hr) noexcept {
  constexpr const char* function = "RunningSearch::noteFailedResultFill";
  if (!fillFromServerPending_) return;
  try {
    // Cleared before anything can throw, so the same fill is not counted as failed twice and the
    // wait does not grow by two steps.
    fillFromServerPending_ = false;
    logWarning(__LINE__, function,
               safeFormat(L"Search %s: the results could not be written after the server's answer (hr=0x%08x), the "
                          L"search asks the server again",
                          folderText(), static_cast<unsigned>(hr)));
    markServerAnswerMissing(hr, false);
  } catch (const std::exception& error) {
    DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error, kFile, __LINE__, function);
  }
}
