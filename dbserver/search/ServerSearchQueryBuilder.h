#pragma once
// ServerSearchQueryBuilder: a MAPI restriction in the mail server's search syntax, as a
// narrowing aid for the server's text requests (not an exact equivalent):
//   subject:report   from:$john smith$   date>=1577836800   has:attachment
//   body:"exact phrase"   [a b] (either)   -term (not)   a b (both)
// Only what the syntax can say is translated; the rest is left out, with a debug line
// (search facility) when the logger asks for them.

#include <memory>
#include <string>

#include "common/ILogger.h"
#include "platform/mapi/MapiStructs.h"

class ServerSearchQueryBuilder {
 public:
  explicit ServerSearchQueryBuilder(std::shared_ptr<ILogger> logger);

  // The query text of the whole restriction; empty when nothing translates or it is
  // null.
  std::string buildQuery(const SRestriction* restriction) const;
  // Appends the translation of one node.
  void processRestriction(const SRestriction* restriction, std::string& out, bool negated) const;

  // field + ":" + the normalised value (tabs and line ends as spaces, "$" dropped,
  // blanks trimmed and collapsed, "$...$" around a value with other characters than
  // ASCII letters, digits, "@" and "'"); empty when nothing of the value remains.
  static std::string makeTerm(const std::string& field, const std::string& value);
  // field + ":" + the cleaned value in double quotes (ASCII punctuation and Unicode
  // separators as spaces, trimmed); empty when nothing remains.
  static std::string makeQuotedTerm(const std::string& field, const std::string& value);

 private:
  void processCondition(const SRestriction& restriction, std::string& out, bool negated) const;
  void debug(const std::string& text) const;

  std::shared_ptr<ILogger> logger_;
};
