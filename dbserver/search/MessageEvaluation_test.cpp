// The evaluation of testing/MessageEvaluation.h over the restriction tests' in-memory
// store: one folder object per folder number and one message object per message.

#include "dbserver/search/testing/MessageEvaluation.h"

#include <map>
#include <stdexcept>

#include <deque>
#include "dbserver/query/testing/RestrictionEvaluator.h"

namespace vesk::testing::evaluation {

namespace {

bool isWordCharacter(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0x80;
}

// The restriction as the index answers it: a content condition on the indexed subject or
// body holds when every word of its text is part of a word of the value, without regard
// to case, so it becomes an AND of one case-insensitive substring condition per word. A
// text without a word is not the index's to answer: its condition stays as it is.
class WordView {
 public:
  const SRestriction& of(const SRestriction& r) { return *convert(r); }

 private:
  SRestriction* convert(const SRestriction& r) {
    SRestriction& out = nodes_.emplace_back(r);
    switch (r.rt) {
      case RES_AND:
      case RES_OR: {
        std::vector<SRestriction>& children = arrays_.emplace_back();
        for (ULONG i = 0; i < r.res.resAnd.cRes; ++i) children.push_back(*convert(r.res.resAnd.lpRes[i]));
        out.res.resAnd.lpRes = children.data();
        break;
      }
      case RES_NOT: out.res.resNot.lpRes = convert(*r.res.resNot.lpRes); break;
      case RES_COMMENT: out.res.resComment.lpRes = convert(*r.res.resComment.lpRes); break;
      case RES_CONTENT: {
        const ULONG tag = r.res.resContent.ulPropTag;
        if (PROP_ID(tag) != 0x0037 && PROP_ID(tag) != 0x1000) break;
        std::vector<SRestriction>& words = arrays_.emplace_back();
        const std::u16string text(r.res.resContent.lpProp->Value.lpszW);
        for (std::size_t at = 0; at < text.size();) {
          if (!isWordCharacter(text[at])) {
            ++at;
            continue;
          }
          std::size_t end = at;
          while (end < text.size() && isWordCharacter(text[end])) ++end;
          SPropValue& value = values_.emplace_back();
          value.ulPropTag = tag;
          value.Value.lpszW = texts_.emplace_back(text.substr(at, end - at)).data();
          SRestriction word{};
          word.rt = RES_CONTENT;
          word.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, tag, &value};
          words.push_back(word);
          at = end;
        }
        if (words.empty()) break;
        out.rt = RES_AND;
        out.res.resAnd = {static_cast<ULONG>(words.size()), words.data()};
        break;
      }
      default: break;
    }
    return &out;
  }

  std::deque<SRestriction> nodes_;
  std::deque<std::vector<SRestriction>> arrays_;
  std::deque<SPropValue> values_;
  std::deque<std::u16string> texts_;
};

}  // namespace

std::set<std::size_t> selected(const SRestriction& restriction, const std::vector<Message>& messages, bool words) {
  // Objects are named by one byte: folders from 1, messages after them.
  TestStore store;
  std::map<int, unsigned char> folders;
  for (const Message& message : messages) {
    if (folders.count(message.folder) != 0) continue;
    const auto byte = static_cast<unsigned char>(folders.size() + 1);
    folders[message.folder] = byte;
    store.objects.push_back({byte, 0, "fo", "", {}, {}, {}});
  }
  if (folders.size() + messages.size() > 0xFF) throw std::length_error("too many objects for the evaluator");
  std::map<unsigned char, std::size_t> positions;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto byte = static_cast<unsigned char>(folders.size() + 1 + i);
    TestObject object{byte, folders.at(messages[i].folder), "me", {}, {}, {}, {}};
    object.props[kTagSubject] = {TestValue::str(messages[i].subject)};
    if (messages[i].body) object.props[kTagBody] = {TestValue::str(*messages[i].body)};
    object.props[kTagMessageFlags] = {TestValue::num(messages[i].unread ? 0 : 1)};
    store.objects.push_back(std::move(object));
    positions[byte] = i;
  }
  WordView view;
  std::set<std::size_t> found;
  for (const std::int64_t byte : RestrictionEvaluator(store, 2).matchingIds(words ? view.of(restriction) : restriction))
    found.insert(positions.at(static_cast<unsigned char>(byte)));
  return found;
}

}  // namespace vesk::testing::evaluation
