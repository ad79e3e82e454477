#pragma once
// What the transacted property objects need of the COM objects that own them, reached by
// a checked downcast of the owner (the IDbMapiProps the property object was initialised
// with). The COM objects of messages, embedded messages and attachments implement them.
//
// RootWriteLock: the reservation of the opened top-level message for one writer, shared
// by every object of the message's tree. A transacted object takes it before it makes
// its first shadow version in a write attempt and gives it back when that attempt fails.
//
// AttachEmbeddedMessage: the attachment's bookkeeping of its embedded message (its saved
// children), which the attachment property object reads and drops when the attachment's
// data changes kind.

#include "platform/hresults.h"

class RootWriteLock {
 public:
  // S_OK when the access was taken now (and is remembered as taken), S_FALSE when there
  // was nothing to take, a failure HRESULT otherwise. Waits while other openers hold it.
  virtual HRESULT acquire() = 0;
  // Gives the access back when acquire took it; otherwise nothing.
  virtual void release() = 0;

 protected:
  ~RootWriteLock() = default;
};

class AttachEmbeddedMessage {
 public:
  // The attachment's saved children are exactly one embedded message.
  virtual bool hasEmbeddedMessage() = 0;
  // The answer of hasEmbeddedMessage, after which the attachment forgets its saved
  // children.
  virtual bool dropEmbeddedMessage() = 0;

 protected:
  ~AttachEmbeddedMessage() = default;
};
