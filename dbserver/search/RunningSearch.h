#pragma once
// RunningSearch: the engine of one search folder. It keeps the folder's result set (the
// rows of search_results whose folder_id is the search folder, and the same set in
// memory) current: a full search when the criteria change, when searched folders come
// or go, single results when messages change. All database work happens on the search's
// own "SearchEventThread", which takes the events of its queue one at a time under the
// search lock; store changes reach the queue through the search's advise sink, which the
// notification engine calls synchronously on the committing thread.
//
// Made only by create (shared ownership only); the connection group keeps one per search
// folder and the search folder object a second reference. The search stops when its
// folder is deleted or its last reference goes; a stopped search never runs again.
//
// Locks: criteriaLock_ (held by the search folder object while it changes the criteria),
// then the queue's; searchLock_ (all work of the thread, creation, stop), then the
// queue's or the sink's. The thread never takes criteriaLock_ or a group lock.
//
// The members are defined by subject: RunningSearch.cpp (life cycle, event loop),
// RunningSearchResults.cpp (result set, counts, notifications),
// RunningSearchUpdates.cpp (notifications and incremental updates),
// RunningSearchFullSearch.cpp (search statement and full search),
// RunningSearchServer.cpp (the server's hits and their markers),
// RunningSearchServerRequests.cpp (the server's questions and their retries).

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "common/Lock.h"
#include "dbserver/db/IRunningSearch.h"
#include "dbserver/db/ObjectReadInfo.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/search/RunningSearchEventQueue.h"
#include "dbserver/search/RunningSearchSink.h"
#include "dbserver/search/RunningSearchUpdateError.h"
#include "dbserver/search/SearchResult.h"
#include "dbserver/search/ServerAnswer.h"
#include "platform/com/ComPtr.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/Pointers.h"

class ActiveSearchCriteria;
class CDbNotificationEngine;
class ConnectionGroup;
class DbTransaction;
class FTSIndexingService;
class QueryConstructor;
class ServerSearchConditions;

class RunningSearch : public IRunningSearch, public boost::enable_shared_from_this<RunningSearch> {
 public:
  // A new running search of the folder, its thread started; the failures of init are
  // raised and the object released.
  static boost::shared_ptr<RunningSearch> create(const boost::shared_ptr<ConnectionGroup>& group,
                                                 const VersionedId& folderId, const VersionedId& storeId);
  ~RunningSearch() override;
  RunningSearch(const RunningSearch&) = delete;
  RunningSearch& operator=(const RunningSearch&) = delete;

  // ---- The search folder object's calls (IRunningSearch)
  bool isStopped() const override { return stopped_.load(); }
  const CLock& getLock() const override { return criteriaLock_; }
  // Runs a full search over the stored criteria and returns once its old results are
  // gone. Returns at once on a stopped search, and gives up when the search stops
  // before its thread takes the update. Raises the failure the thread reports.
  void onUpdateSearchCriteria() override;
  // The client stopped the search: a full search in progress stops adding results.
  void onStopSearch() override;

  // Unsubscribes, detaches the sink, stops the queue and marks the search stopped; every
  // step is done even when an unsubscription fails, whose HRESULT is then returned.
  HRESULT stop();

  // The sink's call on the committing thread: the notifications become queued events.
  HRESULT onNotify(_NOTIFICATION_ARRAY* notifications);

  const std::vector<Guid>& getSearchedFolders() const noexcept { return searchedFolders_; }
  const std::vector<Guid>& getTopFolders() const noexcept { return topFolders_; }
  const VersionedId& getFolderId() const noexcept { return folderId_; }
  const VersionedId& getStoreId() const noexcept { return storeId_; }
  const std::shared_ptr<ActiveSearchCriteria>& getCriteria() const noexcept { return criteria_; }
  DbAccessor& getAccessor() noexcept { return accessor_; }

  // ---- The server's part
  // The sub-select of the search's server hits united with the changed messages; empty
  // while the lists do not answer for every folder or name too many messages.
  std::string serverListSubquery() const;

 private:
  class SearchEventThread;
  friend class RunningSearchCreator;
  friend class RunningSearchServerProbe;  // tests of the server's part
  friend class RunningSearchProbe;        // tests of the single-message statement

  using ResultSet = std::set<SearchResult, SearchResultOrder>;

  RunningSearch();
  void init(const boost::shared_ptr<ConnectionGroup>& group, const VersionedId& folderId, const VersionedId& storeId);

