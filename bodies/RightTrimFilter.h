#pragma once
// htmlToPlain::RightTrimFilter: a wide output filter that passes its text on unchanged
// except for the blanks (space, tab, LF, CR) at the very end of the whole text. Trailing
// blanks of a block are held back until a block with something else follows; what is
// still held when the chain goes is dropped. The result does not depend on where the
// chain cuts the text into blocks.

#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/operations.hpp>
#include <ios>
#include <string>
#include <string_view>

namespace htmlToPlain {

// The blanks the filter cuts.
extern const std::wstring_view kTrimmedBlanks;

class RightTrimFilter : public boost::iostreams::multichar_output_wfilter {
 public:
  // Takes the whole block, always.
  template <class Sink>
  std::streamsize write(Sink& next, const wchar_t* block, std::streamsize count) {
    const std::wstring_view text(block, static_cast<std::size_t>(count));
    const std::size_t last = text.find_last_not_of(kTrimmedBlanks);
    if (last == std::wstring_view::npos) {
      held_.append(text);
      return count;
    }
    if (!held_.empty()) {
      writeAll(next, held_);
      held_.clear();
    }
    writeAll(next, text.substr(0, last + 1));
    held_.assign(text.substr(last + 1));
    return count;
  }

 private:
  template <class Sink>
  static void writeAll(Sink& next, std::wstring_view text) {
    while (!text.empty()) {
      const std::streamsize done =
          boost::iostreams::write(next, text.data(), static_cast<std::streamsize>(text.size()));
      if (done <= 0) throw std::ios_base::failure("RightTrimFilter: the next stage takes no more text");
      text.remove_prefix(static_cast<std::size_t>(done));
    }
  }

  std::wstring held_;
};

}  // namespace htmlToPlain
