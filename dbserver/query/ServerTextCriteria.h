#pragma once
// ServerTextCriteria: what the restriction translation reads of a running search whose
// text conditions the mail server answers. The search folder's GUID keys the rows of
// "search_hits"; the five flags come from the folder's marker rows there (cond -1 to -5);
// a criterion's 0-based index is the "cond" value of its hits.

#include <string>

#include "platform/mapi/MapiStructs.h"
#include "platform/wintypes.h"

class ServerTextCriteria {
 public:
  virtual ~ServerTextCriteria() = default;

  virtual const GUID& getFolderGuid() const = 0;
  // A row with cond -1: the server answered from the headers alone.
  virtual bool headersOnly() const = 0;
  // A row with cond -2: the hits hold only for messages without a local change.
  virtual bool unchangedOnly() const = 0;
  // A row with cond -3: the messages with changed sub-objects are listed.
  virtual bool changesListed() const = 0;
  // No row with cond -4: the server has answered.
  virtual bool answersPresent() const = 0;
  // A row with cond -5: the mail folders the server searched are listed.
  virtual bool foldersListed() const = 0;

  // The index of the criterion equal to a content condition on PR_BODY, or -1.
  virtual int findBodyCriterion(const SContentRestriction& content) const = 0;
  // The index of the criterion of an attachment sub-restriction over a content condition
  // on an attachment file name, or -1.
  virtual int findAttachmentCriterion(const SSubRestriction& sub) const = 0;

  // The property ids of PR_BODY and PR_HTML in decimal: "4096, 4115".
  static std::string bodyPropIdList();
};
