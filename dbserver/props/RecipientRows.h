#pragma once
// The recipient rows of a message version, as the message property objects use them: a
// row holder that takes one recipient's values and writes them as one row of the table
// recipient, and the table-wide removal and existence check. The MAPI objects supply the
// implementation (the recipient storage of their recipient tables); the property objects
// only decide which rows are added, changed or removed.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/ILogger.h"
#include "platform/mapi/MapiStructs.h"

class DbTransaction;

// One recipient row on its way into the table.
class IRecipientRow {
 public:
  virtual ~IRecipientRow() = default;
  // Takes the recipient's values; true, with the row id, when they carry PR_ROWID.
  // E_INVALIDARG for a null row.
  virtual bool fillRecipient(const SRow* row, ULONG& rowId) = 0;
  // The message version the following write addresses.
  virtual void setObjectVersion(std::int64_t objectVersion) = 0;
  // Inserts (insert) or updates the row of the id; the HRESULT of the write.
  virtual HRESULT saveToTable(bool insert, const ULONG* rowId, DbTransaction& transaction) = 0;
};

// The recipient table of message versions.
class IRecipientRows {
 public:
  virtual ~IRecipientRows() = default;
  // An empty holder that logs through the logger.
  virtual std::unique_ptr<IRecipientRow> makeRow(const boost::shared_ptr<ILogger>& logger) = 0;
  virtual void deleteAll(std::int64_t objectVersion, DbTransaction& transaction) = 0;
  // The rows of the version whose PR_ROWID is among the ids.
  virtual void deleteRows(std::int64_t objectVersion, const std::vector<ULONG>& rowIds, DbTransaction& transaction) = 0;
  virtual bool anyRecipientExists(std::int64_t objectVersion, DbTransaction& transaction) = 0;
};
