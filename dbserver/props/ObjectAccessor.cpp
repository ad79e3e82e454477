/*
 * Finds the version of an object that a transaction sees: the stored procedure fills
 * object.version in place, and a std::exception becomes an HRESULT through handleException, so
 * callers check a result and need no try block.
 */
#include "dbserver/props/ObjectAccessor.h"

#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"

ObjectAccessor::ObjectAccessor(boost::shared_ptr<ILogger> logger, ErrorReporter* errorReporter)
    : logger_(std::move(logger)), errorReporter_(errorReporter) {}

HRESULT ObjectAccessor::getVisibleObjectVersion(VersionedId& object, DbTransaction& transaction) noexcept {
  try {
    transaction.dbProc_get_object_visible_version(object.id, object.version);
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                        "ObjectAccessor::getVisibleObjectVersion");
  }
}
