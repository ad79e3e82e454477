/*
 * Executes table queries and turns each result row into a leaf row, with the row's key, its sort
 * and aggregation values and, outside recipient tables, its unread flag. A query passes from
 * createReader through the Reader's constructor, which executes it, to repeated fetchNextTableRow
 * calls or a single getCount. For one known object, tryLoadRowFromCache builds the same kind of
 * leaf from cached properties and hands it straight to the rowset. All these paths borrow a
 * transaction through takeTransaction and guard it with StrategyTransaction, until the guard gives
 * it back or passes it to a Reader.
 */
#include "dbserver/tables/DbTableAccessor.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/props/PropertySetTraits.h"
#include "dbserver/tables/DbTablePredicates.h"
#include "dbserver/tables/DbTableSortParams.h"
#include "dbserver/tables/QueryConstructor.h"
#include "dbserver/tables/RowSet.h"
#include "platform/hresults.h"
#include "sqlclient/IRow.h"
#include "sqlclient/IStatement.h"

namespace {

constexpr const char* kReaderWhere = "DbTableAccessor::Reader::fetchNextTableRow";
// The instance bit alone, kept apart from MV_FLAG (0x1000) because the two are tested and cleared
// separately below.
constexpr ULONG kMvInstance = 0x2000;

// A row's key of an MV_INSTANCE column is one value of the property, held under the
// single-valued tag so that rows compare and category headers copy it as any value.
void keepInstanceAsSingle(ULONG tag, SPropValue& value) {
  // Both tags must carry the bit. A value that came back as an error has type PT_ERROR, without
  // the bit, and keeps its tag. For example, type 0x3003 (multi-valued long with the instance bit)
  // becomes 0x0003, which is PT_LONG.
  if ((PROP_TYPE(tag) & kMvInstance) != 0 && (PROP_TYPE(value.ulPropTag) & kMvInstance) != 0) {
    value.ulPropTag &= ~(kMvInstance | MV_FLAG);
  }
}

// A column is read by name from the statement (recipient rows) and by its number, found
// once per result, from a fetched row (object rows).
template <class Source, class Column>
void raiseIfNull(const Source& source, const Column& column, const char* name) {
  if (source->IsNull(column))
    VESK_HERE(kReaderWhere).raiseFormatted(VESK_E_DATABASE, "Column %s in statement result is null", name);
}

// The null check comes first, so the zero that value starts with can't pass for a key read from
// the database.
template <class T, class Source, class Column>
T readNotNull(const Source& source, const Column& column, const char* name) {
  raiseIfNull(source, column, name);
  T value{};
  source->Get(column, value);
  return value;
}

// The 16 bytes of an object id; one byte more is asked for, so that a longer value shows.
Guid readGuid(const SqlClient::IRowPtr& row, int column, const char* name) {
  raiseIfNull(row, column, name);
  unsigned char bytes[sizeof(GUID) + 1];
  std::int32_t length = sizeof bytes;
  row->Get(column, bytes, length);
  // The length goes in as 17, the buffer size, and comes back as the size of the value. Shorter
  // values are refused as well as longer ones, so the copy below takes 16 bytes that were really
  // read.
  if (length != static_cast<std::int32_t>(sizeof(GUID)))
    VESK_HERE(kReaderWhere).raiseFormatted(E_INVALIDARG, "Column %s does not hold an object id", name);
  GUID id;
  std::memcpy(&id, bytes, sizeof id);
  return Guid(id);
}

// The key columns of a recipient row, read from the statement: "rowid", "mv_index" and
// "messageVersion".
void readRecipientKey(const SqlClient::IStatementPtr& statement, Guid& objectId, std::int32_t& instance,
                      std::int64_t& version, std::int32_t& childNumber) {
  // A row without an instance number counts as instance 0, the same number an object row gets when
  // its mv_index is null.
  instance = 0;
  if (!statement->IsNull("mv_index")) statement->Get("mv_index", instance);
  // The row id serves twice: as the number inside the object GUID and as the child number. Row id
  // 7 gives guidFromNumber(7) and child number 7. The Reader's constructor goes the other way with
  // numberFromGuid when it binds a recipient query.
  const auto rowId = static_cast<ULONG>(readNotNull<std::int64_t>(statement, "rowid", "rowid") & 0xFFFFFFFF);
  objectId = DbUtilities::guidFromNumber(rowId);
  childNumber = static_cast<std::int32_t>(rowId);
  version = readNotNull<std::int64_t>(statement, "messageVersion", "messageVersion");
}

}  // namespace

