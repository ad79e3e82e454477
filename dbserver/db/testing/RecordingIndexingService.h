#pragma once
// A recording indexing service for tests, and a creator that makes them: installed for
// the scope of a RecordingIndexingFactory, it counts the services it made, keeps them
// weakly, and raises the HRESULT it is told to fail with.

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <mutex>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/db/FTSIndexingService.h"

namespace vesk::testing {

class RecordingIndexingService final : public FTSIndexingService {
 public:
  void stop() override { ++stops; }
  void addConnectionGroup(const boost::shared_ptr<ConnectionGroup>& group, const boost::shared_ptr<ILogger>&) override {
    const std::lock_guard guard(mutex_);
    groups_.push_back(group);
  }
  int requestReindex(bool full) override { return reindex.exchange(full ? 2 : 1); }
  void addRemovedObjectsEvent(const Guid& namespaceId, ULONG count) override {
    const std::lock_guard guard(mutex_);
    removed_.emplace_back(namespaceId, count);
  }
  bool isIndexingDisabled() override { return disabled; }
  void addTask(const FTSIndexingTask& task) override {
    if (disabled) return;
    const std::lock_guard guard(mutex_);
    tasks_.push_back(task);
  }

  std::vector<FTSIndexingTask> tasks() {
    const std::lock_guard guard(mutex_);
    return tasks_;
  }
  std::size_t groupCount() {
    const std::lock_guard guard(mutex_);
    return groups_.size();
  }

  std::atomic<int> stops{0};
  std::atomic<int> reindex{0};
  std::atomic<bool> disabled{false};

 private:
  std::mutex mutex_;
  std::vector<boost::weak_ptr<ConnectionGroup>> groups_;  // guarded by mutex_
  std::vector<std::pair<Guid, ULONG>> removed_;           // guarded by mutex_
  std::vector<FTSIndexingTask> tasks_;                    // guarded by mutex_
};

class RecordingIndexingFactory {
 public:
  RecordingIndexingFactory()
      : previous_(FTSIndexingService::installCreator([this](const boost::shared_ptr<ILogger>&) {
          const std::lock_guard guard(mutex_);
          ++creations_;
          if (FAILED(failWith_)) raiseHResult(failWith_, __FILE__, __LINE__, "RecordingIndexingFactory", L"refused");
          auto made = boost::make_shared<RecordingIndexingService>();
          made_.push_back(made);
          return boost::shared_ptr<FTSIndexingService>(made);
        })) {}
  ~RecordingIndexingFactory() { FTSIndexingService::installCreator(std::move(previous_)); }
  RecordingIndexingFactory(const RecordingIndexingFactory&) = delete;
  RecordingIndexingFactory& operator=(const RecordingIndexingFactory&) = delete;

  int creations() {
    const std::lock_guard guard(mutex_);
    return creations_;
  }
  // The services made so far that are still alive.
  std::vector<boost::shared_ptr<RecordingIndexingService>> live() {
    const std::lock_guard guard(mutex_);
    std::vector<boost::shared_ptr<RecordingIndexingService>> alive;
    for (const auto& weak : made_)
      if (auto service = weak.lock()) alive.push_back(service);
    return alive;
  }
  void failWith(HRESULT hr) {
    const std::lock_guard guard(mutex_);
    failWith_ = hr;
  }

 private:
  std::mutex mutex_;
  int creations_ = 0;                                            // guarded by mutex_
  HRESULT failWith_ = S_OK;                                      // guarded by mutex_
  std::vector<boost::weak_ptr<RecordingIndexingService>> made_;  // guarded by mutex_
  FTSIndexingService::Creator previous_;
};

}  // namespace vesk::testing
