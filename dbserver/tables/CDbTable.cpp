/*
 * Creates the table object and wires it to its data source, notification queue and store-change
 * sink, then carries out the calls that shape its rows: columns, restriction and sort order.
 * Public methods hop to their AS_ counterparts, and the ones that change state record it under the
 * table lock and either reuse the loaded rows or drop them through invalidate. loadTable later
 * fills a new row set from what queryState reports, so new settings must be stored before it runs.
 * init has to succeed first, because the later calls dereference notifications_ and source_
 * without testing them.
 */
#include "dbserver/tables/CDbTable.h"

#include <boost/make_shared.hpp>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/ExternalConnection.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/ThreadHop.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/props/BasePropsObject.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/tables/CDbTableSink.h"
#include "dbserver/tables/DbTableDataSource.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "DbTable";

const char* boolText(bool value) { return value ? "true" : "false"; }

// Copies made with these functions are released through the holders' freeBuffer, which the
// constructor takes from the same set. Copying with another allocator would pair the wrong
// allocation and release.
const MapiAllocFunctions& alloc() { return MapiAlloc::taskMemoryFunctions(); }

// Takes the creator's logger because a failed creation may leave a table whose accessor was not
// bound yet. With a null logger the message is dropped and the caller still gets the HRESULT.
void logCreationFailure(const boost::shared_ptr<ILogger>& logger, int line, const wchar_t* text, HRESULT hr) {
  if (logger && logger->isEnabled(logSeverity::error, logFacility::database)) {
    logger->log(logSeverity::error, logFacility::database, kFile, line, "CDbTable::create", text, hr);
  }
}

// Order counts: {A, B} and {B, A} are different, since a client receives its values in column
// order. Two null arrays are equal, while null and an empty array are not.
bool sameColumns(const SPropTagArray* left, const SPropTagArray* right) {
  if (left == nullptr || right == nullptr) return left == right;
  if (left->cValues != right->cValues) return false;
  for (ULONG i = 0; i < left->cValues; ++i) {
    if (left->aulPropTag[i] != right->aulPropTag[i]) return false;
  }
  return true;
}

// The first column with the MV_INSTANCE bit, or 0.
ULONG instanceColumn(const SPropTagArray* columns) {
  if (columns == nullptr) return 0;
  for (ULONG i = 0; i < columns->cValues; ++i) {
    if ((PROP_TYPE(columns->aulPropTag[i]) & MV_INSTANCE) != 0) return columns->aulPropTag[i];
  }
  return 0;
}

}  // namespace

// ---- Creation