// ---- StrategyTransaction

StrategyTransaction::~StrategyTransaction() {
  // Nothing is left to do after release() or dismiss(), since both set released_. A failure of the
  // hand-back has to be swallowed here, because an exception leaving a destructor ends the
  // process.
  if (released_ || !transaction_) return;
  try {
    strategy_->releaseTransaction(transaction_);
  } catch (...) {
    // The path that leaves here already carries its own failure.
  }
}

// The flag is set before the call, so if the strategy raises, the destructor doesn't hand the same
// transaction back a second time.
void StrategyTransaction::release() {
  if (released_) return;
  released_ = true;
  if (transaction_) strategy_->releaseTransaction(transaction_);
}

// ---- DbTableAccessor

DbTableAccessor::DbTableAccessor(DbTableAccessorOwner& table, CDbTableStrategyPtr strategy)
    : table_(&table), strategy_(std::move(strategy)) {
  // The other methods dereference the strategy without a check and rely on this one.
  if (!strategy_) VESK_HERE("DbTableAccessor::DbTableAccessor").raise(E_INVALIDARG, L"No table strategy");
}

DbTransactionPtr DbTableAccessor::takeTransaction() {
  DbTransactionPtr transaction = strategy_->getTransaction();
  if (!transaction) transaction = strategy_->getTransaction();
  // Callers dereference the result at once, so an empty transaction never leaves this method.
  if (!transaction)
    VESK_HERE("DbTableAccessor::takeTransaction").raise(E_UNEXPECTED, L"The table strategy gave no transaction");
  return transaction;
}

// The Reader's constructor prepares and executes the query, so database errors surface here and
// not at the first fetch.
DbTableAccessor::Reader DbTableAccessor::createReader(std::shared_ptr<QueryConstructor> query, const Guid& objectId) {
  return Reader(*this, std::move(query), objectId);
}

// The query has no sort order, as the predicate only needs the set of matching rows. The predicate
// is filled while the transaction is still held.
std::shared_ptr<DbTablePredicate::DbFindPredicate> DbTableAccessor::createFindPredicate(
    const SPropTagArray* columns, const SRestriction* restriction) {
  const std::int32_t kind = table_->getTableKind();
  auto predicate = std::make_shared<DbTablePredicate::DbFindPredicate>(kind);
  StrategyTransaction transaction(*strategy_, takeTransaction());
  const SqlClient::IStatementPtr statement = QueryConstructor::createStatement(
      columns, nullptr, restriction, kind, strategy_, table_->getTableLogger(), *transaction);
  statement->Execute();
  predicate->fill(*statement);
  // An explicit release lets a failure of the hand-back reach the caller; the guard's destructor
  // would hide it.
  transaction.release();
  return predicate;
}

