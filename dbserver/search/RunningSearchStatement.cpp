// The search statement of a running search, built by the query construction over the
// search's table strategy.

#include "common/ErrorLocation.h"
#include "dbserver/search/RunningSearch.h"
#include "platform/hresults.h"

SqlClient::IStatementPtr RunningSearch::prepareSearchStatement(DbTransaction&, const std::vector<Guid>*, bool,
                                                               const Guid&, const std::set<short>*) {
  VESK_HERE("RunningSearch::prepareSearchStatement").raise(E_NOTIMPL, L"The query construction is not there yet");
}

std::int64_t RunningSearch::insertResultsInOneStatement(DbTransaction&, bool, bool, const std::set<short>*) {
  VESK_HERE("RunningSearch::insertResultsInOneStatement").raise(E_NOTIMPL, L"The query construction is not there yet");
}

void RunningSearch::logStatement(const SqlClient::IStatementPtr&) const {}
