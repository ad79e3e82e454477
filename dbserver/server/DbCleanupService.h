#pragma once
// DbCleanupService: the connection group's cleanup, on a thread of its own
// ("CleanupService"). Each period, cut into slices of at most a minute, it runs the
// statistics procedure of every database of the profile after each slice and, after
// the last slice, the cleanups that writes scheduled in each store database (those of
// opened messages are put aside for later), the folder cleanup and the scan for failed
// conversions. At the longer attachment interval, while attachment aging is on, it
// removes the attachments and other sub-objects of old messages. The bytes it frees go
// to the profile's freed-bytes counter (DbBodyEvictionService::addEvictedBytes) and
// the number of removed objects to the full-text indexing service.
//
// The statements that run while the opened-message registry's lock is held (so that
// no message is opened or closed meanwhile) run in a transaction of their own that does
// not wait on row locks: a writer may hold a row the pass needs while it waits for that
// same registry lock to take exclusive access to a message. A lock conflict there ends
// the database's pass at once; the next slice tries again.
//
// Threads: everything runs on the service's thread; its members need no lock.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "dbserver/db/GroupServices.h"
#include "dbserver/server/DbGroupService.h"
#include "platform/wintypes.h"

class DbConnection;
class DbTransaction;

namespace AttachAgingSupport {
class AttachAgingKeeper;
}

class DbCleanupService : public IDbCleanupService, public DbGroupService {
 public:
  // Where the service reads its settings; empty members read the process's own: the
  // application server's cleanup period and the process-wide attachment aging values.
  struct Settings {
    // Milliseconds; 0 for the default period.
    std::function<ULONG()> cleanupPeriod;
    AttachAgingSupport::AttachAgingKeeper* aging = nullptr;
  };

  // One wait of the thread and what runs after it.
  struct WaitTime {
    DWORD milliseconds = 0;
    bool lastSlice = true;
    bool attachmentDue = false;
  };

  static constexpr DWORD kDefaultPeriodMs = 300000;
  static constexpr DWORD kSliceMs = 60000;
  static constexpr DWORD kDefaultAttachmentIntervalMs = 7200000;
  static constexpr int kScheduledRowsPerPass = 1000;
  static constexpr std::size_t kAttachmentCandidatesPerPass = 1000;

  // Raises the HRESULT of the group's log or of its logger.
  explicit DbCleanupService(const boost::shared_ptr<ConnectionGroup>& group);
  DbCleanupService(const boost::shared_ptr<ConnectionGroup>& group, Settings settings);
  // Ends the thread (a pass in progress runs to its end first).
  ~DbCleanupService() override;

  // Raises "Cannot start cleanup service" with the thread's failure.
  void startCleanupThread() override;

  // The wait before the slice (numbered from 1), whether it ends the period and whether
  // the attachment pass is due after it. Every slice counts as one minute towards the
  // attachment interval, whatever its length.
  WaitTime computeWaitTime(unsigned slice);
  // One pass over the common database (statistics only) and every store.
  void runCleanupService(bool partial, bool attachmentDue);
  // Whether the database's statistics were updated.
  bool runCleanupServiceForConnection(const boost::shared_ptr<DbConnection>& connection, bool partial,
                                      bool attachmentDue);
  // The scheduled cleanups of one store database.
  void performCleanup(const boost::shared_ptr<DbConnection>& connection);
  // The sub-objects of aged messages of one store database; the work goes into the
  // database's waiting transaction once the candidates are known.
  void performAttachmentCleanup(const boost::shared_ptr<DbConnection>& connection, DbTransaction& transaction);

  bool isFirstAttachmentPassDone() const noexcept { return firstAttachmentPassDone_; }

 private:
  class CleanupThread;

  void execute(HANDLE terminationEvent);
  ULONG cleanupPeriod() const;
  AttachAgingSupport::AttachAgingKeeper& aging() const;

  const Settings settings_;
  bool firstAttachmentPassDone_ = false;
  // Counted in 64 bits where it is multiplied by the slice length, so that long
  // intervals do not wrap.
  std::uint32_t slicesSinceAttachmentPass_ = 0;
  std::shared_ptr<CleanupThread> thread_;
};

namespace DbCleanupServiceCreator {
// The group's cleanup service with the process's settings, not yet started.
boost::shared_ptr<IDbCleanupService> create(const boost::shared_ptr<ConnectionGroup>& group);
}  // namespace DbCleanupServiceCreator