HRESULT CDbTable::create(BasePropsObject& owner, const CDbTableStrategyPtr& strategy, int kind,
                         const SPropTagArray* defaultColumns, IDbTable** table) noexcept {
  if (table == nullptr) return E_POINTER;
  *table = nullptr;
  // The result was cleared just above, so this and the later failures leave the caller with null
  // instead of a stale pointer.
  if (!strategy) return E_INVALIDARG;
  Setup setup;
  setup.connection = owner.getBoundConnection();
  setup.owner = owner.getObjectId();
  setup.store = owner.getStoreIdRef();
  setup.namespaceId = owner.getNamespaceId();
  setup.kind = kind;
  // Only borrowed for the duration of the call; init makes its own copies.
  setup.columns = defaultColumns;
  setup.logger = owner.getLogger();
  try {
    // The lambda holds its own reference to the strategy. Wrapping it in a std::function may
    // allocate, and since this method is noexcept an escaping bad_alloc would end the process,
    // hence the catch.
    return create(
        setup, [strategy](CDbTable& created) { return createDatabaseSource(created, strategy); }, table);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CDbTable::create(const Setup& setup, const SourceMaker& makeSource, IDbTable** table) noexcept {
  if (table == nullptr) return E_POINTER;
  *table = nullptr;
  void* raw = nullptr;
  HRESULT hr = ComObject<CDbTable>::createInstance(IID_CDbTable, &raw);
  if (FAILED(hr)) {
    logCreationFailure(setup.logger, __LINE__, L"CDbTable::CreateInstance failed", hr);
    return hr;
  }
  // Adopts the reference that createInstance returned, so a failed init releases the half-built
  // table on return. On success the QueryInterface below gives the caller a reference of its own.
  const ComPtr<CDbTable> created = ComPtr<CDbTable>::attach(static_cast<CDbTable*>(raw));
  hr = created->init(setup, makeSource);
  if (FAILED(hr)) {
    logCreationFailure(setup.logger, __LINE__, L"CDbTable::init failed", hr);
    return hr;
  }
  return created->QueryInterface(IID_IDbTable, reinterpret_cast<void**>(table));
}

ComPtr<CDbTable> CDbTable::implementation(IUnknown* object) {
  void* found = nullptr;
  // The class id serves as an identity test: an object that does not answer it is not a CDbTable,
  // and the caller gets null instead of an error.
  if (object == nullptr || FAILED(object->QueryInterface(IID_CDbTable, &found))) return nullptr;
  return ComPtr<CDbTable>::attach(static_cast<CDbTable*>(found));
}

CDbTable::CDbTable()
    : columns_(alloc().freeBuffer),
      initialColumns_(alloc().freeBuffer),
      restriction_(alloc().freeBuffer),
      sortOrder_(alloc().freeBuffer) {}

CDbTable::~CDbTable() = default;

HRESULT CDbTable::FinalConstruct() {
  // Both helpers are built with the table as their controlling object, so a client that asks for
  // IMarshal or IExternalConnection stays on the table's own identity. The free-threaded marshaler
  // gives other apartments of the process a direct pointer.
  HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
  if (FAILED(hr)) return hr;
  hr = CExternalConnection<true>::create(controllingUnknown(), externalConnection_.put());
  if (FAILED(hr)) return hr;
  // Must exist before init, which hands these parameters to the notification queue.
  sortParams_ = DbTableSortParams::create();
  loaded_ = false;
  keepPosition_ = false;
  nextBookmark_ = 3;
  return S_OK;
}

void CDbTable::FinalRelease() {
  // Waits for a running change to finish; the sink answers nothing more.
  if (sink_) {
    // The sink is cut off before anything else goes, because a store change arriving through it
    // works on the source, row set and queue that are released below.
    sink_->setTable(nullptr);
    sink_.reset();
  }
  // The source holds the strategy, whose end also ends its subscription.
  source_.reset();
  rowSet_.reset();
  notifications_.reset();
  restriction_.reset();
  columns_.reset();
  externalConnection_.reset();
  marshaler_.reset();
}

HRESULT CDbTable::init(const Setup& setup, const SourceMaker& makeSource) noexcept {
  constexpr const char* function = "CDbTable::init";
  // Held for the whole setup, so a store change that arrives once the sink is connected waits for
  // the lock until init has finished.
  const CLockGuard guard(tableLock_);
  try {
    // The queue shares the table's lock and starts with the current sort parameters. It does not
    // follow sortParams_ by itself: AS_sortTable passes on each replacement through setSortParams.
    notifications_ = std::make_shared<DbTableNotifications>(*this, tableLock_, sortParams_);
    if (setup.connection != nullptr) accessor_.init(setup.connection, setup.store.id, setup.namespaceId);
    if (setup.columns == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"Default columns are NULL");
    // Two separate copies are needed: initialColumns_ keeps the defaults for queryColumns with all
    // set, while columns_ is replaced by setColumns.
    SPropTagArray* copy = nullptr;
    InternalMapiAlloc::copySPropTagArray(setup.columns, &copy, nullptr, alloc());
    initialColumns_.reset(copy);
    copy = nullptr;
    InternalMapiAlloc::copySPropTagArray(setup.columns, &copy, nullptr, alloc());
    columns_.reset(copy);
    ownerId_ = setup.owner;
    storeId_ = setup.store;
    kind_ = setup.kind;
    if (setup.connection != nullptr) {
      ComPtr<IAppConnection> connection;
      HRESULT hr = setup.connection->QueryInterface(IID_IAppConnection, reinterpret_cast<void**>(connection.put()));
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
      hr = connection->getNotificationEngine(engine_.put());
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
    } else {
      // Without a connection the engine comes from the setup and may be null, which
      // refreshEngineCounter accepts.
      engine_ = setup.engine;
    }
    refreshEngineCounter();
    // Runs after the accessor, ids and kind are set, because the maker receives the table and can
    // read them through its getters. It must also precede the sink, which is registered with the
    // source.
    source_ = makeSource(*this);
    if (!source_) VESK_HERE(function).raise(E_FAIL, L"The table has no data source");
    // Folder tables of the synchronizator's connection never follow store changes.
    if (kind_ == tableKind::attachments || kind_ == tableKind::recipients || accessor_.isClientConnection()) {
      // Attachment and recipient tables get a sink on whatever connection they have; the other
      // kinds get one only on a client connection.
      HRESULT hr = CDbTableSink::create(*this, sink_);
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
      ComPtr<IDbAdviseSink> advise;
      hr = sink_->QueryInterface(IID_IDbAdviseSink, advise.putVoid());
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
      hr = source_->setAdviseSink(advise.get());
      if (FAILED(hr)) VESK_HERE(function).raise(hr);
    }
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

void CDbTable::refreshEngineCounter() {
  if (!engine_) return;
  void* found = nullptr;
  // An engine of another class is no error: the counter simply keeps its former value.
  if (FAILED(engine_->QueryInterface(IID_CDbNotificationEngine, &found))) return;
  // The void pointer is first read as the interface and only then cast down, so that the compiler
  // can apply any offset between the interface and the class.
  const ComPtr<CDbNotificationEngine> engine = ComPtr<CDbNotificationEngine>::attach(
      static_cast<CDbNotificationEngine*>(static_cast<IDbNotificationEngine*>(found)));
  engineCounter_ = engine->getNotificationCounter();
}

// ---- Common helpers

HRESULT CDbTable::fail(const std::exception& error, int line, const char* function) noexcept {
  // The shared end of the catch blocks: it turns the exception into the HRESULT to return, using
  // the accessor's logger and error reporter. The line passed in is that of the catch block, not
  // of the throw.
  return DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error, kFile, line,
                                      function);
}

bool CDbTable::traceEnabled() const {
  const boost::shared_ptr<ILogger>& log = accessor_.getLogger();
  return log && log->isEnabled(logSeverity::debug, logFacility::table);
}

void CDbTable::trace(int line, const char* function, const std::wstring& text) const {
  // Callers have formatted their text by the time this test runs, so it saves only the write.
  // loadTable asks traceEnabled beforehand to save the formatting too.
  if (!traceEnabled()) return;
  accessor_.getLogger()->log(logSeverity::debug, logFacility::table, kFile, line, function, text, S_OK);
}

std::string CDbTable::getDescription() const {
  char address[24];
  // Prints the address of the IDbTable part, cut to its low 32 bits: 0x00007ff612345678 becomes
  // "12345678". On 64-bit builds two tables can therefore show the same number.
  std::snprintf(address, sizeof address, "%08x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(static_cast<const IDbTable*>(this))));
  return std::string(address) + "-" + ownerId_.id.toString() + "-" + objectTypeCode(static_cast<std::uint32_t>(kind_));
}

bool CDbTable::isClientCall() const { return accessor_.isClientConnection(); }

// Lends raw pointers into the holders, so the result may be used only under the table lock and
// before columns_ or restriction_ is reset.
TableQueryState CDbTable::queryState() const { return {columns_.get(), sortParams_, restriction_.get()}; }

DbTableSortParamsPtr CDbTable::makeSortParams(const SSortOrderSet* sortOrder) const {
  // Adds the implicit order of the table's kind to the client's sort set, so the effective order
  // can have more columns than the client asked for.
  return DbTableSortParams::create(sortOrder, DbTableSortParams::implicitOrderOfTableKind(kind_));
}

std::shared_ptr<DbTableRowSet::RowSet> CDbTable::newRowSet(const DbTableSortParamsPtr& params) {
  // Successive row sets are given the same bookmarks and notification queue. Whoever installs a
  // new set must therefore call bookmarks_.reset once its rows are in, as loadTable and
  // resortInMemory do.
  return std::make_shared<DbTableRowSet::RowSet>(accessor_.getLogger(), bookmarks_, notifications_, params);
}

// ---- State and loading

void CDbTable::invalidate(bool keepPosition, ULONG event) {
  // Refreshed only when rows are really being dropped. A second invalidation before the next load
  // leaves the counter as it was when the rows went.
  if (loaded_) refreshEngineCounter();
  loaded_ = false;
  source_->dropCachedQuery();
  keepPosition_ = keepPosition;
  rowSet_.reset();
  switch (event) {
    case TABLE_SORT_DONE: notifications_->setSortPending(true); break;
    case TABLE_RESTRICT_DONE: notifications_->setRestrictPending(true); break;
    case TABLE_SETCOL_DONE: notifications_->setSetColumnsPending(true); break;
    default: break;
  }
}

// Loads at most once per invalidation. After a failure loaded_ stays false and keepPosition_ keeps
// its value, so the next call tries again under the same terms. rowSet_ may then hold a partly
// filled set, which is why loaded_, not rowSet_, tells whether the rows can be used.
HRESULT CDbTable::loadTable(bool report) {
  constexpr const char* function = "CDbTable::loadTable";
  HRESULT hr = S_OK;
  if (!loaded_) {
    try {
      if (!keepPosition_) bookmarks_.clear();
      rowSet_ = newRowSet(sortParams_);
      loadTableFromDatabase(*rowSet_, nullptr);
      // Has to follow the fill, when the new rows are in place, and come before keepPosition_ is
      // cleared below.
      bookmarks_.reset(keepPosition_);
    } catch (const std::exception& error) {
      hr = fail(error, __LINE__, function);
    }
    if (traceEnabled()) {
      // rowSet_ is tested because it is still null when creating the new set was what failed.
      trace(__LINE__, function,
            safeFormat(L"Loaded table=%s, rows=%d, hres=%08x", getDescription(),
                       rowSet_ ? rowSet_->getTotalRowCount() : 0, static_cast<ULONG>(hr)));
    }
    if (SUCCEEDED(hr)) {
      keepPosition_ = false;
      loaded_ = true;
    }
  }
  // Events go out even when nothing had to be loaded. After a batched setColumns that kept the
  // rows, for example, the next getRowCount finds the table loaded and still delivers the pending
  // event. If the delivery raises, the call fails but the loaded rows stay.
  if (report) {
    try {
      notifications_->reportTableEvents(hr);
    } catch (const std::exception& error) {
      hr = fail(error, __LINE__, function);
    }
  }
  return hr;
}

void CDbTable::loadTableFromDatabase(DbTableRowSet::RowSet& rows, const Guid* object) {
  // The rowset reports nothing while it is filled.
  rows.suspendNotifications();
  ITableDataSource::ReadCounts counts;
  try {
    // The cache is consulted only for a single named object, in a table that has no restriction
    // and does not list recipients. The short circuit keeps tryLoadRowFromCache from running, and
    // so from touching rows, in the other cases.
    const bool query = object == nullptr || restriction_ || kind_ == tableKind::recipients ||
                       source_->tryLoadRowFromCache(*object, sortParams_, rows);
    if (query) counts = source_->readRows(queryState(), object, rows);
  } catch (...) {
    // Needed on failure as well: when one object is re-read, rows can be the table's live set,
    // which would otherwise stay silent. The exception then continues to the caller, which turns
    // it into a result.
    rows.resumeNotifications();
    throw;
  }
  rows.resumeNotifications();
  const boost::shared_ptr<ILogger>& log = accessor_.getLogger();
  if (log && log->isEnabled(logSeverity::debug, logFacility::sql)) {
    log->log(logSeverity::debug, logFacility::sql, kFile, __LINE__, "CDbTable::loadTableFromDatabase",
             safeFormat(L"%d duplicates found in table results set of size %d", counts.duplicates,
                        static_cast<ULONG>(counts.distinct)),
             S_OK);
  }
}

// Asks the source with the current restriction and leaves the loaded rows and the loaded state
// alone.
ULONG CDbTable::countRowsInDatabase() { return source_->countRows(queryState()); }

// ---- IDbObject

HRESULT CDbTable::getConnection(IAppConnection** connection) {
  return threadHop(this, &CDbTable::AS_getConnection, connection);
}
HRESULT CDbTable::getLastError(HRESULT hr, _DbError** error) {
  return threadHop(this, &CDbTable::AS_getLastError, hr, error);
}

HRESULT CDbTable::AS_getConnection(IAppConnection** connection) {
  if (connection == nullptr) return E_POINTER;
  *connection = nullptr;
  IUnknown* bound = accessor_.getBoundConnection();
  // A table opened without a connection ends here, since it has none to hand out.
  if (bound == nullptr) return E_FAIL;
  return bound->QueryInterface(IID_IAppConnection, reinterpret_cast<void**>(connection));
}

HRESULT CDbTable::AS_getLastError(HRESULT hr, _DbError** error) { return accessor_.getLastError(hr, error); }

// ---- Entry points

HRESULT CDbTable::getOwnerId(GUID* owner) { return threadHop(this, &CDbTable::AS_getOwnerId, owner); }
HRESULT CDbTable::setColumns(SPropTagArray* columns, int batch) {
  return threadHop(this, &CDbTable::AS_setColumns, columns, batch);
}
HRESULT CDbTable::queryColumns(int all, SPropTagArray** columns) {
  return threadHop(this, &CDbTable::AS_queryColumns, all, columns);
}
HRESULT CDbTable::getRowCount(ULONG* count) { return threadHop(this, &CDbTable::AS_getRowCount, count); }
HRESULT CDbTable::seekRow(ULONG origin, LONG rowCount, LONG* rowsSought) {
  return threadHop(this, &CDbTable::AS_seekRow, origin, rowCount, rowsSought);
}
HRESULT CDbTable::seekRowApprox(ULONG numerator, ULONG denominator) {
  return threadHop(this, &CDbTable::AS_seekRowApprox, numerator, denominator);
}
HRESULT CDbTable::queryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) {
  return threadHop(this, &CDbTable::AS_queryPosition, row, numerator, denominator);
}
HRESULT CDbTable::findRow(_SRestrictionEx* restriction, ULONG origin, int forward) {
  return threadHop(this, &CDbTable::AS_findRow, restriction, origin, forward);
}
HRESULT CDbTable::restrict(_SRestrictionEx* restriction, int batch) {
  return threadHop(this, &CDbTable::AS_restrict, restriction, batch);
}
HRESULT CDbTable::createBookmark(ULONG* bookmark) { return threadHop(this, &CDbTable::AS_createBookmark, bookmark); }
HRESULT CDbTable::freeBookmark(ULONG bookmark) { return threadHop(this, &CDbTable::AS_freeBookmark, bookmark); }
HRESULT CDbTable::sortTable(SSortOrderSet* sortOrder, int batch) {
  return threadHop(this, &CDbTable::AS_sortTable, sortOrder, batch);
}
HRESULT CDbTable::querySortOrder(SSortOrderSet** sortOrder) {
  return threadHop(this, &CDbTable::AS_querySortOrder, sortOrder);
}
HRESULT CDbTable::queryRows(LONG rowCount, int advance, SRowSet** rows) {
  return threadHop(this, &CDbTable::AS_queryRows, rowCount, advance, rows);
}
HRESULT CDbTable::expandRow(ULONG keySize, BYTE* instanceKey, ULONG rowCount, SRowSet** rows, ULONG* moreRows) {
  return threadHop(this, &CDbTable::AS_expandRow, keySize, instanceKey, rowCount, rows, moreRows);
}
HRESULT CDbTable::collapseRow(ULONG keySize, BYTE* instanceKey, ULONG* rowCount) {
  return threadHop(this, &CDbTable::AS_collapseRow, keySize, instanceKey, rowCount);
}
HRESULT CDbTable::getCollapseState(ULONG keySize, BYTE* instanceKey, ULONG* stateSize, BYTE** state) {
  return threadHop(this, &CDbTable::AS_getCollapseState, keySize, instanceKey, stateSize, state);
}
HRESULT CDbTable::setCollapseState(ULONG stateSize, BYTE* state, ULONG* bookmark) {
  return threadHop(this, &CDbTable::AS_setCollapseState, stateSize, state, bookmark);
}
HRESULT CDbTable::advise(IDbAdviseSink* sink, int synchronous, ULONGLONG* connection) {
  return threadHop(this, &CDbTable::AS_advise, sink, synchronous, connection);
}
HRESULT CDbTable::unadvise(ULONGLONG connection) { return threadHop(this, &CDbTable::AS_unadvise, connection); }

// ---- Owner, columns, count, restriction

HRESULT CDbTable::AS_getOwnerId(GUID* owner) {
  // Works without the table lock because the owner id is set at init and does not change
  // afterwards.
  if (owner == nullptr) return E_POINTER;
  *owner = ownerId_.id;
  return S_OK;
}

HRESULT CDbTable::AS_setColumns(SPropTagArray* columns, int batch) {
  constexpr const char* function = "CDbTable::AS_setColumns";
  try {
    // The guard lives inside the try block, so it is gone before the catch block runs and fail
    // works without this hold on the lock. The other AS_ methods that use a guard are built the
    // same way.
    TableGuard guard(notifications_);
    if (columns == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"Columns are NULL");
    // Must be read before columns_ is replaced, since the decision below compares the old instance
    // column with the new one.
    const ULONG oldInstance = instanceColumn(columns_.get());
    if (sameColumns(columns, columns_.get())) {
      // Nothing changes, but the client is still owed its done event.
      notifications_->setSetColumnsPending(true);
    } else {
      SPropTagArray* copy = nullptr;
      // Copied before anything is invalidated, so a failed copy leaves the table's rows and
      // columns as they were.
      InternalMapiAlloc::copySPropTagArray(columns, &copy, nullptr, alloc());
      const ULONG newInstance = instanceColumn(columns);
      // Ordinary columns only select which values are handed out, so the rows can stay. An
      // instance column decides how many rows there are: in MAPI a message with three values in it
      // appears as three rows. With one before or after the change the rows are loaded again, and
      // the cursor is kept only if that column stays the same.
      if (oldInstance == 0 && newInstance == 0) {
        notifications_->setSetColumnsPending(true);
      } else {
        invalidate(oldInstance == newInstance, TABLE_SETCOL_DONE);
      }
      columns_.reset(copy);
    }
    // Unbatched, this loads if needed and sends the event at once. If the rows were kept, it only
    // sends the event.
    const HRESULT hr = batch != 0 ? S_OK : loadTable(true);
    trace(__LINE__, function,
          safeFormat(L"setColumns finished: table=%s, batch=%s", getDescription(), boolText(batch != 0)));
    guard.finish();
    return hr;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_queryColumns(int all, SPropTagArray** columns) {
  constexpr const char* function = "CDbTable::AS_queryColumns";
  try {
    if (columns == nullptr) VESK_HERE(function).raise(E_POINTER);
    TableGuard guard(notifications_);
    SPropTagArray* copy = nullptr;
    // Copied under the lock, so the caller gets an array of its own that later setColumns calls do
    // not affect.
    InternalMapiAlloc::copySPropTagArray(all != 0 ? initialColumns_.get() : columns_.get(), &copy, nullptr, alloc());
    *columns = copy;
    guard.finish();
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_getRowCount(ULONG* count) {
  constexpr const char* function = "CDbTable::AS_getRowCount";
  try {
    if (count == nullptr) VESK_HERE(function).raise(E_POINTER);
    TableGuard guard(notifications_);
    const HRESULT hr = loadTable(true);
    // On a failed load the caller's count is not written.
    if (SUCCEEDED(hr)) {
      *count = rowSet_->getVisibleRowCount();
      trace(__LINE__, function,
            safeFormat(L"getRowCount finished: table=%s, rowCount=%d, hres=%08x", getDescription(), *count,
                       static_cast<ULONG>(hr)));
    }
    guard.finish();
    return FAILED(hr) ? hr : S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_restrict(_SRestrictionEx* restriction, int batch) {
  constexpr const char* function = "CDbTable::AS_restrict";
  try {
    TableGuard guard(notifications_);
    SRestriction* copy = nullptr;
    // A null restriction leaves copy null, and storing that removes the current restriction. The
    // copy is made before invalidate, so a failed copy keeps the old rows and restriction.
    if (restriction != nullptr) InternalMapiAlloc::copySRestriction(restriction, &copy, nullptr, alloc());
    // Unlike setColumns, there is no comparison with the current value: an equal restriction also
    // drops the rows, and the cursor is not kept.
    invalidate(false, TABLE_RESTRICT_DONE);
    restriction_.reset(copy);
    const HRESULT hr = batch != 0 ? S_OK : loadTable(true);
    trace(__LINE__, function,
          safeFormat(L"restrict finished: table=%s, batch=%s", getDescription(), boolText(batch != 0)));
    guard.finish();
    return hr;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

// ---- Sort order

int CDbTable::compareSortOrders(const SSortOrderSet* current, const SSortOrderSet* next) {
  // Without a current set there is nothing to compare, so a table's first sort order gives 0.
  // Categories on either side give 0 as well, because header rows are then involved and a mere
  // reordering of rows is not enough.
  if (current == nullptr || next == nullptr) return 0;
  if (current->cCategories != 0 || next->cCategories != 0) return 0;
  if (current->cSorts == next->cSorts) {
    bool sameTags = true;
    bool sameDirections = true;
    // Compares column by column in order. From {A up, B up} to {A up, B down} the tags agree and
    // one direction differs, which gives 2. From {A, B} to {B, A} the tags differ by position, so
    // the subset test below decides and gives 1.
    for (ULONG i = 0; i < next->cSorts; ++i) {
      if (current->aSort[i].ulPropTag != next->aSort[i].ulPropTag) sameTags = false;
      if (current->aSort[i].ulOrder != next->aSort[i].ulOrder) sameDirections = false;
    }
    if (sameTags) return sameDirections ? 3 : 2;
  }
  // The loaded rows carry keys only for the current columns. From {A, B, C}, the set {C, A} can be
  // served and gives 1, while {A, D} has the same or a smaller size but no keys for D and gives 0.
  if (next->cSorts > current->cSorts) return 0;
  for (ULONG i = 0; i < next->cSorts; ++i) {
    bool found = false;
    for (ULONG j = 0; j < current->cSorts && !found; ++j)
      found = current->aSort[j].ulPropTag == next->aSort[i].ulPropTag;
    if (!found) return 0;
  }
  return 1;
}

void CDbTable::resortInMemory(int answer) {
  // Expects the caller to have stored the new sort parameters already and the table to be loaded.
  // The rows are collected from the old set and added to a new one, which places them by those
  // parameters.
  const DbTableSortParamsPtr params = sortParams_;
  const std::shared_ptr<DbTableRowSet::RowSet> old = rowSet_;
  std::vector<DbTableRow::TableRowPtr> rows;
  rows.reserve(old->rowCount());
  for (auto it = old->cbegin(), end = old->cend(); it != end; it.increment()) rows.push_back(*it);
  std::shared_ptr<DbTableRowSet::RowSet> next = newRowSet(params);
  next->suspendNotifications();
  const SSortOrderSet& effective = params->sortOrderSet();
  for (const DbTableRow::TableRowPtr& row : rows) {
    // For answer 2 the keys are the same in the same order and only directions differ, so the rows
    // keep the keys they have.
    if (answer == 1) {
      // One key per column of the new effective order (the implicit column and mapped
      // columns included), each the row's value of that property, so that the rows
      // stand as a reload would place them.
      std::vector<SPropValue> keys(effective.cSorts);
      for (ULONG i = 0; i < effective.cSorts; ++i) {
        // Matches by property id instead of the full tag, so a key whose stored type differs from
        // the sort column, such as PT_ERROR, is still found. Keys A=5, B=2 under the new order B,
        // A become 2, 5.
        const ULONG id = PROP_ID(effective.aSort[i].ulPropTag);
        keys[i] = SPropValue{};
        // A column without a stored key gets the MAPI form of a missing value, so each row still
        // has one key per effective column.
        keys[i].ulPropTag = PROP_TAG(PT_ERROR, id);
        keys[i].Value.err = MAPI_E_NOT_FOUND;
        if (row->sortKeys) {
          for (ULONG j = 0; j < row->sortKeys->count(); ++j) {
            if (PROP_ID((*row->sortKeys)[j].ulPropTag) == id) {
              keys[i] = (*row->sortKeys)[j];
              break;
            }
          }
        }
      }
      // The entries of keys are shallow copies that may point into the old array. The new array is
      // built before the assignment lets go of the old one. The row itself is changed in place, so
      // this must come before addRow, which needs the final keys.
      row->sortKeys = std::make_shared<const DbUtilities::PropValueArray>(effective.cSorts, keys.data());
    }
    next->addRow(row);
  }
  next->resumeNotifications();
  rowSet_ = std::move(next);
  bookmarks_.reset(keepPosition_);
}

HRESULT CDbTable::AS_sortTable(SSortOrderSet* sortOrder, int batch) {
  constexpr const char* function = "CDbTable::AS_sortTable";
  try {
    if (sortOrder == nullptr) VESK_HERE(function).raise(E_INVALIDARG, L"Sort order set is NULL");
    // The counts must nest: cSorts >= cCategories >= cExpanded. Two sort columns with one category
    // and two expanded levels are refused. A set with no columns skips the test, as it means
    // keeping the current order.
    if (sortOrder->cSorts != 0 &&
        (sortOrder->cCategories < sortOrder->cExpanded || sortOrder->cSorts < sortOrder->cCategories)) {
      VESK_HERE(function).raise(E_INVALIDARG, L"Invalid sort order set");
    }
    TableGuard guard(notifications_);
    HRESULT hr = S_OK;
    bool reported = false;
    const auto counts = [&](const SSortOrderSet* set) {
      return safeFormat(L"table=%s, batch=%s, cSorts=%d, cCategories=%d, cExpanded=%d", getDescription(),
                        boolText(batch != 0), set ? set->cSorts : 0, set ? set->cCategories : 0,
                        set ? set->cExpanded : 0);
    };
    if (sortOrder->cSorts == 0) {
      // An empty set keeps the order and the rows but still clears the bookmarks, and the done
      // event is still owed.
      bookmarks_.clear();
      notifications_->setSortPending(true);
      trace(__LINE__, function, L"sortTable finished, leaving previous sort order: " + counts(sortOrder));
    } else if (kind_ == tableKind::attachments && sortOrder->cCategories > 0) {
      // Returned as an ordinary result instead of being raised, so it does not pass through fail.
      // The current order and rows stay.
      hr = MAPI_E_TOO_COMPLEX;
    } else {
      const int answer = compareSortOrders(sortOrder_.get(), sortOrder);
      if (answer == 3) {
        notifications_->setSortPending(true);
        trace(__LINE__, function, L"sortTable finished, leaving previous sort order: " + counts(sortOrder_.get()));
      } else {
        SSortOrderSet* copy = nullptr;
        InternalMapiAlloc::copySSortOrderSet(sortOrder, &copy, nullptr, alloc());
        // Takes ownership at once, so the copy is freed if makeSortParams raises.
        SortOrderHolder holder(alloc().freeBuffer, copy);
        const DbTableSortParamsPtr params = makeSortParams(copy);
        // Rearranging needs loaded rows. If they have been dropped, even a compatible order takes
        // the reload path.
        if ((answer == 1 || answer == 2) && loaded_) {
          bookmarks_.clear();
          // A query cached by the source belongs to the old sort parameters. invalidate drops it
          // on the other path.
          source_->dropCachedQuery();
          notifications_->setSortPending(true);
          sortOrder_ = std::move(holder);
          // Must be stored before resortInMemory, which takes its parameters from here, and handed
          // to the queue before the new row set goes into use.
          sortParams_ = params;
          notifications_->setSortParams(params);
          resortInMemory(answer);
          trace(__LINE__, function,
                L"sortTable finished using previous compatible sort set. new set: " + counts(sortOrder));
        } else {
          invalidate(false, TABLE_SORT_DONE);
          sortOrder_ = std::move(holder);
          // Set before loadTable, which creates the row set with these parameters and passes them
          // to the source through queryState.
          sortParams_ = params;
          notifications_->setSortParams(params);
          if (batch == 0) {
            hr = loadTable(true);
            // loadTable has already sent the event with its result, so the common report below
            // must not send it again.
            reported = true;
          }
          trace(__LINE__, function, L"sortTable finished: " + counts(sortOrder));
        }
      }
    }
    // Serves the branches that did not load, so an unbatched call still delivers its event. A
    // batched call leaves it pending.
    if (batch == 0 && !reported) notifications_->reportTableEvents(hr);
    guard.finish();
    return hr;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_querySortOrder(SSortOrderSet** sortOrder) {
  constexpr const char* function = "CDbTable::AS_querySortOrder";
  try {
    if (sortOrder == nullptr) VESK_HERE(function).raise(E_POINTER);
    TableGuard guard(notifications_);
    SSortOrderSet* copy = nullptr;
    if (sortOrder_) {
      InternalMapiAlloc::copySSortOrderSet(sortOrder_.get(), &copy, nullptr, alloc());
    } else {
      // With no sort order recorded the client gets a valid set with all counts 0, not a null
      // pointer. An empty set passed to sortTable is not recorded, so after one this returns the
      // earlier order.
      InternalMapiAlloc::allocSSortOrderSet(&copy, 1, nullptr, alloc());
      copy->cSorts = 0;
      copy->cCategories = 0;
      copy->cExpanded = 0;
    }
    *sortOrder = copy;
    guard.finish();
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

// ---- Advise

HRESULT CDbTable::AS_advise(IDbAdviseSink* sink, int synchronous, ULONGLONG* connection) {
  constexpr const char* function = "CDbTable::AS_advise";
  try {
    if (sink == nullptr || connection == nullptr) VESK_HERE(function).raise(E_POINTER);
    TableGuard guard(notifications_);
    // The subscription number is a ULONG that is widened into the client's 64-bit cookie.
    const ULONG number = notifications_->advise(sink, synchronous != 0);
    *connection = number;
    trace(__LINE__, function,
          safeFormat(L"advise finished: table=%s, created subscription cookie=%d", getDescription(), number));
    guard.finish();
    return S_OK;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}

HRESULT CDbTable::AS_unadvise(ULONGLONG connection) {
  constexpr const char* function = "CDbTable::AS_unadvise";
  try {
    // 0 is rejected as an invalid argument before the lock is taken, unlike an unknown cookie,
    // which is looked up first.
    if (connection == 0) VESK_HERE(function).raise(E_INVALIDARG);
    TableGuard guard(notifications_);
    const bool removed = notifications_->unadvise(connection);
    guard.finish();
    // An unknown cookie, for example one already removed, is reported as a plain result and is not
    // logged as a failure.
    return removed ? S_OK : MAPI_E_NOT_FOUND;
  } catch (const std::exception& error) {
    return fail(error, __LINE__, function);
  }
}