// Each return of true comes before the first addRow, so a caller that then reads the database
// finds no rows of this object added here. The early returns leave the hand-back to the guard.
bool DbTableAccessor::tryLoadRowFromCache(const Guid& objectId,
                                          const std::shared_ptr<const DbTableSortParams>& sortParams,
                                          DbTableRowSet::RowSet& rowset) {
  static constexpr const char* kWhere = "DbTableAccessor::createRowFromCache";
  if (DbCache::isCacheDisabled()) return true;
  StrategyTransaction transaction(*strategy_, takeTransaction());
  const boost::shared_ptr<DbCache::Storage>& storage = transaction->getStorage();
  const bool client = transaction->isClientConnection();
  if (!storage) return true;

  DbCache::ObjectVersion version = 0;
  bool unread = false;
  // The version found here is used both to look up the cached values and to stamp the rows, so a
  // row's keys belong to the version it names.
  if (storage->getVisibleObjectVersionFromId(objectId, table_->getTableOwnerId().id, client, version, unread) != 0)
    return true;

  const std::int32_t kind = table_->getTableKind();
  const PropertySetTraits& traits = PropertySetTraits::forObjectType(static_cast<std::uint32_t>(kind));
  static const SSortOrderSet kNoOrder{};
  const SSortOrderSet& order = sortParams ? sortParams->sortOrderSet() : kNoOrder;
  const bool aggregation = sortParams && sortParams->isAggregation();
  std::vector<ULONG> tags;
  // The order of tags matters, as later steps address values by position: sort columns first, then
  // the aggregation value, then the aggregation category. With two sort columns they sit at 0 and
  // 1, 2, and 3.
  for (ULONG i = 0; i < order.cSorts; ++i) tags.push_back(order.aSort[i].ulPropTag);
  if (aggregation) {
    tags.push_back(sortParams->aggregationValueTag());
    tags.push_back(sortParams->aggregationCategoryTag());
  }
  std::vector<USHORT> ids;
  for (const ULONG tag : tags) {
    if (traits.hasFlags(tag & ~kMvInstance, 1)) return true;
    // The cache is asked by property id, the upper half of the tag: 0x0E060040 gives 0x0E06.
    ids.push_back(static_cast<USHORT>(tag >> 16));
  }

  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  MapiBufferHolder<SPropValue> scratch(alloc.freeBuffer);
  InternalMapiAlloc::allocSProp(scratch.out(), 1, nullptr, alloc);
  std::vector<PropTransferFormat> cached;
  // Without sort or aggregation columns there is nothing to look up; the empty lists then agree in
  // size and a row with no keys is built.
  if (!ids.empty() && !storage->getPropertyValueList(scratch.get(), true, version, ids, true, cached, client))
    return true;
  // The conversions below index cached by the position in tags without a bounds check, so the two
  // lists must match one to one.
  if (cached.size() != ids.size()) return true;

  // The tag 1 stands for no instance column, and mvColumn equal to tags.size() says the same for
  // positions. The search compares property ids only, because the types may differ in their
  // multi-value bits, and stops at the first match.
  const ULONG mvTag = sortParams ? sortParams->mvInstanceTag() : 1;
  std::size_t mvColumn = tags.size();
  if (mvTag != 1) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == static_cast<USHORT>(mvTag >> 16)) {
        mvColumn = i;
        break;
      }
    }
  }

  DbAccessor& accessor = table_->getTableDbAccessor();
  const std::int32_t depth = static_cast<std::int32_t>(order.cCategories);
  // One row, or one per value of the multi-valued instance column; an object without
  // values has one row, as the query of the database gives it.
  const ULONG instances = mvColumn < tags.size() ? std::max<ULONG>(cached[mvColumn].getValueCount(), 1) : 1;
  // An instance column with three values gives three rows, instances 0, 1 and 2, which share
  // object id, version and unread flag.
  for (ULONG instance = 0; instance < instances; ++instance) {
    auto row =
        std::make_shared<DbTableRow::TableRowLeaf>(depth, 0, objectId, version, static_cast<std::int32_t>(instance), 0);
    // Only the instance column picks its element by the row's instance; other positions read
    // element 0. The parent is the buffer that memory for strings or binaries is attached to, so
    // it must live as long as the value.
    const auto convert = [&](std::size_t position, ULONG tag, SPropValue& value, void* parent) {
      const ULONG element = position == mvColumn ? instance : 0;
      const HRESULT hr =
          accessor.copyToSPropValue(client, tag, element, cached[position], value, parent, true, true, false);
      if (FAILED(hr)) VESK_HERE(kWhere).raise(hr);
      keepInstanceAsSingle(tag, value);
    };
    const auto single = [&](std::size_t position, ULONG tag) {
      MapiBufferHolder<SPropValue> value(alloc.freeBuffer);
      InternalMapiAlloc::allocSProp(value.out(), 1, nullptr, alloc);
      convert(position, tag, *value.get(), value.get());
      return std::make_shared<const DbUtilities::PropValueArray>(1, value, false);
    };
    const ULONG n = order.cSorts;
    // At least one element is allocated even when n is 0, so the list has a real buffer while its
    // count stays 0.
    MapiBufferHolder<SPropValue> keys(alloc.freeBuffer);
    InternalMapiAlloc::allocSProp(keys.out(), n == 0 ? 1 : n, nullptr, alloc);
    for (ULONG i = 0; i < n; ++i) convert(i, tags[i], keys.get()[i], keys.get());
    row->sortKeys = std::make_shared<const DbUtilities::PropValueArray>(n, keys, false);
    if (aggregation) {
      row->aggregationKeys = single(n, tags[n]);
      row->aggregationCategoryKeys = single(n + 1, tags[n + 1]);
    }
    row->unread = unread;
    // The row is added last because its keys decide where it goes in the rowset.
    rowset.addRow(row);
  }
  transaction.release();
  return false;
}

