#pragma once
// CDbNotificationEngine: the publish-and-subscribe hub of a connection group.
// Subscribers register an advise sink under a text key and a mask of event types;
// producers post MAPI notification arrays under a list of keys (or to a given list of
// sinks). A synchronous sink gets an array at once on the posting thread, the others
// later, in posting order, on the engine's "NotificationThread". An array in which
// every notification carries the sequence marker goes to every sink on that thread.
// Object events of committed writes are posted per table and one by one under the
// store, object, client-change and child keys.
//
// Locks: the subscription lock, the queue lock and the thread lock; none is held with
// another, and none while a sink runs, so a sink may subscribe and unsubscribe from
// its callback. The free-threaded object aggregates the marshaler and a data-object
// external connection; its class identifier reaches the in-process operations.

#include <array>
#include <atomic>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbNotification.h"
#include "dbserver/db/DbNotificationSender.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/db/ProfileLogSource.h"
#include "platform/com/ComObject.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"
#include "platform/kernel/Handle.h"

// The class identifier, which gives the implementation object itself.
VESK_DEFINE_IID(IID_CDbNotificationEngine, 0x56B24875, 0x544D, 0x41DF, 0xB6, 0x26, 0xEC, 0xF5, 0x88, 0x73, 0x8A, 0xFB);

class CDbNotificationEngine : public ComObjectRoot, public IDbNotificationEngine, public IDbNotificationSender {
 public:
  static constexpr auto interfaceMap() {
    return std::array{
        comInterface<CDbNotificationEngine, IDbNotificationEngine>(),
        comClassIdentity<CDbNotificationEngine, IDbNotificationEngine>(IID_CDbNotificationEngine),
        comAggregate<CDbNotificationEngine>(IID_IMarshal, &CDbNotificationEngine::marshaler_),
        comAggregate<CDbNotificationEngine>(IID_IExternalConnection, &CDbNotificationEngine::connection_)};
  }

  // One subscriber's sink, shared by its subscription, by queued events and by the
  // sink lists of tables. The sink's reference goes with the last holder.
  struct NotifSinkHolder {
    NotifSinkHolder(IDbAdviseSink* adviseSink, bool isSynchronous) : sink(adviseSink), synchronous(isSynchronous) {}

    const ComPtr<IDbAdviseSink> sink;
    const bool synchronous;
    // Set when a delivery failed with RPC_S_SERVER_UNAVAILABLE; the subscription is
    // then removed at the next posting that collects it.
    std::atomic<bool> dead{false};
  };
  using NotifSinkHolderPtr = std::shared_ptr<NotifSinkHolder>;
  using NotificationArrayHolder = MapiArrayHolder<_NOTIFICATION_ARRAY>;

  // A new engine for the group, its notification thread running, asked for
  // IDbNotificationEngine.
  static HRESULT create(IProfileLogSource& group, IDbNotificationEngine** out) noexcept;

  CDbNotificationEngine() = default;
  ~CDbNotificationEngine();

  HRESULT FinalConstruct();
  void FinalRelease();
  // Makes the logger from the group's log and starts the notification thread.
  HRESULT init(IProfileLogSource& group) noexcept;

  HRESULT getConnection(IAppConnection** out) override;
  HRESULT getLastError(long hr, _DbError** out) override;
  HRESULT subscribe(const char* key, ULONG mask, IDbAdviseSink* sink, int synchronous,
                    unsigned long long* cookie) override;
  HRESULT unsubscribe(unsigned long long cookie) override;
  HRESULT notify(const char* key, _NOTIFICATION_ARRAY* notifications) override;

  // Starts the notification thread unless one exists.
  HRESULT startNotificationThread() noexcept;
  // Ends the notification thread once the events queued before have been delivered.
  // Postings made meanwhile stay queued until the thread runs again.
  void shutdownNotificationThread() noexcept;

