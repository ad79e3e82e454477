#pragma once
// writeRetryLoop: the write attempts of the operations of stores and folders. Each
// attempt calls the property object's begin hook, takes a transaction of the kind from
// it, runs the work (which loads the events of each changed object into the list),
// commits through the property object (deferred while it holds a cached write
// transaction) and calls the committed hook. A failed attempt calls the aborted hook;
// with a cached write transaction the failure goes up at once (the enclosing
// transaction decides), else the retry rule decides whether the next attempt runs. The
// events go to the notification engine only after a successful attempt.
//
// An operation over a list that commits its own progress (retaining commits) keeps the
// events of committed work across attempts (WriteProgress::keep); every other one starts
// each attempt with an empty list.

#include <exception>
#include <utility>

#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbNotification.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/BasePropsObject.h"

enum class WriteProgress { restart, keep };

// Raises the last failure; work is called as work(DbTransaction&, DbNotificationList&).
template <class Work>
void writeRetryLoop(BasePropsObject& props, TransactionKind kind, WriteProgress progress, const char* file, int line,
                    const char* function, Work&& work) {
  DbNotificationList events;
  for (unsigned retries = 0;; ++retries) {
    try {
      props.tellTransactionStarted();
      const boost::shared_ptr<DbTransaction> transaction = props.getTransaction(kind);
      if (progress == WriteProgress::restart) events = DbNotificationList();
      work(*transaction, events);
      props.commitTransaction(*transaction);
      props.tellTransactionCommitted();
      break;
    } catch (const std::exception& error) {
      props.tellTransactionAborted();
      if (props.hasCachedWriteTransaction()) throw;
      if (!DbUtilities::shouldRetry(props.getLogger(), props.getErrorReporter(), error, retries, file, line, function))
        throw;
    }
  }
  props.sendNotifications(events);
}
