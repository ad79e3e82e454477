#pragma once
// concat: one string made of the given pieces (strings, string views, literals), sized once and filled by appending.
// Unlike a chain of `+` that begins with a literal, which inserts each piece at the front of the next, it copies every
// byte once.

#include <string>
#include <string_view>

namespace vesk::text {

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ... + 0));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

}  // namespace vesk::text
