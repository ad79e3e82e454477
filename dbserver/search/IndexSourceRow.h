#pragma once
// IndexSourceRow: the rows of the paging query over a store database, read as rows of an
// index table of the search daemon. The query's columns are looked up by name once, for
// the prepared statement; each fetched row is then read by column number and its
// REPLACE INTO statement built in one buffer kept from row to row:
//   REPLACE INTO <table> (id, object_id, parent_id, <column>, ...)
//     values (<object version>, '<object GUID>', '<parent GUID>', '<escaped text>', ...)
// the same text, column for column, that IndexRowStatement makes of the same values.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "sqlclient/IStatement.h"

class IndexSourceRow {
 public:
  // `rows` must outlive this object. `textColumns`: the names of the query's text
  // columns, in the order they go into the index row.
  IndexSourceRow(SqlClient::IStatement& rows, const std::string& tableName,
                 const std::vector<std::string>& textColumns);

  // The fields of the current row; true when the column is null (the value unchanged),
  // as IStatement::Get answers.
  bool getObjectVersion(std::int64_t& version);
  bool getVisible(bool& visible);
  bool getSoftDeleted(bool& softDeleted);

  // The REPLACE INTO statement of the current row as document `documentId`. A null
  // object or parent id raises `nullColumn` (HResultException), a GUID of another length
  // than 16 bytes E_INVALIDARG. The text stays valid until the next call.
  const std::string& statement(std::int64_t documentId, HRESULT nullColumn);

 private:
  void appendGuid(int column, const char* name, HRESULT nullColumn);

  SqlClient::IStatement& rows_;
  int versionColumn_ = 0;
  int visibleColumn_ = 0;
  int softDeletedColumn_ = 0;
  int objectIdColumn_ = 0;
  int parentIdColumn_ = 0;
  std::vector<int> textColumns_;
  // "REPLACE INTO <table> (id, ...) values (", the same for every row.
  std::string head_;
  std::string statement_;
  // The text of one column, read into storage kept from row to row.
  std::string value_;
};
