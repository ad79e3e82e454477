/*
 * Streams the requested properties of one object version out of at most two statements, first the
 * columns of the object row, then the rows of the property table. Ids are added, prepare() splits
 * them and builds the statements, and next() is called until it gives false, after which the ids
 * without an item can be asked for. Each source keeps its own state: kPrepared means that the
 * statement runs at the next fetch, kFetching that items may remain, kNone that there is no
 * statement. The version is bound when a statement runs, not when it is built.
 */
#include "dbserver/props/PropertyAccessorStatementKeeper.h"

#include "common/ErrorLocation.h"
#include "dbserver/db/DbTransaction.h"
#include "platform/hresults.h"
#include "sqlclient/IRow.h"
#include "sqlclient/IStatement.h"

void PropertyAccessorStatementKeeper::addProperty(USHORT propId) {
  if (prepared_) unprepare();
  requested_.emplace(propId, false);
}

void PropertyAccessorStatementKeeper::unprepare() {
  // Rows still open are read out before the statement that gave them is released; the states go to
  // kNone afterwards, since rewind() leaves kPrepared behind.
  rewind();
  propertyStatement_.reset();
  objectStatement_.reset();
  propertyState_ = kNone;
  objectState_ = kNone;
  inlineColumns_.clear();
  propertyTableIds_.clear();
  prepared_ = false;
}

void PropertyAccessorStatementKeeper::rewind() {
  hasCurrentId_ = false;
  hasCurrentType_ = false;
  currentId_ = 0;
  currentType_ = 0;
  currentColumn_.clear();
  inlinePosition_ = 0;
  objectRow_.reset();
  propertyRow_.reset();
  if (propertyState_ == kFetching) {
    while (propertyStatement_->Fetch()) {
    }
  }
  // The object statement gave its one row at once; nothing of it is left to read.
  if (objectState_ != kNone) objectState_ = kPrepared;
  // A source without a statement stays kNone, so that the next walk does not try to run it.
  if (propertyState_ != kNone) propertyState_ = kPrepared;
}

void PropertyAccessorStatementKeeper::prepare(DbTransaction& transaction, const ObjectReadInfo& object) {
  if (prepared_) {
    rewind();
  } else {
    std::string objectSelect;
    // The object type is used only here, so a keeper prepared again must be given an object of the
    // same type.
    ObjectColumnCatalog::forObjectType(static_cast<int>(object.objectType))
        .buildSelect(requested_, inlineColumns_, objectSelect, propertyTableIds_);
    if (!inlineColumns_.empty()) {
      objectStatement_ = transaction.prepare(objectSelect);
      objectState_ = kPrepared;
    }
    std::string propertySelect;
    ObjectColumnCatalog::buildPropertySelectByIds(propertyTableIds_, propertySelect);
    if (!propertyTableIds_.empty()) {
      propertyStatement_ = transaction.prepare(propertySelect);
      propertyState_ = kPrepared;
    }
    prepared_ = true;
  }
  objectVersion_ = object.object.version;
}

bool PropertyAccessorStatementKeeper::fetchFromObjectTable() {
  if (objectState_ == kPrepared) {
    if (!objectStatement_) {
      objectState_ = kNone;
    } else {
      objectStatement_->Set(1, objectVersion_);
      objectStatement_->Execute();
      objectState_ = objectStatement_->Fetch(objectRow_) ? kFetching : kExhausted;
      if (objectState_ == kFetching) {
        // The object version is the key: no second row can come, and the result set is
        // closed for the next execution.
        while (objectStatement_->Fetch()) {
        }
      }
    }
  }
  if (objectState_ != kFetching) return false;
  // The one row is walked column by column. With two inline columns the calls use positions 0 and
  // 1, and the third reaches 2 and ends the source. No id is current after a rewind, so the first
  // call does not advance.
  if (hasCurrentId_) ++inlinePosition_;
  if (inlinePosition_ >= inlineColumns_.size()) {
    objectState_ = kExhausted;
    return false;
  }
  const ObjectColumnCatalog::Column& column = inlineColumns_[inlinePosition_];
  hasCurrentId_ = true;
  currentId_ = column.propId;
  hasCurrentType_ = true;
  currentType_ = column.propType;
  currentColumn_ = column.columnName;
  return true;
}

bool PropertyAccessorStatementKeeper::fetchFromPropertyTable() {
  if (propertyState_ == kPrepared) {
    if (!propertyStatement_) {
      propertyState_ = kNone;
    } else {
      propertyStatement_->Set(1, objectVersion_);
      int position = 2;
      // Ids are bound as signed 16-bit numbers: 0x8001 goes out as -32767, and the cast back to
      // USHORT below gives 0x8001 again.
      for (ULONG id : propertyTableIds_) propertyStatement_->Set(position++, static_cast<std::int16_t>(id));
      propertyStatement_->Execute();
      propertyState_ = kFetching;
    }
  }
  if (propertyState_ != kFetching) return false;
  if (!propertyStatement_->Fetch(propertyRow_)) {
    propertyState_ = kExhausted;
    propertyRow_.reset();
    return false;
  }
  std::int16_t id = 0;
  if (propertyRow_->Get("prop_id", id)) {
    VESK_HERE("PropertyAccessorStatementKeeper::fetchFromPropertyTable")
        .raiseFormatted(VESK_E_DATABASE, "Missing prop_id column when getting property from object %u", objectVersion_);
  }
  hasCurrentId_ = true;
  currentId_ = static_cast<USHORT>(id);
  hasCurrentType_ = false;
  currentType_ = 0;
  currentColumn_.clear();
  return true;
}

bool PropertyAccessorStatementKeeper::next(SqlClient::IRowPtr& row, USHORT& propId, ULONG& propType,
                                           std::string& columnName) {
  // The caller's hold on the last row ends here, so that the property statement can fetch
  // into that row again instead of copying a new one.
  row.reset();
  if (fetchFromObjectTable()) {
    row = objectRow_;
  } else if (fetchFromPropertyTable()) {
    row = propertyRow_;
  } else {
    return false;
  }
  propId = currentId_;
  propType = hasCurrentType_ ? currentType_ : 0;
  columnName = currentColumn_;
  // The value is not looked at: an inline column counts as found even when it is null.
  requested_[currentId_] = true;
  return true;
}

void PropertyAccessorStatementKeeper::getMissingProperties(std::vector<USHORT>& ids) {
  rewind();
  ids.clear();
  for (const auto& [id, found] : requested_)
    if (!found) ids.push_back(id);
}
