#pragma once
// concat: one string made of the given pieces (strings, string views, literals,
// characters), sized once and filled by appending. Unlike a chain of `+` that begins with
// a literal, which inserts each piece at the front of the next, it copies every byte once.

#include <string>
#include <string_view>
#include <type_traits>

namespace vesk::text {

namespace concatDetail {

inline std::string_view piece(std::string_view text) noexcept { return text; }
inline std::string_view piece(const char& c) noexcept { return {&c, 1}; }

}  // namespace concatDetail

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  out.reserve((concatDetail::piece(pieces).size() + ... + 0));
  (out.append(concatDetail::piece(pieces)), ...);
  return out;
}

}  // namespace vesk::text
