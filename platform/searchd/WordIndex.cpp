/*
 * Keeps an inverted index in which put gives a row the next slot number and appends it to the list
 * of each of its words, while remove just clears the row's live bit. A search gathers slots from
 * the lists into a bit set, masks out the dead ones, can narrow the set by attribute and turns it
 * into ids at the end. Compaction renumbers the slots, so a row set is good only until the next
 * put, remove or clear.
 */
#include "platform/searchd/WordIndex.h"

#include <algorithm>
#include <stdexcept>

namespace vesk::searchd {
namespace {

// Fewer free slots than this are never worth a pass over every list.
constexpr std::size_t kMinFreeSlotsToCompact = 1024;

}  // namespace

// attributes_ is sized from the member, as the parameter has been moved from by then; this relies
// on attributeColumns_ being declared before it.
WordIndex::WordIndex(std::size_t columns, std::vector<std::size_t> attributeColumns)
    : columns_(columns), attributeColumns_(std::move(attributeColumns)), attributes_(attributeColumns_.size()) {}

// A new value's code is its position in values, so a code leads back to its text by plain
// indexing.
std::uint32_t WordIndex::Attribute::codeOf(std::string_view value) {
  const auto found = codes.find(value);
  if (found != codes.end()) return found->second;
  const auto code = static_cast<std::uint32_t>(values.size());
  values.emplace_back(value);
  codes.emplace(std::string(value), code);
  return code;
}

void WordIndex::put(std::int64_t id, const Texts& texts, const Texts& attributes) {
  // This goes first because removing can compact and renumber the slots, which would make a slot
  // number taken earlier wrong.
  remove(id);
  const auto slot = static_cast<std::uint32_t>(slotIds_.size());
  slotIds_.push_back(id);
  live_.push_back(true);
  slotOf_.emplace(id, slot);
  for (std::size_t a = 0; a < attributeColumns_.size(); ++a) {
    std::string_view value;
    for (const auto& [column, text] : attributes)
      if (column == attributeColumns_[a]) value = text;
    // An entry is appended even when the row gave no such attribute, since bySlot must stay as
    // long as slotIds_.
    attributes_[a].bySlot.push_back(attributes_[a].codeOf(value));
  }
  for (const auto& [column, text] : texts) {
    Postings& postings = columns_.at(column);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) {
        const std::string_view word = text.substr(start, end - start);
        auto found = postings.find(word);
        if (found == postings.end()) found = postings.emplace(std::string(word), std::vector<std::uint32_t>()).first;
        // The row's slot is the newest, so a word seen before in this text ends its list.
        if (found->second.empty() || found->second.back() != slot) found->second.push_back(slot);
      }
      start = end + 1;
    }
  }
}

void WordIndex::setAttribute(std::int64_t id, std::size_t column, std::string_view value) {
  const auto slot = slotOf_.find(id);
  if (slot == slotOf_.end()) return;
  const auto a = std::find(attributeColumns_.begin(), attributeColumns_.end(), column);
  if (a == attributeColumns_.end()) return;
  Attribute& attribute = attributes_[static_cast<std::size_t>(a - attributeColumns_.begin())];
  attribute.bySlot[slot->second] = attribute.codeOf(value);
}

void WordIndex::remove(std::int64_t id) {
  const auto found = slotOf_.find(id);
  if (found == slotOf_.end()) return;
  live_.reset(found->second);
  slotOf_.erase(found);
  // Compaction waits for 1024 free slots that also outnumber the live rows. When 100 rows are
  // rewritten over and over it comes at 1024 free slots; with 2000 rows it comes at 2000, as 1999
  // are live at this point.
  const std::size_t free = slotIds_.size() - slotOf_.size();
  if (free >= kMinFreeSlotsToCompact && free > slotOf_.size()) compact();
}

void WordIndex::clear() {
  for (auto& postings : columns_) postings.clear();
  slotIds_.clear();
  live_.clear();
  slotOf_.clear();
  attributes_.assign(attributeColumns_.size(), Attribute());
}