  // ---- Life cycle and event loop (RunningSearch.cpp)
  void retrieveSearchCriteria();
  void subscribe(const std::vector<Guid>* folders);
  // Subscribes to the added folders (every searched folder when null), then drops the
  // folder subscriptions of the removed ones (all of them when null). The old and the
  // new subscriptions overlap meanwhile, so an event posted then is heard at least once;
  // one heard twice only brings a result up to date again.
  void resubscribe(const std::vector<Guid>* removed, const std::vector<Guid>* added);
  // Every subscription dropped, each tried; the first failure is raised after.
  void unsubscribeAll();
  void searchEventLoop();
  // One pass of the loop; false once the stop event ended it.
  bool runPass();
  // The waits of the batch of new messages and of the server's retry, read under
  // searchLock_.
  DWORD batchWait() const;
  bool retryDue(DWORD* wait) const;
  void processCriteriaUpdate();
  void handleEvent(const SearchEvent& event);
  bool isLogging() const;
  void logDebug(int line, const char* function, const std::wstring& text) const;
  std::wstring folderText() const;

  // ---- Results (RunningSearchResults.cpp)
  void loadSearchResults();
  bool addSearchResult(const SearchResult& entry, bool sendNotification, bool writeToTable);
  ResultSet::iterator eraseSearchResult(ResultSet::iterator position, bool sendNotification);
  bool modifySearchResult(ResultSet::iterator position, const SearchResult& entry, bool sendNotification);
  std::int32_t eraseMsgsFromSearchResultsTable(const std::vector<Guid>* folders);
  void saveContentsCount();
  void doSaveContentsCount(std::int32_t contentCount, std::int32_t unreadCount);
  HRESULT sendResultsChangedNotification(const Guid& messageId, ULONG change) noexcept;
  HRESULT sendResultsChangedNotifications(const std::vector<Guid>& messageIds, ULONG change) noexcept;
  HRESULT sendSearchCompleteNotification() noexcept;
  HRESULT sendTableReloadNotification() noexcept;
  void fillResultNotification(ULONG change, const Guid& messageId, void* chain, NOTIFICATION& out) const;
  void fillFolderNotification(void* chain, NOTIFICATION& out) const;
  HRESULT deliver(const char* function, const std::vector<std::string>& keys, ULONG count,
                  const std::function<void(NOTIFICATION*, void*)>& fill) noexcept;

  // ---- Notifications and incremental updates (RunningSearchUpdates.cpp)
  void processMessageNotification(const Guid& messageId);
  SearchResult performIncrementalSearch(const Guid& messageId);
  void processFolderNotification();
  void processNewMessages();
  // A search folder the group knows of: its folder events change no search's folders.
  bool isKnownSearchFolder(const Guid& folderId) const;

  // ---- Statement and full search (RunningSearchFullSearch.cpp)
  SqlClient::IStatementPtr prepareSearchStatement(DbTransaction& transaction, const std::vector<Guid>* folders,
                                                  bool useIndex, const Guid& messageId,
                                                  const std::set<short>* excluded);
  void performSearch(bool sendNotification, const std::vector<Guid>* removed, const std::vector<Guid>* added);
  void performFullSearch(const std::vector<Guid>* removed, const std::vector<Guid>* added);
  void insertSearchResultsToDBAndSendNotifications(const std::vector<SearchResult>& rows);
  // The one-statement fill: INSERT INTO search_results ... SELECT DISTINCT of the whole
  // search on the transaction; answers the rows added.
  std::int64_t insertResultsInOneStatement(DbTransaction& transaction, bool orderByDelivery, bool useIndex,
                                           const std::set<short>* excluded);
  // The rows of one search run after a failure or a stop: taken out of the set again
  // when they could not be written.
  void forgetResults(const std::vector<SearchResult>& rows) noexcept;
  // Writes the full-text candidates of the run into indexed_ids; true when the statements
  // are to join them, with the store's candidates lock then held in candidatesLock.
  bool createIndexTable(const std::vector<Guid>* added, std::unique_lock<std::mutex>& candidatesLock);
  void logStatement(const SqlClient::IStatementPtr& statement) const;

  // ---- The server's part (RunningSearchServer.cpp)
  void loadServerConditions();
  void eraseServerHits();
  void noteFailedResultFill(HRESULT hr) noexcept;
  // A full fill without added folders, an addition with them; the answer is asked for
  // unless given (or handed over by retryServerAnswer). Answers the answer's HRESULT.
  HRESULT fillServerHits(const std::vector<Guid>* added, const ServerAnswer* given = nullptr);
  void markOwnAnswer(const Guid& messageId);
  void retryServerAnswer();
  // Drops messageQuery when a flag differs.
  void setServerFlags(bool exact, bool all, bool ownMarked, bool answered, bool perFolder);

