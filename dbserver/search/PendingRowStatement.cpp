#include "dbserver/search/PendingRowStatement.h"

#include <cassert>
#include <utility>

#include "dbserver/search/FTSIndexingServiceImpl.h"

namespace {

constexpr auto kIndexing = FTSIndexingServiceImpl::Connection::indexing;

}  // namespace

PendingRowStatement::PendingRowStatement(FTSIndexingServiceImpl& service) : service_(service) {}

PendingRowStatement::~PendingRowStatement() {
  // Left by an exception or an early return: the answer is read all the same, or the
  // connection would be out of step with the daemon for the next statement. Nothing may
  // leave a destructor; the runner has logged any failure itself.
  try {
    finish();
  } catch (...) {
  }
}

void PendingRowStatement::send(const std::string& statement, const Guid& namespaceId, std::int64_t objectVersion) {
  assert(!pending_);
  statement_ = statement;
  namespaceId_ = namespaceId;
  objectVersion_ = objectVersion;
  errorNumber_ = 0;
  errorText_.clear();
  sent_ = service_.sendSingleQuery(kIndexing, statement_, errorNumber_, errorText_);
  pending_ = true;
}

HRESULT PendingRowStatement::finish() {
  if (!pending_) return S_OK;
  pending_ = false;
  HRESULT hr = sent_;
  if (SUCCEEDED(hr)) hr = service_.readSingleAnswer(kIndexing, statement_, errorNumber_, errorText_);
  return service_.completeQuery(kIndexing, statement_, hr, errorNumber_, std::move(errorText_), namespaceId_,
                                objectVersion_, true);
}
