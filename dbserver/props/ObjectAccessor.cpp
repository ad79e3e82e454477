#include "dbserver/props/ObjectAccessor.h"

#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "platform/hresults.h"
#include "sqlclient/IStatement.h"

ObjectAccessor::ObjectAccessor(boost::shared_ptr<ILogger> logger, ErrorReporter* errorReporter)
    : logger_(std::move(logger)), errorReporter_(errorReporter) {}

HRESULT ObjectAccessor::getVisibleObjectVersion(VersionedId& object, DbTransaction& transaction) noexcept {
  try {
    SqlClient::IStatementPtr call = transaction.prepare("execute procedure get_object_visible_version(?)");
    sqlClientUtils::bindAndExecute(call, object.id);
    std::int64_t version = 0;
    if (call->Get("object_version", &version))
      VESK_HERE("ObjectAccessor::getVisibleObjectVersion")
          .raiseFormatted(MAPI_E_NOT_FOUND, "Column %s in statement result is null", "object_version");
    object.version = version;
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                        "ObjectAccessor::getVisibleObjectVersion");
  }
}
