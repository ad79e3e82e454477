#pragma once
// What a full search reads off its restriction before it chooses how to run: whether
// it holds a text condition, and which properties and subject matches its text
// conditions need indexes for.

#include <set>

#include "platform/mapi/MapiStructs.h"

struct IndexNeeds {
  std::set<short> textProperties;  // property ids (as stored: signed) of text conditions in table "property"
  bool subjectMatch = false;       // a full or prefix match of the subject ignoring case
  bool hasCount = false;           // a count restriction
};

// True when a content condition is anywhere in the restriction (null: false).
bool restrictionHasContent(const SRestriction* restriction);
// Adds what the restriction (null: nothing) needs; inRecipients for a scan inside the
// recipients' sub-restriction, whose conditions need nothing.
void scanIndexNeeds(const SRestriction* restriction, bool inRecipients, IndexNeeds& out);
