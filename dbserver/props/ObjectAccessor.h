#pragma once
// The object-level lookups that every property reader shares, with the logger and error
// reporter of its owner.

#include <boost/shared_ptr.hpp>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"
#include "dbserver/db/ObjectReadInfo.h"

class DbTransaction;

class ObjectAccessor {
 public:
  ObjectAccessor(boost::shared_ptr<ILogger> logger, ErrorReporter* errorReporter);

  // Writes the version of the object that the transaction sees into `object`: S_OK, or
  // the HRESULT of the failure (MAPI_E_NOT_FOUND for an object it does not see), which
  // is logged and recorded. Never raises.
  HRESULT getVisibleObjectVersion(VersionedId& object, DbTransaction& transaction) noexcept;

 protected:
  const boost::shared_ptr<ILogger>& logger() const noexcept { return logger_; }
  ErrorReporter* errorReporter() const noexcept { return errorReporter_; }

 private:
  boost::shared_ptr<ILogger> logger_;
  ErrorReporter* errorReporter_;
};
