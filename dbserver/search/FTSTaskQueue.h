#pragma once
// The indexing service's queue of tasks, oldest first. An update replaces the queued
// updates of the same object and saved version in constant time, and the REPLACE INTO
// statements the queue keeps are held to a budget of bytes: an update that would go over
// it is queued without its statement and is indexed from the cache database when it runs,
// so a queue that the daemon cannot drain (stopped, or slower than the saves) holds ids,
// not the texts of every message saved meanwhile.
//
// Each task is numbered as it is queued, so that a reader of the index can wait until
// every task queued before a given moment has been carried out: an update that takes
// the place of queued ones keeps the lowest of their numbers, as it does their work.

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "dbserver/db/FTSIndexingTask.h"

class FTSTaskQueue {
 public:
  // The statements' bytes a queue keeps at most by default.
  static constexpr std::size_t kDefaultStatementBudget = 4u << 20;

  // A task taken out with its number.
  struct Queued {
    FTSIndexingTask task;
    std::uint64_t number = 0;
  };

  explicit FTSTaskQueue(std::size_t statementBudget = kDefaultStatementBudget);

  // Appends the task and answers the next number, which it takes. An update first takes
  // out every queued update of the same object and saved object version; when one of
  // those did not keep other versions, the new one does not either, and it is kept under
  // the lowest of their numbers.
  std::uint64_t pushBack(FTSIndexingTask task);
  // Puts the task, under the number it was taken out with, before all others (a failed
  // update tried again).
  void pushFront(FTSIndexingTask task, std::uint64_t number);
  // The oldest task, taken out; nothing when the queue is empty.
  std::optional<Queued> popFront();
  // Takes out every task of the namespace.
  void eraseNamespace(const Guid& namespaceId);
  // Takes out every task, oldest first.
  std::deque<FTSIndexingTask> takeAll();

  // The number of the last task queued (0 before the first).
  std::uint64_t lastNumber() const { return lastNumber_; }
  // The lowest number of the queued tasks; nothing when the queue is empty.
  std::optional<std::uint64_t> lowestNumber() const;

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  // The bytes of the statements the queue holds.
  std::size_t statementBytes() const { return statementBytes_; }

 private:
  struct Entry {
    // Mutable so that a popped task's statement can be moved out; its key fields stay
    // as they were while it is in the queue.
    mutable FTSIndexingTask task;
    std::uint64_t number = 0;
    // The update's object and saved version, hashed together; other tasks have none.
    struct Key {
      Guid objectId;
      std::int64_t savedObjectVersion = 0;
      bool update = false;
      bool operator==(const Key&) const = default;
    };
    Key key() const { return {task.objectId, task.savedObjectVersion, task.operation == FTSIndexingTask::update}; }
  };
  struct KeyHash {
    std::size_t operator()(const Entry::Key& key) const;
  };
  struct Order {};
  struct ByKey {};
  struct ByNumber {};
  using Tasks = boost::multi_index_container<
      Entry,
      boost::multi_index::indexed_by<
          boost::multi_index::sequenced<boost::multi_index::tag<Order>>,
          boost::multi_index::hashed_non_unique<boost::multi_index::tag<ByKey>,
                                                boost::multi_index::const_mem_fun<Entry, Entry::Key, &Entry::key>,
                                                KeyHash>,
          boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByNumber>,
                                                 boost::multi_index::member<Entry, std::uint64_t, &Entry::number>>>>;

  // Drops the statement of an update that the budget has no room for.
  void admit(FTSIndexingTask& task);
  void forget(const FTSIndexingTask& task) { statementBytes_ -= task.statement.size(); }

  const std::size_t statementBudget_;
  Tasks tasks_;
  std::size_t statementBytes_ = 0;
  std::uint64_t lastNumber_ = 0;
};
