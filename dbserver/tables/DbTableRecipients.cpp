// The recipient rows of a recipient table, read through the recipient storage.
#include <string>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "common/SizeCast.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "platform/hresults.h"
#include "sqlclient/IStatement.h"

namespace {

// The low word 0x0003 is the PT_LONG type, which is why the loaded id is read from Value.ul below.
constexpr ULONG kRowIdTag = 0x30000003;
constexpr ULONG kObjectTypeTag = 0x0FFE0003;

// One placeholder is already in the literal and the loop adds the rest from 1, so a count of 3
// ends in "in (?, ?, ?)". The placeholder for object_version comes first, which shifts the ids to
// parameter 2 and up.
std::string recipientBatchSql(std::uint32_t count) {
  std::string sql = "select * from recipient where object_version = ? and x30000003 in (?";
  sql.reserve(sql.size() + 3 * count + 1);
  for (std::uint32_t i = 1; i < count; ++i) sql += ", ?";
  sql += ")";
  return sql;
}

}  // namespace

// A rowId of 0 means the id is not known: the reference is then passed with its flag false.
HRESULT DbTableAccessor::readRecipientColumn(SqlClient::IStatement& statement, ULONG rowId, const std::string& column,
                                             ULONG tag, SPropValue& value, void* parent) {
  RecipientHolder holder(table_->getTableLogger());
  return holder.loadPropFromStatement(RecipientRowRef{rowId, rowId != 0}, statement, column, value, tag, parent);
}

// The two branches exclude each other. With stored ids present, each requested column is loaded
// from the fetched row, computed ones included; the computed branch runs only when nothing has to
// be read from storage.
void DbTableAccessor::loadRowSetFromRecipients(const SPropTagArray& columns,
                                               const PropertyAccessor::RequestSet& storedIds,
                                               const std::set<ULONG>& computedTags, const RequestedObjects& objects,
                                               SRowSet& rows) {
  static constexpr const char* kWhere = "DbTableAccessor::loadRowSetFromRecipients";
  StrategyTransaction transaction(*strategy_, takeTransaction());
  if (!storedIds.empty()) {
    RecipientHolder holder(table_->getTableLogger());
    const std::int64_t messageVersion = strategy_->getParentVersion();
    auto next = objects.begin();
    while (next != objects.end()) {
      const auto remaining = size_cast<std::uint32_t>(static_cast<std::size_t>(std::distance(next, objects.end())));
      // Splits the objects into statements of at most kRecipientBatch ids. If the limit were 100,
      // 250 objects would take three statements, of 100, 100 and 50 ids.
      const std::uint32_t count = std::min<std::uint32_t>(remaining, kRecipientBatch);
      const SqlClient::IStatementPtr statement = transaction->prepare(recipientBatchSql(count));
      statement->Set(1, messageVersion);
      // Advancing next together with j leaves it on the first object of the following batch, which
      // is what ends the outer loop.
      for (std::uint32_t j = 0; j < count; ++j, ++next)
        statement->Set(static_cast<int>(j + 2), static_cast<std::int32_t>(DbUtilities::numberFromGuid(next->first)));
      statement->Execute();
      while (statement->Fetch()) {
        SPropValue rowIdValue{};
        // The row's identity is not known before this load, so an empty reference is passed.
        // Anything but S_OK raises, warnings included, because the id decides where the row goes.
        if (holder.loadPropFromStatement(RecipientRowRef{}, *statement, {}, rowIdValue, kRowIdTag, nullptr) != S_OK)
          VESK_HERE(kWhere).raise(MAPI_E_CORRUPT_DATA, L"RowId is not filled");
        const ULONG rowId = rowIdValue.Value.ul;
        // Fetched rows are matched by id and not by position, so the order in which the database
        // returns them does not matter.
        const auto entry = objects.find(DbUtilities::guidFromNumber(rowId));
        if (entry == objects.end()) continue;
        // One object can stand at several places in the row set; the single fetched row fills each
        // of them.
        for (const auto& [instance, index] : entry->second.rows) {
          if (index >= rows.cRows) VESK_HERE(kWhere).raise(E_INVALIDARG, L"Row index outside the row set");
          SRow& row = rows.aRow[index];
          for (ULONG i = 0; i < row.cValues && i < columns.cValues; ++i) {
            const HRESULT hr = holder.loadPropFromStatement(RecipientRowRef{rowId, true}, *statement, {},
                                                            row.lpProps[i], columns.aulPropTag[i], row.lpProps);
            // Unlike the row id check, success codes other than S_OK pass here.
            if (FAILED(hr)) VESK_HERE(kWhere).raise(hr);
          }
        }
      }
    }
  } else if (!computedTags.empty()) {
    const boost::shared_ptr<ILogger> logger = table_->getTableLogger();
    for (ULONG i = 0; i < columns.cValues; ++i) {
      const ULONG tag = columns.aulPropTag[i];
      if (computedTags.count(tag) == 0) continue;
      for (ULONG r = 0; r < rows.cRows; ++r) {
        SRow& row = rows.aRow[r];
        if (i >= row.cValues) continue;
        SPropValue& value = row.lpProps[i];
        if (tag == kObjectTypeTag) {
          value.ulPropTag = tag;
          value.Value.l = static_cast<LONG>(objectTypeToMapiType(otRecipient));
        } else {
          // Keeps the property id and swaps the type for PT_ERROR, so 0x3001001F becomes
          // 0x3001000A with the error code as its value.
          value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
          value.Value.err = MAPI_E_NOT_FOUND;
        }
      }
      // Sits outside the row loop, so an unexpected column is logged once and not for each row.
      if (tag != kObjectTypeTag && logger && logger->isEnabled(logSeverity::debug, logFacility::table))
        logger->log(logSeverity::debug, logFacility::table, __FILE__, __LINE__, kWhere,
                    safeFormat(L"strange computed property for recipient table 0x%08x", tag), S_OK);
    }
  }
  transaction.release();
}
