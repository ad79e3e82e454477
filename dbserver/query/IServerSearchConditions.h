#pragma once
// What the restriction translation reads of a search folder's text conditions that the
// mail server answers (ServerSearchConditions, kept by the running search): the folder,
// the number of the condition a content or sub-restriction node makes, and the state
// flags that the running search sets from the marker rows of its hits.

#include <string>

#include "common/Guid.h"
#include "platform/mapi/MapiStructs.h"

class IServerSearchConditions {
 public:
  virtual const Guid& getSearchFolderId() const noexcept = 0;
  // The number of the criterion that this node itself makes (its children are not
  // looked at), or -1.
  virtual int findBodyCriterion(const SContentRestriction& content) const = 0;
  virtual int findAttachmentCriterion(const SSubRestriction& sub) const = 0;

  virtual bool listsExact() const noexcept = 0;
  virtual bool listsForAllFolders() const noexcept = 0;
  virtual bool ownAnswersMarked() const noexcept = 0;
  virtual bool serverAnswered() const noexcept = 0;
  virtual bool listsPerMailFolder() const noexcept = 0;

 protected:
  ~IServerSearchConditions() = default;
};

// "4096, 4115": the property ids of PR_BODY and PR_HTML.
inline std::string bodyPropIdList() { return "4096, 4115"; }
