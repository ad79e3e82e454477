#pragma once
// The read road of MAPI properties: for one object version and an array of requested
// tags, fills the matching entries of an SPropValue array. Each requested property is
// served by one source: an object placeholder (PT_OBJECT), a special table-row setter, a
// property computer, or the stored value (the transaction's cache first, then one pass
// of the statement keeper over the object row and the property table). Values are
// gathered as transfer records, converted to the requested type and copied into the
// caller's allocation chain; values read from the database, and ids found absent, are
// cached on the way.
//
// Results: a failure, or S_OK, MAPI_W_ERRORS_RETURNED (some entry is PT_ERROR) or
// VESK_W_DB_SQL_ERROR (some entry is missing because of a database error, reported only
// when the reader asks for it). Per-property problems never fail a read.
//
// The accessor keeps nothing between calls; it runs on the caller's thread under the
// lock of the calling object.

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <vector>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"
#include "dbserver/db/ObjectReadInfo.h"
#include "dbserver/db/PropTransferFormat.h"
#include "dbserver/props/DbPropertyConvertor.h"
#include "dbserver/props/PropertyComputer.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/Pointers.h"

class DbTransaction;
class PropertySetTraits;
class PropertyAccessorStatementKeeper;

class PropertyAccessor {
 public:
  // Property id (ascending) to the request positions that ask for it, in request order.
  using RequestSet = std::map<USHORT, std::vector<ULONG>>;

  // The logger must outlive the accessor; the reporter records extended errors.
  PropertyAccessor(boost::shared_ptr<ILogger> logger, ErrorReporter* errorReporter);

  // Fills the entries whose tag is PR_NULL; others stay. A version of 0 is resolved
  // first and written into `object`. Failures that stop the read raise.
  HRESULT getObjectProps(const SpecialStoragePtr& specialStorage, ObjectReadInfo& object, ULONG count,
                         const ULONG* tags, SPropValue* values, void* parent, DbTransaction& transaction,
                         bool truncateLongValues);
  // One stored property into `value`, whose tag must be PR_NULL. Never raises.
  HRESULT getSingleStoredProp(const ObjectReadInfo& object, ULONG tag, SPropValue& value, void* parent,
                              DbTransaction& transaction, bool truncateLongValues) noexcept;

  HRESULT fillStoredProperties(const ObjectReadInfo& object, const ULONG* tags, SPropValue* values, void* parent,
                               const RequestSet& requests, DbTransaction& transaction, bool truncateLongValues);
  HRESULT fillComputedProperties(const SpecialStoragePtr& specialStorage, const ObjectReadInfo& object,
                                 const ULONG* tags, SPropValue* values, void* parent, const PropertySetTraits& traits,
                                 const RequestSet& requests, DbTransaction& transaction, bool truncateLongValues);
  HRESULT fillRawSpecialProperties(const ObjectReadInfo& object, const ULONG* tags, SPropValue* values, void* parent,
                                   const PropertySetTraits& traits, const RequestSet& requests);

  // One row's field into the record (appended for a multi-valued property). A column
  // name reads that column of an object or table row; without one the row is a property
  // row whose "prop_type" gives the type. Per-property outcomes are written into the
  // record: MAPI_W_ERRORS_RETURNED for not found and too large, VESK_W_DB_SQL_ERROR for
  // a database error; any other failure is returned.
  HRESULT rowToPropTransferFormat(ULONG tag, const SqlClient::IRowPtr& row, bool readFlags, PropTransferFormat& target,
                                  void* parent, bool truncateLongValues, const char* columnName);

  // The table rows' delivery of one value of the requested tag.
  HRESULT copyToSPropValue(bool isClientConnection, ULONG tag, ULONG elementIndex, const PropTransferFormat& source,
                           SPropValue& value, void* parent, bool emptyIsNotFound, bool deep, bool reportDatabaseErrors);

  // Combines the results of two steps: a failure first (the later one wins), then
  // VESK_W_DB_SQL_ERROR, then MAPI_W_ERRORS_RETURNED, then S_OK.
  static HRESULT mergeResult(HRESULT accumulated, HRESULT next) noexcept;

 private:
  HRESULT fillObjectProperties(const ULONG* tags, SPropValue* values, const PropertySetTraits& traits,
                               const RequestSet& requests);
  void fillStoredFromCache(const ObjectReadInfo& object, void* parent, const RequestSet& requests,
                           DbTransaction& transaction, bool truncateLongValues, PropertyAccessorStatementKeeper& keeper,
                           std::vector<ComputedPropValue>& gathered);
  void fillStoredFromDatabase(const ObjectReadInfo& object, void* parent, DbTransaction& transaction,
                              bool truncateLongValues, PropertyAccessorStatementKeeper& keeper,
                              std::vector<ComputedPropValue>& gathered);
  HRESULT deliverValues(const ObjectReadInfo& object, const ULONG* tags, SPropValue* values, void* parent,
                        const RequestSet& requests, DbTransaction& transaction,
                        const std::vector<ComputedPropValue>& gathered);
  void storeInCache(const ObjectReadInfo& object, DbTransaction& transaction, const ComputedPropValue& value);
  HRESULT copyConverted(const PropTransferFormat& source, ULONG tag, ULONG elementIndex, void* parent,
                        SPropValue& value, bool deep);
  void logGetPropsRequest(const ObjectReadInfo& object, const RequestSet& stored, const RequestSet& computed,
                          const RequestSet& special, const RequestSet& objects);

  boost::shared_ptr<ILogger> logger_;
  ErrorReporter* errorReporter_;
  DbPropertyConvertor convertor_;
};