  // Posts the array to the subscriptions of each key (a key given twice counts twice)
  // whose mask holds one of its event types. The engine takes an owned array out of
  // the holder when it makes an event, and copies one it does not own; otherwise the
  // holder keeps it.
  HRESULT notifyWithKeyList(const std::vector<std::string>& keys, NotificationArrayHolder& notifications) noexcept;
  // Converts the events and posts them under the keys.
  HRESULT notifyWithKeyList(const std::vector<std::string>& keys, const DbNotificationList& list) noexcept;
  // Posts copies of the records, in order, to exactly the given sinks.
  HRESULT notifyWithSinkList(const std::vector<NotifSinkHolderPtr>& holders,
                             const std::list<std::shared_ptr<NOTIFICATION>>& notifications) noexcept;
  // Posts the events of a committed write: per-table batches under their "T" keys in
  // key order, then each event under its store, object, client-change and child keys.
  HRESULT notifyDbNotifications(const DbNotificationList& list) override;
  // The notification counter; it stays 0 for the engine's life.
  unsigned getNotificationCounter() const noexcept { return notificationCounter_; }

 private:
  struct NotifSink {
    unsigned long long cookie;
    std::string key;
    ULONG mask;
    NotifSinkHolderPtr holder;
  };
  struct ByKey {};
  struct ByCookie {};
  using Subscriptions = boost::multi_index_container<
      NotifSink,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByKey>,
                                                 boost::multi_index::member<NotifSink, std::string, &NotifSink::key>>,
          boost::multi_index::hashed_unique<
              boost::multi_index::tag<ByCookie>,
              boost::multi_index::member<NotifSink, unsigned long long, &NotifSink::cookie>>>>;

  // How an event's sinks are served.
  enum class DeliveryKind { AllOnThread = 2, Split = 3 };
  // Where dispatchEvent runs.
  enum class DispatchMode { PostingThread = 0, NotificationThread = 1 };

  struct Event {
    DeliveryKind deliveryKind = DeliveryKind::Split;
    std::vector<NotifSinkHolderPtr> sinks;
    // Freed with the event, through the allocator that made it.
    NotificationArrayHolder notifications{nullptr};
    DWORD createdTick = 0;
  };
  using EventPtr = std::shared_ptr<Event>;

  class NotificationThread;

  // The implementations behind the entry points, virtual so that each entry point
  // reaches the object's own.
  virtual HRESULT AS_getConnection(IAppConnection** out);
  virtual HRESULT AS_getLastError(long hr, _DbError** out);
  virtual HRESULT AS_subscribe(const char* key, ULONG mask, IDbAdviseSink* sink, int synchronous,
                               unsigned long long* cookie);
  virtual HRESULT AS_unsubscribe(unsigned long long cookie);
  virtual HRESULT AS_notify(const char* key, _NOTIFICATION_ARRAY* notifications);

  std::vector<NotifSinkHolderPtr> collectSinks(const std::vector<std::string>& keys, ULONG bits);
  HRESULT postEvent(const std::vector<NotifSinkHolderPtr>& holders, NotificationArrayHolder& notifications) noexcept;
  EventPtr makeEvent(const std::vector<NotifSinkHolderPtr>& holders, NotificationArrayHolder& notifications);
  void dispatchEvent(const Event& event, DispatchMode mode);
  void logDispatchStart(const _NOTIFICATION_ARRAY& notifications);
  void postObjectEvent(const DbNotification& event);

  void eventQueueAdd(EventPtr event);
  EventPtr eventQueueRemove(HANDLE terminationEvent);
  void notificationEventLoop(HANDLE terminationEvent);

  bool isLogging(int severity, unsigned facility) const;
  void log(int severity, unsigned facility, const char* function, const std::wstring& text, HRESULT hr = S_OK);
  // Logs and records an error and gives hr back.
  HRESULT fail(HRESULT hr, unsigned facility, const char* function, const std::wstring& text);
  // Logs and records a caught exception and gives its HRESULT.
  HRESULT handleException(const std::exception& error, const char* function) noexcept;

  CLock subscriptionLock_;
  Subscriptions subscriptions_;           // guarded by subscriptionLock_
  unsigned long long cookieCounter_ = 0;  // guarded by subscriptionLock_

  CLock queueLock_;
  std::list<EventPtr> queue_;    // guarded by queueLock_
  UniqueHandle queueSemaphore_;  // made by FinalConstruct, closed by FinalRelease
  bool queueRunning_ = true;     // the loop takes events; guarded by queueLock_

  CLock threadLock_;
  std::shared_ptr<NotificationThread> notificationThread_;  // guarded by threadLock_

  boost::shared_ptr<ILogger> logger_;  // set once by init
  ErrorReporter errorReporter_;
  const unsigned notificationCounter_ = 0;

  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
};
