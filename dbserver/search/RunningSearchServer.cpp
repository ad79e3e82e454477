// The mail server's part of a running search as far as a search without server text
// conditions needs it: no conditions are loaded, the server-list subquery is empty, the
// search's hits go with its folder, and a failed fill needs no retry.

#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchTransactions.h"
#include "dbserver/search/ServerSearchConditions.h"

void RunningSearch::loadServerConditions() {
  serverConditions_.reset();
  changedIndexUsable_ = false;
  messageQuery_.reset();
}

std::string RunningSearch::serverListSubquery() const { return {}; }

void RunningSearch::eraseServerHits() {
  bool exists = false;
  inReadTransaction([&](DbTransaction& transaction) {
    const SqlClient::IStatementPtr row =
        transaction.prepare("select 1 from rdb$relations where rdb$relation_name = 'SEARCH_HITS'");
    row->Execute();
    exists = row->Fetch();
  });
  if (!exists) return;
  inRetriedWrite("RunningSearch::eraseServerHits", [&](DbTransaction& transaction) {
    sqlClientUtils::bindAndExecute(transaction.prepare("delete from search_hits where folder_id = ?"), folderId_.id);
  });
}

void RunningSearch::noteFailedResultFill(HRESULT) noexcept {}

void RunningSearch::fillServerHits(const std::vector<Guid>*) {}

void RunningSearch::markOwnAnswer(const Guid&) {}

void RunningSearch::retryServerAnswer() {}
