#pragma once
// ServerSearchConditions: the text conditions of one search folder's restriction that
// the mail server answers (body text and attachment file names of messages kept as
// headers), numbered by their position, with the state flags that the running search
// sets from the marker rows of its hits ("search_hits"):
//   listsExact         (cond -1) the server's lists are exact: the marker property's
//                      presence says a message is kept as headers
//   listsForAllFolders (cond -2) the hits hold for every message without a local change
//   ownAnswersMarked   (cond -3) messages with local changes are listed
//   serverAnswered     (no cond -4) the server has answered
//   listsPerMailFolder (cond -5) the mail folders the server searched are listed
// A condition's number is the "cond" of its hits. Also the keys and the narrowed query
// texts sent to the server, and two SQL helpers naming the body properties.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "dbserver/query/IServerSearchConditions.h"
#include "platform/mapi/MapiStructs.h"

struct ServerTextCriterion {
  enum Field : int { kBody = 0, kFileName = 1 };
  enum Level : int { kSubstring = 0, kPrefix = 1, kFull = 2, kWords = 3 };

  int field = kBody;
  int level = kSubstring;
  bool ignoreCase = false;
  bool phrase = false;
  std::string text;  // UTF-8 of a Unicode value, the bytes of an 8-bit one; never empty

  friend bool operator==(const ServerTextCriterion&, const ServerTextCriterion&) = default;

  // The criterion of a content condition, for the given field; none when its value is
  // missing, of another type than its tag, not a string, empty, or its fuzzy level has
  // no server form.
  static std::optional<ServerTextCriterion> fromContent(const SContentRestriction& content, int field);
  static const char* fieldName(int field) noexcept;
  static const char* levelName(int level) noexcept;
};

class ServerSearchConditions : public IServerSearchConditions {
 public:
  using Request = std::pair<int, std::string>;  // condition number, narrowed query text

  // Collects the criteria of the restriction (null: none); serverAnswered starts set,
  // the other flags clear.
  ServerSearchConditions(const Guid& searchFolderId, const SRestriction* restriction);

  const Guid& getSearchFolderId() const noexcept override { return searchFolderId_; }
  const std::vector<ServerTextCriterion>& getCriteria() const noexcept { return criteria_; }

  // The number of the criterion that this node itself makes (its children are not
  // looked at), or -1.
  int findBodyCriterion(const SContentRestriction& content) const override;
  int findAttachmentCriterion(const SSubRestriction& sub) const override;
  // Whether the restriction as a whole depends on the server's answers.
  bool hasCriteria(const SRestriction* restriction) const;

  static std::string criterionKey(const ServerTextCriterion& criterion);
  static std::string numberedKey(int number, const std::string& text);
  // The narrowed query text of each condition that has AND siblings, outside a NOT.
  std::vector<Request> collectRequests(const SRestriction* restriction, std::shared_ptr<ILogger> logger) const;

  bool listsExact() const noexcept override { return listsExact_; }
  bool listsForAllFolders() const noexcept override { return listsForAllFolders_; }
  bool ownAnswersMarked() const noexcept override { return ownAnswersMarked_; }
  bool serverAnswered() const noexcept override { return serverAnswered_; }
  bool listsPerMailFolder() const noexcept override { return listsPerMailFolder_; }
  void setListsExact(bool value) noexcept { listsExact_ = value; }
  void setListsForAllFolders(bool value) noexcept { listsForAllFolders_ = value; }
  void setOwnAnswersMarked(bool value) noexcept { ownAnswersMarked_ = value; }
  void setServerAnswered(bool value) noexcept { serverAnswered_ = value; }
  void setListsPerMailFolder(bool value) noexcept { listsPerMailFolder_ = value; }

 private:
  void collect(const SRestriction* restriction);
  void add(const std::optional<ServerTextCriterion>& criterion);
  int indexOf(const std::optional<ServerTextCriterion>& criterion) const;

  Guid searchFolderId_;
  std::vector<ServerTextCriterion> criteria_;  // fixed once made
  // Set by the running search, read by the restriction translation on other threads.
  std::atomic<bool> listsExact_{false};
  std::atomic<bool> listsForAllFolders_{false};
  std::atomic<bool> ownAnswersMarked_{false};
  std::atomic<bool> serverAnswered_{true};
  std::atomic<bool> listsPerMailFolder_{false};
};

// The SQL test that an object row's properties changed and its PR_BODY or PR_HTML row
// carries the changed flag; `prefix` (such as "o.") goes before the object's columns.
std::string changedBodyCondition(const std::string& prefix);