// The version comes from the request, so the properties are read for the version the client's row
// refers to. The base of the store is copied into the object as well as being kept in the store
// id.
ObjectReadInfo DbTableAccessor::makeObjectReference(const Guid& objectId, const RequestedObject& object) const {
  ObjectReadInfo reference;
  const VersionedId& store = table_->getTableStoreId();
  reference.object.id = objectId;
  reference.object.version = object.version;
  reference.object.storeBase = store.storeBase;
  reference.objectType = static_cast<std::uint32_t>(table_->getTableKind());
  reference.store = store;
  reference.isClientConnection = table_->getTableDbAccessor().isClientConnection();
  reference.depth = object.depth;
  return reference;
}

// ---- DbTableAccessor::Reader

DbTableAccessor::Reader::Reader(DbTableAccessor& accessor, std::shared_ptr<QueryConstructor> query,
                                const Guid& objectId)
    : accessor_(&accessor),
      strategy_(accessor.strategy_),
      query_(std::move(query)),
      tableKind_(accessor.table_->getTableKind()),
      objectId_(objectId),
      ownsTransaction_(false) {
  if (!query_) VESK_HERE("DbTableAccessor::createReader").raise(E_INVALIDARG, L"No query");
  // If preparing or executing raises, the Reader's destructor doesn't run, as the object was never
  // completed. Until the statement has executed, this local guard is what returns the transaction.
  StrategyTransaction transaction(*strategy_, accessor.takeTransaction());
  // Recipient rows are keyed by a number, so the id is unpacked from its GUID before binding;
  // other kinds bind the GUID itself.
  statement_ =
      tableKind_ == tableKind::recipients
          ? query_->prepareQuery(*transaction, static_cast<std::int32_t>(DbUtilities::numberFromGuid(objectId)))
          : query_->prepareQuery(*transaction, objectId);
  statement_->Execute();
  // From here the Reader hands the transaction back.
  transaction_ = transaction.dismiss();
  ownsTransaction_ = true;
}

// Taking the ownership flag from the source and leaving false there keeps its destructor from
// handing back the transaction. The column numbers and names move along because they belong to the
// same statement.
DbTableAccessor::Reader::Reader(Reader&& other) noexcept
    : accessor_(other.accessor_),
      transaction_(std::move(other.transaction_)),
      strategy_(other.strategy_),
      statement_(std::move(other.statement_)),
      row_(std::move(other.row_)),
      query_(std::move(other.query_)),
      tableKind_(other.tableKind_),
      objectId_(other.objectId_),
      ownsTransaction_(std::exchange(other.ownsTransaction_, false)),
      keyColumns_(other.keyColumns_),
      sortNames_(std::move(other.sortNames_)),
      sortNumbers_(std::move(other.sortNumbers_)),
      aggregationNames_(std::move(other.aggregationNames_)),
      leaves_(std::move(other.leaves_)),
      valueLists_(std::move(other.valueLists_)) {}