void WordIndex::compact() {
  // The live slots are numbered anew in their order, so every list stays ascending.
  std::vector<std::uint32_t> renumbered(slotIds_.size(), 0);
  std::vector<std::int64_t> ids;
  ids.reserve(slotOf_.size());
  // If slots 0, 2 and 5 of six are live, they become 0, 1 and 2, and a list {1, 2, 5} shrinks to
  // {1, 2}. The lists can be rewritten in place because kept never passes the slot being read.
  for (std::size_t slot = 0; slot < slotIds_.size(); ++slot) {
    if (!live_.test(slot)) continue;
    renumbered[slot] = static_cast<std::uint32_t>(ids.size());
    ids.push_back(slotIds_[slot]);
  }
  for (auto& postings : columns_) {
    for (auto it = postings.begin(); it != postings.end();) {
      auto& slots = it->second;
      std::size_t kept = 0;
      for (const std::uint32_t slot : slots)
        if (live_.test(slot)) slots[kept++] = renumbered[slot];
      slots.resize(kept);
      if (slots.empty()) {
        it = postings.erase(it);
      } else {
        slots.shrink_to_fit();
        ++it;
      }
    }
  }
  // Values no live row holds any longer leave their dictionaries.
  for (Attribute& attribute : attributes_) {
    Attribute kept;
    kept.bySlot.reserve(ids.size());
    for (std::size_t slot = 0; slot < slotIds_.size(); ++slot)
      if (live_.test(slot)) kept.bySlot.push_back(kept.codeOf(attribute.values[attribute.bySlot[slot]]));
    attribute = std::move(kept);
  }
  // The loops above read the old slotIds_ and live_, so these are replaced last. slotOf_ already
  // holds just the live ids; the loop below overwrites its entries and adds none.
  slotIds_ = std::move(ids);
  live_ = Rows(slotIds_.size());
  live_.set();
  for (std::size_t slot = 0; slot < slotIds_.size(); ++slot) slotOf_[slotIds_[slot]] = static_cast<std::uint32_t>(slot);
}

void WordIndex::addSlots(const std::vector<std::uint32_t>& slots, Rows& rows) const {
  for (const std::uint32_t slot : slots) rows.set(slot);
}

WordIndex::Rows WordIndex::find(std::string_view word, bool infix, const std::vector<std::size_t>& columns) const {
  Rows rows(slotIds_.size());
  for (const std::size_t column : columns) {
    const Postings& postings = columns_.at(column);
    // A whole word costs one hash lookup per column. An infix search walks all words of the
    // column, so "ull" finds "muller" at a cost that grows with the vocabulary.
    if (!infix) {
      const auto found = postings.find(word);
      if (found != postings.end()) addSlots(found->second, rows);
      continue;
    }
    for (const auto& [known, slots] : postings)
      if (known.find(word) != std::string::npos) addSlots(slots, rows);
  }
  // Free slots stay in the lists until the next compaction.
  rows &= live_;
  return rows;
}

void WordIndex::keepHolding(Rows& rows, std::size_t column, const std::vector<std::string>& values) const {
  const auto a = std::find(attributeColumns_.begin(), attributeColumns_.end(), column);
  if (a == attributeColumns_.end()) throw std::logic_error("not an attribute column of the word index");
  const Attribute& attribute = attributes_[static_cast<std::size_t>(a - attributeColumns_.begin())];
  // Values absent from the dictionary are held by no row and drop out here. If none is known,
  // wanted stays empty and the whole set is cleared.
  std::vector<std::uint32_t> wanted;
  for (const std::string& value : values)
    if (const auto found = attribute.codes.find(value); found != attribute.codes.end()) wanted.push_back(found->second);
  std::sort(wanted.begin(), wanted.end());
  // Clearing the current bit does not disturb find_next, which looks only past it.
  for (auto slot = rows.find_first(); slot != Rows::npos; slot = rows.find_next(slot))
    if (!std::binary_search(wanted.begin(), wanted.end(), attribute.bySlot[slot])) rows.reset(slot);
}

std::vector<std::int64_t> WordIndex::ids(const Rows& rows) const {
  std::vector<std::int64_t> out;
  out.reserve(rows.count());
  for (auto slot = rows.find_first(); slot != Rows::npos; slot = rows.find_next(slot)) out.push_back(slotIds_[slot]);
  // Slots follow the order of writing, not of ids: rows 7 and then 3 come out as 3, 7 only through
  // this sort.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vesk::searchd
