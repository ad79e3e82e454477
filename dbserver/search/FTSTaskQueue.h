#pragma once
// The indexing service's queue of tasks, oldest first. An update replaces the queued
// updates of the same object and saved version in constant time, and the REPLACE INTO
// statements the queue keeps are held to a budget of bytes: an update that would go over
// it is queued without its statement and is indexed from the cache database when it runs,
// so a queue that the daemon cannot drain (stopped, or slower than the saves) holds ids,
// not the texts of every message saved meanwhile.

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstddef>
#include <deque>
#include <optional>

#include "dbserver/db/FTSIndexingTask.h"

class FTSTaskQueue {
 public:
  // The statements' bytes a queue keeps at most by default.
  static constexpr std::size_t kDefaultStatementBudget = 4u << 20;

  explicit FTSTaskQueue(std::size_t statementBudget = kDefaultStatementBudget);

  // Appends the task. An update first takes out every queued update of the same object
  // and saved object version; when one of those did not keep other versions, the new one
  // does not either.
  void pushBack(FTSIndexingTask task);
  // Puts the task before all others (a failed update tried again).
  void pushFront(FTSIndexingTask task);
  // The oldest task, taken out; nothing when the queue is empty.
  std::optional<FTSIndexingTask> popFront();
  // Takes out every task of the namespace.
  void eraseNamespace(const Guid& namespaceId);
  // Takes out every task, oldest first.
  std::deque<FTSIndexingTask> takeAll();

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  // The bytes of the statements the queue holds.
  std::size_t statementBytes() const { return statementBytes_; }

 private:
  struct Entry {
    // Mutable so that a popped task's statement can be moved out; its key fields stay
    // as they were while it is in the queue.
    mutable FTSIndexingTask task;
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
  using Tasks = boost::multi_index_container<
      Entry,
      boost::multi_index::indexed_by<boost::multi_index::sequenced<boost::multi_index::tag<Order>>,
                                     boost::multi_index::hashed_non_unique<
                                         boost::multi_index::tag<ByKey>,
                                         boost::multi_index::const_mem_fun<Entry, Entry::Key, &Entry::key>, KeyHash>>>;

  // Drops the statement of an update that the budget has no room for.
  void admit(FTSIndexingTask& task);
  void forget(const FTSIndexingTask& task) { statementBytes_ -= task.statement.size(); }

  const std::size_t statementBudget_;
  Tasks tasks_;
  std::size_t statementBytes_ = 0;
};