DbTableAccessor::Reader::~Reader() {
  if (!ownsTransaction_) return;
  try {
    handBack();
  } catch (...) {
    // A Reader that ends early ends on a path that reports its own outcome.
  }
}

// Safe to call repeatedly: the end of the result, getCount and the destructor all come here, and
// only the first call acts. The flag drops before the strategy is called, so a failed hand-back
// isn't tried again.
void DbTableAccessor::Reader::handBack() {
  if (!ownsTransaction_) return;
  ownsTransaction_ = false;
  const DbTransactionPtr transaction = std::move(transaction_);
  strategy_->releaseTransaction(transaction);
}

// For rows (A,0), (A,1), (A,0) this returns two rows and adds 1 to duplicates. At the end of the
// result, out may still hold a skipped duplicate, so only the return value tells whether there is
// a row.
bool DbTableAccessor::Reader::fetchNextTableRow(DbTableRow::TableRowLeafPtr& out, RowKeySet& seenKeys,
                                                ULONG& duplicates,
                                                const std::shared_ptr<const DbTableSortParams>& sortParams) {
  while (fetchNextTableRow(out, sortParams)) {
    if (seenKeys.emplace(out->objectId, out->instance).second) return true;
    ++duplicates;
  }
  return false;
}

bool DbTableAccessor::Reader::fetchNextTableRow(DbTableRow::TableRowLeafPtr& out,
                                                const std::shared_ptr<const DbTableSortParams>& sortParams) {
  // The statement is dropped at the end of the result, so further calls keep returning false.
  if (!statement_) return false;
  static const SSortOrderSet kNoOrder{};
  const SSortOrderSet& order = sortParams ? sortParams->sortOrderSet() : kNoOrder;
  // A reference, so it follows row_ through each fetch. For recipient tables it stays empty, and
  // the code below doesn't read from it.
  const SqlClient::IRowPtr& row = row_;
  for (;;) {
    // Recipient values are read from the statement's current row, object values from a
    // fetched copy of it.
    const bool recipients = tableKind_ == tableKind::recipients;
    if (!(recipients ? statement_->Fetch() : statement_->Fetch(row_))) {
      row_.reset();
      statement_.reset();
      handBack();
      return false;
    }
    Guid objectId;
    std::int32_t instance = 0;
    std::int64_t version = 0;
    std::int32_t childNumber = 0;
    if (recipients) {
      readRecipientKey(statement_, objectId, instance, version, childNumber);
    } else {
      readObjectKey(row, objectId, instance, version, childNumber);
    }
    auto leaf =
        leaves_.make(static_cast<std::int32_t>(order.cCategories), ULONG{0}, objectId, version, instance, childNumber);
    const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
    const ULONG n = order.cSorts;
    {
      MapiBufferHolder<SPropValue> keys(alloc.freeBuffer);
      InternalMapiAlloc::allocSProp(keys.out(), n == 0 ? 1 : n, nullptr, alloc);
      for (ULONG i = 0; i < n; ++i) {
        // A column that repeats an earlier one's property (the implicit delivery time
        // after a client's sort by it) selects the same value again: it is copied.
        const ULONG tag = order.aSort[i].ulPropTag;
        // Finds the first earlier column with exactly the same tag; same reaching i means there is
        // none. With sorts by A, B, A, the third key is copied from position 0. Recipient tables
        // and multi-valued or instance columns are read anew each time.
        ULONG same = 0;
        while (same < i && order.aSort[same].ulPropTag != tag) ++same;
        if (same < i && !recipients && (PROP_TYPE(tag) & (MV_FLAG | kMvInstance)) == 0) {
          InternalMapiAlloc::copySProp(&keys.get()[same], &keys.get()[i], keys.get(), alloc);
        } else {
          doGetSortPropValueFromRow(row, tag, keys.get()[i], keys.get(), i, false);
        }
      }
      leaf->sortKeys = valueLists_.make(n, keys, false);
    }
    if (sortParams && sortParams->isAggregation()) {
      MapiBufferHolder<SPropValue> value(alloc.freeBuffer);
      InternalMapiAlloc::allocSProp(value.out(), 1, nullptr, alloc);
      // Both aggregation values use column number n, one past the last sort column, but different
      // name prefixes. With two sort columns the value is read from "s2" and the category from
      // "agg_2".
      doGetSortPropValueFromRow(row, sortParams->aggregationValueTag(), *value.get(), value.get(), n, false);
      leaf->aggregationKeys = valueLists_.make(ULONG{1}, value, false);
      MapiBufferHolder<SPropValue> category(alloc.freeBuffer);
      InternalMapiAlloc::allocSProp(category.out(), 1, nullptr, alloc);
      doGetSortPropValueFromRow(row, sortParams->aggregationCategoryTag(), *category.get(), category.get(), n, true);
      leaf->aggregationCategoryKeys = valueLists_.make(ULONG{1}, category, false);
    }
    // Recipient results aren't asked for an unread column. For the other kinds readObjectKey has
    // already run for this row, so keyColumns_ is set.
    if (!recipients) {
      if (row->IsNull(keyColumns_->unread))
        VESK_HERE(kReaderWhere).raise(MAPI_E_CORRUPT_DATA, L"Column unread is null");
      bool unread = false;
      row->Get(keyColumns_->unread, unread);
      leaf->unread = unread;
    }
    out = std::move(leaf);
    return true;
  }
}

