/*
 * Turns a recipient row's property values into SQL inserts, updates and deletes against the
 * caller's transaction, so what is written follows that transaction's commit or rollback. A row
 * object from makeRow takes its values in fillRecipient and its message version in
 * setObjectVersion; both must precede saveToTable, which binds what they left. The rows share one
 * save counter in the double that made them, so an injected failure counts saves across rows.
 */
#pragma once
// Test support for the recipient operations: recipient rows written with plain SQL into
// the table recipient (row id, display name and recipient type only), with a knob that
// makes a chosen write fail once as a concurrent insert, so that the write is attempted
// again.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/RecipientRows.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

// Tags are compared whole, property type included: a name tagged 0x3001001E would not match and
// would be skipped. The table's columns carry the same hex digits, as in x3001001f.
inline constexpr ULONG kRowIdTag = 0x30000003;
inline constexpr ULONG kRecipientNameTag = 0x3001001F;
inline constexpr ULONG kRecipientTypeTag = 0x0C150003;

class RecipientRowsDouble : public IRecipientRows {
 public:
  class Row : public IRecipientRow {
   public:
    explicit Row(RecipientRowsDouble& rows) : rows_(rows) {}
    // Returns whether the row id column was present; without it rowId stays as the caller set it.
    // A missing name or type keeps its earlier value, at first empty and 0.
    bool fillRecipient(const SRow* row, ULONG& rowId) override {
      if (row == nullptr) throwHResult(E_INVALIDARG);
      bool hasRowId = false;
      for (ULONG i = 0; i < row->cValues; ++i) {
        const SPropValue& value = row->lpProps[i];
        if (value.ulPropTag == kRowIdTag) {
          rowId = static_cast<ULONG>(value.Value.l);
          hasRowId = true;
        } else if (value.ulPropTag == kRecipientNameTag) {
          name_ = utf::utf16ToUtf8(value.Value.lpszW);
        } else if (value.ulPropTag == kRecipientTypeTag) {
          type_ = value.Value.l;
        }
      }
      return hasRowId;
    }
    void setObjectVersion(std::int64_t objectVersion) override { version_ = objectVersion; }
    HRESULT saveToTable(bool insert, const ULONG* rowId, DbTransaction& transaction) override {
      // Counts before comparing and throws before any SQL runs. With failingSave = 2, the first
      // save writes, the second throws, and its retry is number 3 and goes through.
      if (++rows_.saves == rows_.failingSave) throwHResult(VESK_E_MAYBE_CONCURRENT);
      if (insert) {
        sqlClientUtils::bindAndExecute(
            transaction.prepare("insert into recipient (object_version, x30000003, x3001001f, x0c150003) "
                                "values (?, ?, ?, ?)"),
            version_, static_cast<std::int64_t>(*rowId), name_, static_cast<std::int64_t>(type_));
        return S_OK;
      }
      auto statement = sqlClientUtils::bindAndExecute(
          transaction.prepare("update recipient set x3001001f = ?, x0c150003 = ? "
                              "where object_version = ? and x30000003 = ?"),
          name_, static_cast<std::int64_t>(type_), version_, static_cast<std::int64_t>(*rowId));
      // An update that matches no row is reported as not found, not as success.
      return statement->AffectedRows() > 0 ? S_OK : MAPI_E_NOT_FOUND;
    }

   private:
    static void throwHResult(HRESULT hr) { raiseHResult(hr, "RecipientRowsDouble", __LINE__, "Row"); }

    // The double must outlive the rows it makes, since they hold only a reference.
    RecipientRowsDouble& rows_;
    std::int64_t version_ = 0;
    std::string name_;
    std::int32_t type_ = 0;
  };

  std::unique_ptr<IRecipientRow> makeRow(const boost::shared_ptr<ILogger>&) override {
    return std::make_unique<Row>(*this);
  }
  void deleteAll(std::int64_t objectVersion, DbTransaction& transaction) override {
    sqlClientUtils::bindAndExecute(transaction.prepare("delete from recipient where object_version = ?"),
                                   objectVersion);
  }
  void deleteRows(std::int64_t objectVersion, const std::vector<ULONG>& rowIds, DbTransaction& transaction) override {
    // An empty list runs no statement, and an id without a row deletes nothing.
    for (const ULONG id : rowIds)
      sqlClientUtils::bindAndExecute(
          transaction.prepare("delete from recipient where object_version = ? and x30000003 = ?"), objectVersion,
          static_cast<std::int64_t>(id));
  }
  bool anyRecipientExists(std::int64_t objectVersion, DbTransaction& transaction) override {
    bool exists = false;
    transaction.dbProc_check_any_recipient_exists(objectVersion, exists);
    return exists;
  }

  // Writes counted from 1; the write of that number fails once (0: none).
  int saves = 0;
  int failingSave = 0;
};

}  // namespace vesk::testing
