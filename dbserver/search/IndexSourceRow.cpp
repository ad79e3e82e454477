/*
 * Turns the current row of a result set into a REPLACE statement for an index table. The
 * constructor looks up the column positions and builds the opening part, which is the same for
 * each row; statement() then adds the values. Both buffers are reused, so the returned reference
 * holds a row's text only until the next call.
 */
#include "dbserver/search/IndexSourceRow.h"

#include "common/Guid.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/IndexedFieldsHelper.h"

namespace {

// Room reserved up front, so that a row with a long body is built without regrowth.
constexpr std::size_t kReservedCharacters = 50000;

}  // namespace

IndexSourceRow::IndexSourceRow(SqlClient::IStatement& rows, const std::string& tableName,
                               const std::vector<std::string>& textColumns)
    : rows_(rows),
      versionColumn_(rows.ColumnNum("object_version")),
      visibleColumn_(rows.ColumnNum("is_visible")),
      softDeletedColumn_(rows.ColumnNum("softdeleted")),
      objectIdColumn_(rows.ColumnNum("object_id")),
      parentIdColumn_(rows.ColumnNum("parent_id")) {
  head_ = "REPLACE INTO " + tableName + " (id, object_id, parent_id";
  textColumns_.reserve(textColumns.size());
  // Names and positions are collected in one pass, so the values written later follow the order of
  // the names.
  for (const std::string& name : textColumns) {
    textColumns_.push_back(rows.ColumnNum(name));
    head_ += ", ";
    head_ += name;
  }
  head_ += ") values (";
  statement_.reserve(kReservedCharacters);
  value_.reserve(kReservedCharacters);
}

bool IndexSourceRow::getObjectVersion(std::int64_t& version) { return rows_.Get(versionColumn_, version); }
bool IndexSourceRow::getVisible(bool& visible) { return rows_.Get(visibleColumn_, visible); }
bool IndexSourceRow::getSoftDeleted(bool& softDeleted) { return rows_.Get(softDeletedColumn_, softDeleted); }

const std::string& IndexSourceRow::statement(std::int64_t documentId, HRESULT nullColumn) {
  statement_ = head_;
  statement_ += std::to_string(documentId);
  appendGuid(objectIdColumn_, "object_id", nullColumn);
  appendGuid(parentIdColumn_, "parent_id", nullColumn);
  for (const int column : textColumns_) {
    // Get returns true for a null. A null text is written as '' to keep its place; skipping it
    // would shift later values under the wrong names.
    if (rows_.Get(column, value_)) value_.clear();
    statement_ += ", '";
    IndexedFieldsHelper::appendEscaped(value_, statement_);
    statement_ += '\'';
  }
  statement_ += ')';
  return statement_;
}

void IndexSourceRow::appendGuid(int column, const char* name, HRESULT nullColumn) {
  // Unlike a text column, a null id is raised as an error, with the code the caller chose.
  if (rows_.Get(column, value_))
    sqlClientUtils::detail::kNotNullLocation.raiseFormatted(nullColumn, "Column %s in statement result is null",
                                                            std::string(name));
  Guid id;
  id.setData(value_);
  statement_ += ", '";
  statement_ += id.toPlainString();
  statement_ += '\'';
}
