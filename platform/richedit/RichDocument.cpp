/*
 * Holds the characters and, beside them, runs whose lengths cover them in order. Insertions first
 * ask how much the limit admits, then change both together; a replacement cuts runs at its two
 * ends and joins equal neighbours afterwards. Offsets count UTF-16 units.
 */
#include "platform/richedit/RichDocument.h"

#include <algorithm>

#include "platform/text/Utf.h"

namespace vesk::richedit {

RichDocument::RichDocument(CharFormat defaultFormat, std::size_t limit)
    : defaultFormat_(std::move(defaultFormat)), limit_(limit) {}

// One break gives two paragraphs, and an empty text gives one empty paragraph. The views point
// into the text and must not be used after it changes.
std::vector<std::u16string_view> RichDocument::paragraphs() const {
  std::vector<std::u16string_view> result;
  const std::u16string_view all(text_);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = all.find(kParagraphBreak, start);
    if (end == std::u16string_view::npos) {
      result.push_back(all.substr(start));
      return result;
    }
    result.push_back(all.substr(start, end - start));
    start = end + 1;
  }
}

void RichDocument::clear() {
  text_.clear();
  runs_.clear();
}

// Counts the units that fit once `removed` units are gone; `removed` must not exceed the size.
// With limit 10, size 8 and 3 removed, 5 units fit. A text already over a lowered limit gives 0
// instead of wrapping below zero.
std::size_t RichDocument::room(std::u16string_view text, std::size_t removed) const noexcept {
  const std::size_t kept = text_.size() - removed;
  std::size_t take = kept >= limit_ ? 0 : std::min(text.size(), limit_ - kept);
  if (take > 0 && take < text.size() && utf::isHighSurrogate(text[take - 1]) && utf::isLowSurrogate(text[take])) {
    --take;
  }
  return take;
}

std::size_t RichDocument::append(std::u16string_view text, const CharFormat& format) {
  const std::size_t take = room(text, 0);
  if (take == 0) return 0;
  text_.append(text.substr(0, take));
  if (!runs_.empty() && runs_.back().format == format) {
    runs_.back().length += take;
  } else {
    runs_.push_back(Run{take, format});
  }
  return take;
}

// With runs of 5 and 3, offset 7 cuts the second into 2 and 1 and returns 2. The end of the text
// needs no cut and gives the number of runs.
std::size_t RichDocument::splitAt(std::size_t offset) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (start == offset) return i;
    if (offset < start + runs_[i].length) {
      Run tail{start + runs_[i].length - offset, runs_[i].format};
      runs_[i].length = offset - start;
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
      return i + 1;
    }
    start += runs_[i].length;
  }
  return runs_.size();
}

void RichDocument::mergeRuns() {
  std::vector<Run> merged;
  for (Run& run : runs_) {
    if (run.length == 0) continue;
    if (!merged.empty() && merged.back().format == run.format) {
      merged.back().length += run.length;
    } else {
      merged.push_back(std::move(run));
    }
  }
  runs_ = std::move(merged);
}

std::size_t RichDocument::replace(std::size_t start, std::size_t end, std::u16string_view text) {
  start = std::min(start, text_.size());
  end = std::clamp(end, start, text_.size());
  // Taken before the runs are cut and erased, since the replaced run may be the one that supplies
  // the format.
  CharFormat format = insertionFormat(start);
  const std::size_t take = room(text, end - start);

  // The cut at `end` falls at or after the one at `start`, so `first` stays a good index.
  const std::size_t first = splitAt(start);
  const std::size_t last = splitAt(end);
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first), runs_.begin() + static_cast<std::ptrdiff_t>(last));
  if (take > 0) runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(first), Run{take, std::move(format)});
  text_.replace(start, end - start, text.substr(0, take));
  mergeRuns();
  return take;
}

CharFormat RichDocument::insertionFormat(std::size_t offset) const {
  if (runs_.empty()) return defaultFormat_;
  std::size_t start = 0;
  for (const Run& run : runs_) {
    // A boundary belongs to the run before it: with runs of 5 and 3, offset 5 takes the format of
    // the first.
    if (offset <= start + run.length) return run.format;
    start += run.length;
  }
  return runs_.back().format;
}

void RichDocument::applyToAll(const std::optional<std::u16string>& face, std::optional<bool> bold) {
  const auto apply = [&](CharFormat& format) {
    if (face) format.face = *face;
    if (bold) format.bold = *bold;
  };
  apply(defaultFormat_);
  for (Run& run : runs_) apply(run.format);
  // Runs that differed just in what was set are now equal and must be joined.
  mergeRuns();
}

}  // namespace vesk::richedit
