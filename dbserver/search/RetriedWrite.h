#pragma once
// A write transaction of an accessor run again while the database layer's retry rule
// allows (a lock conflict, a lost connection), for the search folder statements.

#include <exception>

#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/props/DbAccessor.h"

namespace searchScope {

// Runs body(transaction) in a write transaction of the accessor and commits it; a
// failure the rule allows starts both again, any other goes to the caller.
template <class Body>
void inRetriedWrite(DbAccessor& accessor, const char* context, Body body) {
  for (unsigned attempt = 0;; ++attempt) {
    try {
      DbTransaction transaction(accessor, false, false);
      body(transaction);
      transaction.commit();
      return;
    } catch (const std::exception& error) {
      if (!DbUtilities::shouldRetry(accessor.getLogger(), accessor.getErrorReporter(), error, attempt, __FILE__,
                                    __LINE__, context)) {
        throw;
      }
    }
  }
}

}  // namespace searchScope