  // ---- The server's questions (RunningSearchServerRequests.cpp)
  // The mail folders among the folders of the search run (explicit or all); true when
  // there is one.
  bool mailFolderScope(const std::vector<Guid>* explicitFolders, std::vector<Guid>& out, bool* allMail);
  void collectServerAnswer(const std::vector<Guid>* explicitFolders, ServerAnswer& answer);
  HRESULT requestServerHits(const std::vector<Guid>& folders, const std::vector<std::string>* textIds,
                            std::vector<searchHits::Hit>& hits, bool& exact, std::vector<Guid>* exactFolders);
  HRESULT requestServerHitsPart(const std::vector<Guid>& folders, const std::vector<std::string>& textIds,
                                std::vector<searchHits::Hit>& hits, bool& exact);
  void markServerAnswerMissing(HRESULT hr, bool noMarker);
  void logWarning(int line, const char* function, const std::wstring& text) const;

  // The write transaction of a change, run again as the retry rule allows.
  template <class Work>
  void inRetriedWrite(const char* function, Work&& work);
  template <class Work>
  void inReadTransaction(Work&& work);

  // ---- Fields
  std::shared_ptr<ActiveSearchCriteria> criteria_;                // guarded by searchLock_
  std::vector<Guid> searchedFolders_;                             // guarded by searchLock_
  std::vector<Guid> topFolders_;                                  // guarded by searchLock_, sorted without duplicates
  std::shared_ptr<QueryConstructor> messageQuery_;                // guarded by searchLock_
  ResultSet results_;                                             // guarded by searchLock_
  bool resultsLoaded_ = false;                                    // guarded by searchLock_
  VersionedId folderId_;                                          // set once by init
  VersionedId storeId_;                                           // set once by init
  DbAccessor accessor_;                                           // bound once by init; used under searchLock_
  boost::shared_ptr<FTSIndexingService> indexingService_;         // set once by init
  ComPtr<CDbNotificationEngine> notificationEngine_;              // set once by init
  ComPtr<ComObject<RunningSearchSink>> sinkObject_;               // set once by init
  ComPtr<IDbAdviseSink> sink_;                                    // set once by init
  std::list<std::pair<Guid, unsigned long long>> subscriptions_;  // guarded by searchLock_
  unsigned long long folderCookie_ = 0;                           // guarded by searchLock_
  std::atomic<bool> stopped_{false};                              // written under searchLock_
  CLock searchLock_;
  std::unique_ptr<SearchEventThread> eventThread_;  // set once by init, released by the destructor
  RunningSearchEventQueue eventQueue_;
  RunningSearchUpdateError updateError_;
  CLock criteriaLock_;
  std::atomic<std::uint32_t> stopRequested_{0};
  // Set by stop before it waits for searchLock_: a pass then gives up waiting for the
  // index.
  std::atomic<bool> stopping_{false};
  boost::weak_ptr<ConnectionGroup> group_;                    // set once by init
  std::shared_ptr<ServerSearchConditions> serverConditions_;  // guarded by searchLock_
  bool changedIndexUsable_ = false;                           // guarded by searchLock_
  std::uint64_t serverNamedCount_ = 0;                        // guarded by searchLock_
  std::set<Guid> pendingNewMessages_;                         // guarded by searchLock_
  DWORD firstPendingTick_ = 0;                                // guarded by searchLock_
  std::map<Guid, std::uint32_t> textIdWaits_;                 // guarded by searchLock_
  DWORD retryBaseTick_ = 0;                                   // guarded by searchLock_
  DWORD retryDelay_ = 60000;                                  // guarded by searchLock_
  std::uint32_t retryCount_ = 0;                              // guarded by searchLock_
  std::atomic<std::uint32_t> stoppedByClient_{0};
  bool fillFromServerPending_ = false;  // guarded by searchLock_
  DWORD rerunBaseTick_ = 0;             // guarded by searchLock_
  DWORD rerunInterval_ = 0;             // guarded by searchLock_
  std::atomic<std::uint32_t> folderDeleted_{0};
  std::optional<ServerAnswer> handedAnswer_;  // guarded by searchLock_; for the next full fill
  // Set by tests only: run by resubscribe once the new subscriptions are made and before
  // the old ones go, so that a test can post a change exactly then.
  std::function<void()> betweenSubscriptions_;  // guarded by searchLock_
};
