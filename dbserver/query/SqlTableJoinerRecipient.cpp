/*
 * Answers a recipient table's property requests with the main alias and refuses child and parent
 * joins by raising; the creator fixes the kind to recipients.
 */
#include "dbserver/query/SqlTableJoinerRecipient.h"

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

// No alias is drawn from the query's counter here, so the next join still gets the next number.
std::string SqlTableJoinerRecipient::addJoinByProperty(ULONG, LONG) { return getAlias(); }

JoinerPtr SqlTableJoinerRecipient::addJoinByChildTable(std::int32_t) {
  VESK_HERE("SqlTableJoinerRecipient::addJoinByChildTable")
      .raise(MAPI_E_TOO_COMPLEX, L"join-by-child: subobject of recipient table not supported");
}

ColumnRef SqlTableJoinerRecipient::getParentObjectIdAttr() {
  VESK_HERE("SqlTableJoinerRecipient::getParentObjectIdAttr")
      .raise(MAPI_E_TOO_COMPLEX, L"join-by-parent: parent object of recipient table not supported");
}

JoinerPtr SqlTableJoinerRecipientCreator::create(const std::string& tableName, const std::string& alias,
                                                 const std::string& versionColumn, const std::string& fromText,
                                                 std::uint32_t* counter) {
  // The constructor is not public, so std::make_shared could not call it; the new object goes
  // straight into the shared pointer.
  return JoinerPtr(
      new SqlTableJoinerRecipient(SqlTableJoiner::kRecipientKind, tableName, alias, versionColumn, fromText, counter));
}
