#pragma once
// PendingRowStatement: the REPLACE INTO of one paged row, sent on the indexing connection
// with its answer not read yet, so that the indexing thread reads and builds the next row
// while the daemon stores this one. One statement at a time is outstanding: its answer is
// read (finish) before anything else goes out on the connection. The text is kept, so
// that a failed answer takes the statement runner's own failure path (reconnect and one
// retry of the same statement, the failure counters, the parse-error check) as a
// statement run in one call does.

#include <boost/noncopyable.hpp>
#include <cstdint>
#include <string>

#include "common/Guid.h"
#include "platform/hresults.h"

class FTSIndexingServiceImpl;

class PendingRowStatement : private boost::noncopyable {
 public:
  // The service must outlive this object.
  explicit PendingRowStatement(FTSIndexingServiceImpl& service);
  // Reads an answer still owed, so that the connection is ready for the next statement.
  ~PendingRowStatement();

  // Sends the statement of the row `objectVersion` of the namespace. Nothing may be
  // pending (finish first).
  void send(const std::string& statement, const Guid& namespaceId, std::int64_t objectVersion);
  // S_OK when nothing is pending; else the statement runner's result for the pending
  // statement, which is then no longer pending.
  HRESULT finish();
  bool pending() const { return pending_; }

 private:
  FTSIndexingServiceImpl& service_;
  std::string statement_;
  Guid namespaceId_;
  std::int64_t objectVersion_ = 0;
  bool pending_ = false;
  // The result of sending, with the error it gave.
  HRESULT sent_ = S_OK;
  unsigned errorNumber_ = 0;
  std::string errorText_;
};
