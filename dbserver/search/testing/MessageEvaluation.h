#pragma once
// Test support: which of a list of messages the in-memory evaluator of the restriction
// translation selects. Declared apart from the evaluator because the restriction tests'
// support and the store tests' support both name types of their own TestObject (and
// testGuid) in vesk::testing; the evaluation is defined in MessageEvaluation_test.cpp,
// which reads only the former.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mapi/MapiStructs.h"

namespace vesk::testing::evaluation {

struct Message {
  int folder = 0;  // any number that tells the folders apart
  std::string subject;
  std::optional<std::string> body;
  bool unread = false;
};

// The positions in `messages` of those the restriction selects. With `words`, content
// conditions on the indexed subject and body hold as the full-text index answers them:
// when each word of the text is part of a word of the value, without regard to case.
std::set<std::size_t> selected(const SRestriction& restriction, const std::vector<Message>& messages, bool words);

}  // namespace vesk::testing::evaluation
