// The search statement of a running search, built by the query construction over the
// search's table strategy: the messages of the searched folders that match the
// criteria, with their id, version, unread flag and parent.

#include <boost/format.hpp>
#include <cstdio>

#include "common/SafeFormat.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/search/FtsQueryHelper.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchStrategy.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "dbserver/tables/QueryConstructor.h"
#include "platform/text/Utf.h"
#include "sqlclient/Exception.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/IRow.h"
#include "sqlclient/IStatement.h"

namespace {

constexpr const char* kFile = "RunningSearchStatement";
// Both the insert wrapper, as q.parent_id, and performIncrementalSearch, as "parent_id", read the
// column under this alias.
constexpr const char* kParentColumn = "o.parent_id as parent_id";

// The full-text operations of the restriction translation; it keeps no state.
const FtsQueryHelper& fullTextOperations() {
  static const FtsQueryHelper helper;
  return helper;
}

// Widens by bit pattern, not by value: ids from 0x8000 up are negative as short, so -32768 becomes
// 32768 and -1 becomes 65535.
std::set<std::uint16_t> storedIds(const std::set<short>& ids) {
  std::set<std::uint16_t> out;
  for (const short id : ids) out.insert(static_cast<std::uint16_t>(id));
  return out;
}

// Each byte gives two digits with its leading zero kept, so 0x0A becomes "0A" and the 16 bytes
// make the 32 digits that an x'...' literal needs.
std::string hexOf(const Guid& id) {
  std::string text;
  char digits[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", id.bytes()[i]);
    text += digits;
  }
  return text;
}

// Turns one bound parameter into log text. Null is tested before the type, and a blob is loaded
// whole, so the text can be as long as the blob.
std::string parameterText(SqlClient::IRow& params, int column) {
  if (params.IsNull(column)) return "<null>";
  switch (params.ColumnType(column)) {
    case SqlClient::DataType::String: {
      std::string value;
      params.Get(column, value);
      return value;
    }
    case SqlClient::DataType::Blob: {
      SqlClient::IBlobPtr blob;
      params.Get(column, blob);
      std::string value;
      if (blob) blob->Load(value);
      return value;
    }
    case SqlClient::DataType::SmallInt:
    case SqlClient::DataType::Integer: {
      std::int32_t value = 0;
      params.Get(column, value);
      return std::to_string(value);
    }
    case SqlClient::DataType::BigInt: {
      std::int64_t value = 0;
      params.Get(column, value);
      return std::to_string(value);
    }
    case SqlClient::DataType::Float:
    case SqlClient::DataType::Double: {
      double value = 0;
      params.Get(column, value);
      return (boost::format("%1%") % value).str();
    }
    default: return "<other data type>";
  }
}

}  // namespace

// Works in two forms. A set messageId asks about that one message: the server's hit list, the
// full-text operations and the excluded ids are then left out whatever the caller passed, and the
// built query is kept in messageQuery_ for the next message. An unset id builds a new query for
// the whole scope on each call.
SqlClient::IStatementPtr RunningSearch::prepareSearchStatement(DbTransaction& transaction,
                                                               const std::vector<Guid>* folders, bool useIndex,
                                                               const Guid& messageId, const std::set<short>* excluded) {
  const bool single = messageId.isSet();
  std::shared_ptr<QueryConstructor> query = single ? messageQuery_ : nullptr;
  if (!query) {
    // The strategy keeps the bare folders pointer, so a single-message call, whose query outlives
    // this call, must pass null folders, as performIncrementalSearch does.
    const auto strategy = RunningSearchStrategy::create(*this, folders, !single, true);
    const std::set<std::uint16_t> absent =
        excluded != nullptr && !single ? storedIds(*excluded) : std::set<std::uint16_t>();
    const bool fullText = useIndex && !single;
    QuerySearchInputs inputs;
    inputs.serverTextCriteria = serverConditions_.get();
    inputs.absentPropIds = excluded != nullptr && !single ? &absent : nullptr;
    inputs.fullTextQuery = fullText ? &fullTextOperations() : nullptr;
    query = QueryConstructor::create(
        nullptr, nullptr, criteria_ ? criteria_->restriction.get() : nullptr, tableKind::contents, strategy,
        accessor_.getLogger(), single ? queryLimit::byIdentifier : queryLimit::none, kParentColumn, fullText, inputs);
    // The kept query belongs to the scope it was built for; processFolderNotification resets it
    // before it replaces the searched folders.
    if (single) messageQuery_ = query;
  }
  SqlClient::IStatementPtr statement = query->prepareQuery(transaction, messageId);
  logStatement(statement);
  return statement;
}

// Lets the database store the results itself: the search becomes the inner select of one INSERT,
// so no row is fetched here, and the count of inserted rows is returned. Unlike
// prepareSearchStatement it reads criteria_ without a null test, so the criteria must be set.
std::int64_t RunningSearch::insertResultsInOneStatement(DbTransaction& transaction, bool orderByDelivery, bool useIndex,
                                                        const std::set<short>* excluded) {
  const auto strategy = RunningSearchStrategy::create(*this, nullptr, true, orderByDelivery);
  const std::set<std::uint16_t> absent = excluded != nullptr ? storedIds(*excluded) : std::set<std::uint16_t>();
  QuerySearchInputs inputs;
  inputs.serverTextCriteria = serverConditions_.get();
  inputs.absentPropIds = excluded != nullptr ? &absent : nullptr;
  inputs.fullTextQuery = useIndex ? &fullTextOperations() : nullptr;
  const auto query =
      QueryConstructor::create(nullptr, nullptr, criteria_->restriction.get(), tableKind::contents, strategy,
                               accessor_.getLogger(), queryLimit::none, kParentColumn, useIndex, inputs);
  // DISTINCT is needed because the inner query can name a message twice. In a recursive search
  // with folder A and its subfolder B both as top folders, a message in B matches through each of
  // them. The folder id stands in the text as hex digits, so it needs no quoting.
  const SqlClient::IStatementPtr statement =
      query->prepareWrapped(transaction,
                            "INSERT INTO search_results (folder_id, parent_id, result_id, unread) SELECT DISTINCT x'" +
                                hexOf(folderId_.id) + "', q.parent_id, q.id, q.unread FROM (",
                            ") q");
  logStatement(statement);
  statement->Execute();
  return statement->AffectedRows();
}

// Serves both statement builders and runs before the statement is executed, so the text is logged
// even when execution fails. It returns early without logging because reading the parameters may
// load whole blobs.
void RunningSearch::logStatement(const SqlClient::IStatementPtr& statement) const {
  constexpr const char* function = "RunningSearch::prepareSearchStatement";
  if (!isLogging()) return;
  std::string list = "Query params:\n";
  try {
    const SqlClient::IRowPtr params = statement->GetParams();
    // Parameter columns count from 1. A null row leaves the list empty, and a LogicException is
    // taken to mean that the statement has no parameters; the SQL itself is logged in either case.
    for (int i = 1; params && i <= params->Columns(); ++i) {
      list += std::to_string(i) + ": " + parameterText(*params, i) + "\n";
    }
  } catch (const SqlClient::LogicException&) {
    logDebug(__LINE__, function, L"Executing search request without parameters");
  }
  logDebug(__LINE__, function, utf::utf8ToWide((boost::format("%1%\n%2%") % statement->Sql() % list).str()));
}