// Both factories take the same arena, so a row and the value lists it points to are allocated
// together.
void DbTableAccessor::Reader::allocateRowsFrom(const DbTableRow::RowArena& arena) {
  leaves_ = DbTableRow::ArenaFactory<DbTableRow::TableRowLeaf>(arena);
  valueLists_ = DbTableRow::ArenaFactory<DbUtilities::PropValueArray>(arena);
}

// Uses the first column of the first row, counted from 1, and then reads the result to its end.
// The Reader is spent afterwards: the statement is gone and the transaction handed back, so a
// second call gives 0. A null count also gives 0.
ULONG DbTableAccessor::Reader::getCount() {
  std::int64_t count = 0;
  bool first = true;
  if (statement_) {
    SqlClient::IRowPtr row;
    while (statement_->Fetch(row)) {
      if (first && !row->IsNull(1)) row->Get(1, count);
      first = false;
    }
    statement_.reset();
  }
  handBack();
  return static_cast<ULONG>(count);
}

void DbTableAccessor::Reader::readObjectKey(const SqlClient::IRowPtr& row, Guid& objectId, std::int32_t& instance,
                                            std::int64_t& version, std::int32_t& childNumber) {
  // Column numbers can only be asked of a fetched row, so they are found at the first one. They
  // are gathered in a local and stored at the end, so a look-up that raises leaves keyColumns_
  // unset and not half filled.
  if (!keyColumns_) {
    KeyColumns columns;
    columns.id = row->ColumnNum("id");
    columns.version = row->ColumnNum("version");
    columns.instance = row->ColumnNum("mv_index");
    columns.unread = row->ColumnNum("unread");
    if (tableKind_ == tableKind::attachments) columns.childNumber = row->ColumnNum("child_num");
    keyColumns_ = columns;
  }
  const KeyColumns& columns = *keyColumns_;
  instance = 0;
  if (!row->IsNull(columns.instance)) row->Get(columns.instance, instance);
  objectId = readGuid(row, columns.id, "id");
  version = readNotNull<std::int64_t>(row, columns.version, "version");
  // Only attachments have a child number of their own; rows of other object kinds carry 0.
  childNumber =
      tableKind_ == tableKind::attachments ? readNotNull<std::int32_t>(row, columns.childNumber, "child_num") : 0;
}

