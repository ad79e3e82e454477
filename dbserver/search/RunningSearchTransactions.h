#pragma once
// The transactions of a running search's work: a change runs in the accessor's write
// transaction with its hooks (started, committed, aborted) and runs again at once while
// the retry rule allows; a read runs in a read-only transaction committed at the end.

#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/search/RunningSearch.h"

template <class Work>
void RunningSearch::inRetriedWrite(const char* function, Work&& work) {
  for (unsigned attempt = 0;; ++attempt) {
    accessor_.tellTransactionStarted();
    try {
      const boost::shared_ptr<DbTransaction> transaction = accessor_.getTransaction(TransactionKind::forcedWrite);
      work(*transaction);
      accessor_.commitTransaction(*transaction);
      accessor_.tellTransactionCommitted();
      return;
    } catch (const std::exception& error) {
      accessor_.tellTransactionAborted();
      if (accessor_.hasCachedWriteTransaction() ||
          !DbUtilities::shouldRetry(accessor_.getLogger(), accessor_.getErrorReporter(), error, attempt, __FILE__,
                                    __LINE__, function)) {
        throw;
      }
    }
  }
}

template <class Work>
void RunningSearch::inReadTransaction(Work&& work) {
  const boost::shared_ptr<DbTransaction> transaction = accessor_.getTransaction(TransactionKind::read);
  work(*transaction);
  accessor_.commitTransaction(*transaction);
}
