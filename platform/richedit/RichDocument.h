#pragma once
// The text of a rich edit control: UTF-16 in paragraphs, every character in a run that
// carries its font face and weight. A paragraph break is one character
// (kParagraphBreak) between two paragraphs, so offsets count it as one. The text never
// grows past its limit: what does not fit is not taken.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::richedit {

struct CharFormat {
  std::u16string face;
  bool bold = false;

  friend bool operator==(const CharFormat&, const CharFormat&) = default;
};

struct Run {
  std::size_t length = 0;
  CharFormat format;
};

class RichDocument {
 public:
  static constexpr char16_t kParagraphBreak = u'\r';
  static constexpr std::size_t kDefaultLimit = 32767;

  // `defaultFormat` is the format of text where no other applies (an empty text).
  explicit RichDocument(CharFormat defaultFormat, std::size_t limit = kDefaultLimit);

  std::size_t size() const noexcept { return text_.size(); }
  std::size_t limit() const noexcept { return limit_; }
  // A lower limit keeps the text there is; it only stops growth.
  void setLimit(std::size_t limit) noexcept { limit_ = limit; }
  bool full() const noexcept { return text_.size() >= limit_; }

  const std::u16string& text() const noexcept { return text_; }
  // Adjacent runs always differ in format; their lengths add up to size().
  const std::vector<Run>& runs() const noexcept { return runs_; }
  std::vector<std::u16string_view> paragraphs() const;
  const CharFormat& defaultFormat() const noexcept { return defaultFormat_; }

  void clear();

  // Appends as much of `text` as the limit lets in (never half a surrogate pair); the
  // number of units taken.
  std::size_t append(std::u16string_view text, const CharFormat& format);

  // Replaces the characters from `start` to `end` (clamped to the text) by `text`, in the
  // format that text typed at `start` takes, as far as the limit lets in; the number of
  // units inserted.
  std::size_t replace(std::size_t start, std::size_t end, std::u16string_view text);

  // The format of text typed at `offset`: that of the character before it, else of the
  // first character, else the default.
  CharFormat insertionFormat(std::size_t offset) const;

  // Gives every character (and the default format) the face and weight that are set.
  void applyToAll(const std::optional<std::u16string>& face, std::optional<bool> bold);

 private:
  std::size_t room(std::u16string_view text, std::size_t removed) const noexcept;
  // Makes a run boundary at `offset` and returns the index of the run that starts there.
  std::size_t splitAt(std::size_t offset);
  void mergeRuns();

  CharFormat defaultFormat_;
  std::size_t limit_;
  std::u16string text_;
  std::vector<Run> runs_;
};

}  // namespace vesk::richedit