// Names are added up to the one asked for: a first request for column 2 makes "s0", "s1" and "s2".
// The returned reference holds only until the same list grows again, so don't keep it across
// another call.
const std::string& DbTableAccessor::Reader::sortColumnName(ULONG column, bool aggregation) {
  std::vector<std::string>& names = aggregation ? aggregationNames_ : sortNames_;
  while (names.size() <= column) names.push_back((aggregation ? "agg_" : "s") + std::to_string(names.size()));
  return names[column];
}

void DbTableAccessor::Reader::readNumberSortValue(const SqlClient::IRowPtr& row, ULONG tag, SPropValue& value,
                                                  ULONG column) {
  if (sortNumbers_.size() <= column) sortNumbers_.resize(column + 1, 0);
  int& number = sortNumbers_[column];
  // The name look-up happens once per column for the life of the Reader; later rows go straight to
  // the number.
  if (number == 0) number = row->ColumnNum(sortColumnName(column, false));
  std::int64_t read = 0;
  if (row->Get(number, read)) {
    // A null column is a value not found, under the tag's property id.
    DbUtilities::setErrorProp(tag, value, MAPI_E_NOT_FOUND);
    return;
  }
  value.ulPropTag = tag;
  const auto bits = static_cast<std::uint64_t>(read);
  // The caller lets through only three types, so the default case is PT_SYSTIME. Its 64-bit number
  // is split into halves: 0x0000000100000002 gives a low part of 2 and a high part of 1.
  switch (PROP_TYPE(tag)) {
    case PT_LONG: value.Value.l = static_cast<LONG>(read); break;
    case PT_I8: value.Value.li.QuadPart = read; break;
    default: value.Value.ft = FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)}; break;
  }
}

// Chooses one of three ways to read a value: through the recipient storage, by column number for
// plain numbers and times, or through the property conversion for the rest. Whatever the way, a
// failed read raises and doesn't leave a half-made key.
void DbTableAccessor::Reader::doGetSortPropValueFromRow(const SqlClient::IRowPtr& row, ULONG tag, SPropValue& value,
                                                        void* parent, ULONG column, bool aggregation) {
  static constexpr const char* kWhere = "DbTableAccessor::Reader::doGetSortPropValueFromRow";
  const std::string& name = sortColumnName(column, aggregation);
  if (tableKind_ == tableKind::recipients) {
    const ULONG rowId = objectId_.isSet() ? DbUtilities::numberFromGuid(objectId_) : 0;
    // Both multi-value bits are removed before the read, so a recipient value is asked for as a
    // single value and needs no retagging afterwards. Without an object id, as in a query over the
    // whole table, the row id passed is 0.
    const HRESULT hr =
        accessor_->readRecipientColumn(*statement_, rowId, name, tag & ~(kMvInstance | MV_FLAG), value, parent);
    if (FAILED(hr)) VESK_HERE(kWhere).raise(hr);
    return;
  }
  const ULONG type = PROP_TYPE(tag);
  // Aggregation categories must not take the short way, because readNumberSortValue resolves names
  // in the "s" list only. Instance columns don't match these types either, since their type still
  // has the extra bits.
  if (!aggregation && (type == PT_LONG || type == PT_I8 || type == PT_SYSTIME)) {
    readNumberSortValue(row, tag, value, column);
    return;
  }
  DbAccessor& accessor = accessor_->table_->getTableDbAccessor();
  PropTransferFormat record;
  HRESULT hr = accessor.rowToPropTransferFormat(tag, row, false, record, parent, true, name.c_str());
  if (FAILED(hr)) VESK_HERE(kWhere).raise(hr);
  // Element 0 is read whatever the instance, unlike in the cache path, where the instance picks
  // the element. If the Reader no longer holds a transaction, the connection counts as a client's.
  hr = accessor.copyToSPropValue(transaction_ ? transaction_->isClientConnection() : true, tag, 0, record, value,
                                 parent, true, true, false);
  if (FAILED(hr)) VESK_HERE(kWhere).raise(hr);
  keepInstanceAsSingle(tag, value);
}
