#pragma once
// A table of ASCII names with a value each, and the lookup the HTML reader shares across
// its tables: the longest name that is a prefix of the input, the input's letters A-Z
// lowered before they are compared. Stored names keep their case, so a name with
// capitals is reached only through an all-lowercase twin.

#include <bitset>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace htmlToPlain {

template <class T>
class NameTable {
 public:
  struct Match {
    const T* value;
    std::size_t length;  // bytes of the input the name covers
  };

  // False, keeping the first value, when the table holds the name already.
  bool add(std::string name, T value) {
    if (!name.empty()) firstBytes_.set(static_cast<unsigned char>(name.front()));
    return names_.emplace(std::move(name), std::move(value)).second;
  }

  // The value of exactly this name (case kept), or null.
  const T* find(std::string_view name) const {
    const auto found = names_.find(name);
    return found == names_.end() ? nullptr : &found->second;
  }

  std::size_t size() const { return names_.size(); }

  // Whether a name may begin with the byte, A-Z taken as a-z.
  bool mayBegin(char byte) const {
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    return firstBytes_.test(static_cast<unsigned char>(byte));
  }

  // The longest name that [first, last) begins with; nothing at the end of the input or
  // when no name is a prefix. A longer name that fails part-way does not hide a shorter
  // complete one passed on the way.
  template <class Iterator>
  std::optional<Match> lookup(Iterator first, Iterator last) const {
    std::optional<Match> longest;
    if (first == last) return longest;
    // Most input begins no name: one look at its first byte tells.
    if (!mayBegin(*first)) return longest;
    std::string prefix;
    for (; first != last; ++first) {
      char c = *first;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      prefix.push_back(c);
      // Names that begin with the prefix follow one another from the first name not
      // below it.
      const auto next = names_.lower_bound(prefix);
      if (next == names_.end() || next->first.compare(0, prefix.size(), prefix) != 0) break;
      if (next->first.size() == prefix.size()) longest = Match{&next->second, prefix.size()};
    }
    return longest;
  }

 private:
  std::map<std::string, T, std::less<>> names_;
  std::bitset<256> firstBytes_;  // the first bytes of the names
};

}  // namespace htmlToPlain
