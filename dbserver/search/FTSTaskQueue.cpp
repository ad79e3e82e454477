/*
 * Queues indexing tasks in order, numbering each one pushed at the back and bounding the statement
 * text they hold together. Tasks enter through admit, which charges their text to a shared byte
 * count, and popFront takes them out again. An index by number yields the lowest number still
 * queued.
 */
#include "dbserver/search/FTSTaskQueue.h"

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <utility>

std::size_t FTSTaskQueue::KeyHash::operator()(const Entry::Key& key) const {
  std::size_t seed = key.objectId.hash();
  boost::hash_combine(seed, key.savedObjectVersion);
  boost::hash_combine(seed, key.update);
  return seed;
}

FTSTaskQueue::FTSTaskQueue(std::size_t statementBudget) : statementBudget_(statementBudget) {}

void FTSTaskQueue::admit(FTSIndexingTask& task) {
  // Over budget, only the prepared text is dropped; the task is still queued, with an empty
  // statement that adds nothing to the count.
  if (statementBytes_ + task.statement.size() > statementBudget_) {
    task.statement.clear();
    task.statement.shrink_to_fit();
  }
  statementBytes_ += task.statement.size();
}

std::uint64_t FTSTaskQueue::pushBack(FTSIndexingTask task) {
  std::uint64_t number = ++lastNumber_;
  if (task.operation == FTSIndexingTask::update) {
    auto& byKey = tasks_.get<ByKey>();
    const auto [first, last] = byKey.equal_range(Entry::Key{task.objectId, task.savedObjectVersion, true});
    for (auto at = first; at != last; ++at) {
      // One merged update that must not keep other versions decides for the result.
      if (!at->task.keepOtherVersions) task.keepOtherVersions = false;
      // The merged task goes to the back but keeps the oldest number: with 4 queued and 10 just
      // issued, it is stored as 4 while 10 is returned, so lowestNumber stays at 4 or below.
      number = std::min(number, at->number);
      forget(at->task);
    }
    byKey.erase(first, last);
  }
  admit(task);
  tasks_.push_back(Entry{std::move(task), number});
  return lastNumber_;
}

// Takes the caller's number, issues no new one and merges no duplicates.
void FTSTaskQueue::pushFront(FTSIndexingTask task, std::uint64_t number) {
  admit(task);
  tasks_.push_front(Entry{std::move(task), number});
}

std::optional<FTSTaskQueue::Queued> FTSTaskQueue::popFront() {
  if (tasks_.empty()) return std::nullopt;
  Queued taken{std::move(tasks_.front().task), tasks_.front().number};
  forget(taken.task);
  tasks_.pop_front();
  return taken;
}

std::optional<std::uint64_t> FTSTaskQueue::lowestNumber() const {
  const auto& byNumber = tasks_.get<ByNumber>();
  if (byNumber.empty()) return std::nullopt;
  return byNumber.begin()->number;
}

void FTSTaskQueue::eraseNamespace(const Guid& namespaceId) {
  for (auto at = tasks_.begin(); at != tasks_.end();) {
    if (at->task.namespaceId == namespaceId) {
      forget(at->task);
      at = tasks_.erase(at);
    } else {
      ++at;
    }
  }
}

std::deque<FTSIndexingTask> FTSTaskQueue::takeAll() {
  std::deque<FTSIndexingTask> taken;
  for (const Entry& entry : tasks_) taken.push_back(std::move(entry.task));
  tasks_.clear();
  statementBytes_ = 0;
  return taken;
}
